// The "youtrack" tracker connector: the issues a YouTrack search finds.
//
// Settings read: BaseURL (the server root less every trailing "/"; Search
// requires it), Token (a bearer token), Query (a YouTrack search query) and
// Label (the search query used when Query is empty). Item ids are sent as
// one escaped path segment. Search reads one answer; an item's Status is
// the name of its "State" field's value. SetStatus applies the command
// "State <status>". One HttpJSON call per operation.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_YOUTRACK_H_
#define KELVO_TRACKER_YOUTRACK_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// The server root for `cfg`.
std::string YtBase(const Config& cfg);
// Sets "Authorization: Bearer <token>".
RequestHook YtAuth(std::string token);

class YoutrackProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "youtrack"; }
  // Items: idReadable, summary and the State value's name: "" for a null
  // value, an object without a name or no State field; a value of another
  // form (a list, a string) is skipped, and of several State fields the
  // last readable one counts.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_YOUTRACK_H_
