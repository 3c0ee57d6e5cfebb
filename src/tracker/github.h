// The "github" tracker connector: the open issues of one GitHub repository.
//
// Settings read: BaseURL (the API root with every trailing "/" removed and
// nothing appended; kGithubRoot when empty), Token (a bearer token), Query
// ("owner/repo", checked by every operation before any request), Label (an
// optional label filter) and StatusStart (see SetStatus).
//
// Search asks for one page of 100 open issues and skips pull requests.
// Without a Label it keeps only issues opened by people with write access
// to the repository (author association OWNER, MEMBER or COLLABORATOR), so
// on a public repository an outsider's issue never becomes work; with a
// Label every labelled issue is kept, since only triagers can label.
//
// Owner, repository and item ids are each sent as one escaped path
// segment. Every request is one HttpJSON call. Stateless and thread-safe.
#ifndef KELVO_TRACKER_GITHUB_H_
#define KELVO_TRACKER_GITHUB_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kGithubRoot = "https://api.github.com";

// The owner and repository named by `cfg`.
struct GhRepo {
  std::string owner;
  std::string name;
};

// The API root for `cfg`.
std::string GhBase(const Config& cfg);
// Sets "Authorization: Bearer <token>" and "X-GitHub-Api-Version".
RequestHook GhAuth(std::string token);
// Query trimmed of white space and cut at its first "/" (a later "/" stays
// in the name); fails with "github: query must be owner/repo" unless both
// parts are non-empty.
base::Result<GhRepo> GhParseRepo(const Config& cfg);

// The state an issue is moved to for `status`: "open" and "closed" as they
// are; the start status (StatusStart, or "In Progress" when it is empty,
// as the synchronisation loop passes it) "open"; any other name "closed".
// A claimed issue stays open, so one whose task later fails is not shown
// as resolved.
std::string GhState(const Config& cfg, std::string_view status);

class GithubProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "github"; }
  // Items: the issue number in decimal, its title and its state.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // PATCHes the state to GhState(cfg, status).
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_GITHUB_H_
