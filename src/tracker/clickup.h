// The "clickup" tracker connector: the tasks of one ClickUp list.
//
// Settings read: BaseURL (the API root, used as given; kClickupRoot when
// empty), Token (sent bare as Authorization) and Query (the list id,
// required by Search). Search reads the service's default first page;
// SetStatus sends the status name as given. Every request is one HttpJSON
// call.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_CLICKUP_H_
#define KELVO_TRACKER_CLICKUP_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kClickupRoot =
    "https://api.clickup.com/api/v2";

// The API root for `cfg`.
std::string ClickupBase(const Config& cfg);
// Sets "Authorization: <token>", no scheme word.
RequestHook ClickupAuth(std::string token);

class ClickupProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "clickup"; }
  // Items: the task id, its name and its status's name.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_CLICKUP_H_
