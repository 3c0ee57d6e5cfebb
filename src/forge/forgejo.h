// The connector for Forgejo and Gitea servers (REST interface v1), under
// "forgejo"; the only one that also lists labelled issues and removes
// labels. Stateless; one instance serves every call from any thread.
#ifndef KELVO_FORGE_FORGEJO_H_
#define KELVO_FORGE_FORGEJO_H_

#include "forge/forge.h"

namespace kelvo::forge {

class Forgejo : public Provider, public IssueLister, public LabelRemover {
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
  base::Result<std::vector<Issue>> ListIssuesByLabel(
      const base::Context& ctx, const Config& cfg,
      std::string_view label) const override;
  base::Status RemoveIssueLabel(const base::Context& ctx, const Config& cfg,
                                int64_t issue_number,
                                std::string_view label) const override;
};

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_FORGEJO_H_
