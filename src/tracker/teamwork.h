// The "teamwork" tracker connector: the tasks of one Teamwork project.
//
// Settings read: BaseURL (the site root less every trailing "/"; Search
// requires it), Token (the Basic user name, with the password "x") and
// Query (the project id, required by Search). The project id and item ids
// are each sent as one escaped path segment. One HttpJSON call per
// operation.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_TEAMWORK_H_
#define KELVO_TRACKER_TEAMWORK_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// The site root for `cfg`.
std::string TeamworkBase(const Config& cfg);
// Sets Authorization to BasicAuth(token, "x").
RequestHook TeamworkAuth(std::string token);

// "complete" when `status`, lower-cased code point by code point, is
// "done", "complete" or "completed"; "uncomplete" otherwise.
std::string TeamworkAction(std::string_view status);

class TeamworkProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "teamwork"; }
  // Items: the task id (a number or a string, as text), its content and
  // its status.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // PUTs, without a body, to the task's TeamworkAction(status) path.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_TEAMWORK_H_
