// The "monday" tracker connector: the items of one monday.com board over
// its GraphQL API.
//
// Settings read: BaseURL (the API endpoint, used unchanged; kMondayRoot
// when empty), Token (the whole Authorization value) and Query (the board
// id, trimmed of white space). The documents write ids bare, as GraphQL
// numbers, so a board id and an item id must be all decimal digits; they
// are checked before any request wherever they are used. Texts reach the
// documents only as GqlStr string literals.
//
// Search asks for at most 100 items of the board and makes one Item per
// item of every board in the answer; Status is the text of the item's
// "status" column. SetStatus writes the status name as that column's label.
// One MondayGQL call per operation.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_MONDAY_H_
#define KELVO_TRACKER_MONDAY_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kMondayRoot = "https://api.monday.com/v2";

// The API endpoint for `cfg`.
std::string MondayEndpoint(const Config& cfg);

// POSTs {"query": doc} to MondayEndpoint(cfg) with Authorization (the
// token), Content-Type "application/json" and API-Version "2024-01" (no
// Accept), on HttpJSON's client and rules (30 s, same-origin redirects,
// the body cap, a body cut short kept as the body, failures naming the URL
// without query or user information). Then, in order: a non-2xx reply
// fails with "monday: status %d: %s" (Snippet of the body); a body that is
// not a GraphQL answer with "monday: decode: %w"; an errors list with
// "monday: %s" and its first message; with `out`, "data" is decoded into
// it (a missing "data" fails with "unexpected end of JSON input").
base::Status MondayGQL(const base::Context& ctx, std::string_view doc,
                       const JsonOut& out, const Config& cfg);

class MondayProvider final : public Provider {
 public:
  // A create_update on the item; an item id that is not all digits fails
  // with "monday: bad item id %q" before any request.
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "monday"; }
  // A board id that is not all digits (blank included) fails with
  // "monday: query must be the board id" before any request.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // change_simple_column_value on the "status" column; the item and board
  // ids are checked as above.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_MONDAY_H_
