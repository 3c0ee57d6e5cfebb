// The connector for GitHub and servers with its interface under "/api/v3",
// under "github". Stateless; one instance serves every call from any
// thread.
#ifndef KELVO_FORGE_GITHUB_H_
#define KELVO_FORGE_GITHUB_H_

#include "forge/forge.h"

namespace kelvo::forge {

// The public API root, used when a project names no server.
inline constexpr std::string_view kGitHubPublicAPI = "https://api.github.com";

// The API root for `server_url`: kGitHubPublicAPI when it is empty once
// trailing "/" are removed, else that text followed by "/api/v3".
std::string ApiBase(std::string_view server_url);

class GitHub : public Provider {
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

#endif  // KELVO_FORGE_GITHUB_H_
