// The "gitlab" tracker connector: the open issues of one GitLab project.
//
// Settings read: BaseURL (the API root including "/api/v4", every trailing
// "/" removed and nothing appended; kGitlabRoot when empty), Token (sent as
// PRIVATE-TOKEN), Query (the project's numeric id or full path, trimmed of
// white space and sent as one escaped path segment, so "group/sub/name"
// addresses the project as "group%2Fsub%2Fname"), Label (an optional label
// filter) and StatusStart (see SetStatus).
//
// Search asks for one page of 100 opened issues. GitLab's list does not
// say whether an author may write to the project, so a public project
// should set a Label (only members can label) to keep outsiders' issues
// out of the task queue. Item ids are sent as one escaped path segment.
// Every request is one HttpJSON call. Stateless and thread-safe.
#ifndef KELVO_TRACKER_GITLAB_H_
#define KELVO_TRACKER_GITLAB_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kGitlabRoot = "https://gitlab.com/api/v4";

// The API root for `cfg`.
std::string GlBase(const Config& cfg);
// Sets "PRIVATE-TOKEN: <token>".
RequestHook GlAuth(std::string token);

// The state event an issue gets for `status`: "close" and "reopen" as they
// are; the start status (StatusStart, or "In Progress" when it is empty,
// as the synchronisation loop passes it) "reopen"; any other name "close".
std::string GlStateEvent(const Config& cfg, std::string_view status);

class GitlabProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "gitlab"; }
  // Items: the iid in decimal, the title and the state. A blank Query
  // fails with "gitlab: query must be the project id or path".
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // PUTs the state event GlStateEvent(cfg, status).
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_GITLAB_H_
