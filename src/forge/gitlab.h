// The connector for GitLab servers (REST interface v4), under "gitlab",
// working with merge requests. Stateless; one instance serves every call
// from any thread.
#ifndef KELVO_FORGE_GITLAB_H_
#define KELVO_FORGE_GITLAB_H_

#include "forge/forge.h"

namespace kelvo::forge {

class GitLab : public Provider {
 public:
  base::Result<std::string> CreateIssue(
      const base::Context& ctx, const Config& cfg, std::string_view title,
      std::string_view body,
      const std::vector<std::string>& labels) const override;
  base::Result<std::string> MergeBranch(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view base_branch,
                                        std::string_view head_branch,
                                        std::string_view title,
                                        bool squash) const override;
  base::Status SetIssueState(const base::Context& ctx, const Config& cfg,
                             std::string_view issue_url, std::string_view state,
                             std::string_view reason) const override;
};

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_GITLAB_H_
