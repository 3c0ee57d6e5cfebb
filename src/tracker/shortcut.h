// The "shortcut" tracker connector: the stories of one Shortcut project.
//
// Settings read: BaseURL (the API root less every trailing "/";
// kShortcutRoot when empty), Token (sent as Shortcut-Token) and Query (the
// project id, required by Search). Status names are workflow state names.
// The project id and item ids are each sent as one escaped path segment.
//
// Search and SetStatus first fetch the workflows anew (ShortcutStates), so
// they take two requests; AddComment takes one. Stateless and thread-safe.
#ifndef KELVO_TRACKER_SHORTCUT_H_
#define KELVO_TRACKER_SHORTCUT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kShortcutRoot =
    "https://api.app.shortcut.com/api/v3";

// The API root for `cfg`.
std::string ShortcutBase(const Config& cfg);
// Sets "Shortcut-Token: <token>".
RequestHook ShortcutAuth(std::string token);

// The workflow states of the whole workspace, both ways. Filled workflow
// by workflow and state by state in answer order, a later entry replacing
// an earlier one with the same key: a name held by several workflows maps
// to the last one's state.
struct ShortcutStateMaps {
  std::map<int64_t, std::string> name_by_id;
  std::map<std::string, int64_t, std::less<>> id_by_name;
};
base::Result<ShortcutStateMaps> ShortcutStates(const base::Context& ctx,
                                               const Config& cfg);

class ShortcutProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "shortcut"; }
  // Items: the story id in decimal, its name and its state's name ("" when
  // no fetched workflow has that state).
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Moves the story to the state named exactly `status`; with none, fails
  // with "shortcut: no workflow state named %q" and sends no update.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_SHORTCUT_H_
