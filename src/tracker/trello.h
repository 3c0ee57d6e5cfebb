// The "trello" tracker connector: the cards of one Trello list.
//
// Settings read: BaseURL (the API root less every trailing "/"; kTrelloRoot
// when empty), Email (the API key), Token and Query (the list id, required
// by Search). Status names are list ids: a card is moved to the list named
// by the status, so a connection's start and done statuses must be list
// ids. The list id and item ids are each sent as one escaped path segment.
//
// Trello takes its key and token only as URL parameters (TrelloCreds);
// HttpJSON names every failure's URL without its query, so neither reaches
// an error text, and nothing here logs a URL. No request has a body. One
// HttpJSON call per operation. Stateless and thread-safe.
#ifndef KELVO_TRACKER_TRELLO_H_
#define KELVO_TRACKER_TRELLO_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kTrelloRoot = "https://api.trello.com/1";

// The API root for `cfg`.
std::string TrelloBase(const Config& cfg);

// `params` with "key" (Email) and "token" added, form-encoded in name
// order.
std::string TrelloCreds(const Config& cfg,
                        std::map<std::string, std::string> params);

class TrelloProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "trello"; }
  // Items: the card id, its name and its list's id.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Moves the card to the list whose id is `status`.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_TRELLO_H_
