// The "notion" tracker connector: the pages of one Notion database.
//
// Settings read: BaseURL (the API root less every trailing "/"; kNotionRoot
// when empty), Token (a bearer token) and Query (the database id, required
// by Search, not trimmed). The database id and item ids are each sent as
// one escaped path segment. Search reads the first answer page only; an
// item's Title is its title property's pieces joined, its Status the
// property named exactly "Status" (a status value, else a select value).
// One HttpJSON call per operation.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_NOTION_H_
#define KELVO_TRACKER_NOTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kNotionRoot = "https://api.notion.com/v1";

// The API root for `cfg`.
std::string NotionBase(const Config& cfg);
// Sets "Authorization: Bearer <token>" and "Notion-Version: 2022-06-28".
RequestHook NotionAuth(std::string token);

class NotionProvider final : public Provider {
 public:
  // A comment on the page.
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "notion"; }
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Writes `status` as the page's "Status" property, always as a status
  // value (whatever kind Search read it from).
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_NOTION_H_
