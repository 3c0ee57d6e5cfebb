// The "wrike" tracker connector: the tasks of one Wrike folder.
//
// Settings read: BaseURL (the API root less every trailing "/"; kWrikeRoot
// when empty), Token (a bearer token) and Query (the folder id, required by
// Search). The folder id and item ids are each sent as one escaped path
// segment. Search reads the first answer only. Status names are written
// unchanged. One HttpJSON call per operation.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_WRIKE_H_
#define KELVO_TRACKER_WRIKE_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kWrikeRoot = "https://www.wrike.com/api/v4";

// The API root for `cfg`.
std::string WrikeBase(const Config& cfg);
// Sets "Authorization: Bearer <token>".
RequestHook WrikeAuth(std::string token);

class WrikeProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "wrike"; }
  // Items: the task id, its title and its status.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_WRIKE_H_
