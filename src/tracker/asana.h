// The "asana" tracker connector: the tasks of one Asana project.
//
// Settings read: BaseURL (the API root, used as given; kAsanaRoot when
// empty), Token (a bearer token) and Query (the project gid, required by
// Search). Search asks for one page of 100 tasks, each with its name and
// completion flag (Status "completed" or "open"); SetStatus maps the
// status name to that flag. Every request is one HttpJSON call.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_ASANA_H_
#define KELVO_TRACKER_ASANA_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kAsanaRoot = "https://app.asana.com/api/1.0";

// The API root for `cfg`.
std::string AsanaBase(const Config& cfg);
// Sets "Authorization: Bearer <token>".
RequestHook AsanaAuth(std::string token);

class AsanaProvider final : public Provider {
 public:
  // Adds a story with the text to the task.
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "asana"; }
  // Items: the gid, the name, "completed" or "open".
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Marks the task complete for exactly "completed", "done" or "Done",
  // incomplete for any other name.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_ASANA_H_
