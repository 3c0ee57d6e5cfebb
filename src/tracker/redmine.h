// The "redmine" tracker connector: the open issues of one Redmine project.
//
// Settings read: BaseURL (the server root less every trailing "/"; Search
// requires it), Token (sent as X-Redmine-API-Key), Query (the project id,
// required by Search, sent as a query value) and Label (extra URL
// parameters appended to the search as they stand, "&"-joined name=value
// pairs the administrator writes). Item ids are sent as one escaped path
// segment. Search reads one answer; SetStatus looks the status up by exact
// name in the server's status list, then updates the issue.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_REDMINE_H_
#define KELVO_TRACKER_REDMINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// The server root for `cfg`.
std::string RedmineBase(const Config& cfg);
// Sets "X-Redmine-API-Key: <token>".
RequestHook RedmineAuth(std::string token);

class RedmineProvider final : public Provider {
 public:
  // Adds the text as a journal note.
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "redmine"; }
  // Items: the issue id in decimal, its subject and its status name.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Moves the issue to the first status named exactly `status` (case and
  // spacing count); with none, fails with "redmine: no issue status named
  // %q" and sends no update.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_REDMINE_H_
