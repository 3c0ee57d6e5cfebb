/*
 * Connects to Shortcut stories through HttpJSON, authenticating with a Shortcut-Token header.
 * Workflow states are fetched as two lookup maps on every Search and SetStatus call. Search turns
 * each story's numeric state id into a name, and SetStatus turns a name into an id. Nothing is
 * cached between calls.
 */
#include "tracker/shortcut.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct ScState {
  // Ids are read as 64-bit integers. Search later prints a story id in decimal, for example 12
  // becomes "12".
  int64_t id = 0;
  std::string name;
};

base::Status FromJson(const base::Json& j, ScState* s) {
  return base::JsonReader(j, "scState")
      .Get("id", &s->id)
      .Get("name", &s->name)
      .status();
}

struct ScWorkflow {
  static constexpr std::string_view kTypeName = "scWorkflow";
  std::vector<ScState> states;
};

base::Status FromJson(const base::Json& j, ScWorkflow* w) {
  return base::JsonReader(j, "scWorkflow").Get("states", &w->states).status();
}

struct ScStory {
  static constexpr std::string_view kTypeName = "scStory";
  int64_t id = 0;
  int64_t workflow_state_id = 0;
  std::string name;
};

base::Status FromJson(const base::Json& j, ScStory* s) {
  return base::JsonReader(j, "scStory")
      .Get("id", &s->id)
      .Get("workflow_state_id", &s->workflow_state_id)
      .Get("name", &s->name)
      .status();
}

}  // namespace

// An empty base falls back to kShortcutRoot. Otherwise every trailing "/" is removed, so a path
// can be appended directly.
std::string ShortcutBase(const Config& cfg) {
  if (cfg.base_url.empty()) return std::string(kShortcutRoot);
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook ShortcutAuth(std::string token) {
  // The token is captured by value, so the hook stays valid after cfg is gone.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Shortcut-Token", token);
  };
}

base::Result<ShortcutStateMaps> ShortcutStates(const base::Context& ctx,
                                               const Config& cfg) {
  // A single GET /workflows returns every workflow, each with its own states.
  JsonList<ScWorkflow> workflows;
  std::string url = URLBuilder(ShortcutBase(cfg)).Path("/workflows").String();
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &workflows,
                         ShortcutAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  ShortcutStateMaps maps;
  // All workflows are merged into one pair of maps. When two states share a name, the one seen
  // later overwrites the earlier in id_by_name; a repeated id likewise keeps the last name.
  for (const ScWorkflow& w : workflows.items) {
    for (const ScState& s : w.states) {
      maps.name_by_id[s.id] = s.name;
      maps.id_by_name[s.name] = s.id;
    }
  }
  return maps;
}

base::Status ShortcutProvider::AddComment(const base::Context& ctx,
                                          const Config& cfg,
                                          std::string_view item_id,
                                          std::string_view body) const {
  // Builds /stories/<id>/comments, with the id escaped as one segment.
  std::string url = URLBuilder(ShortcutBase(cfg))
                        .Path("/stories")
                        .Segment(item_id)
                        .Path("/comments")
                        .String();
  base::Json req = {{"text", std::string(body)}};
  // A null target means the reply is not decoded, so only the request outcome matters.
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr,
                  ShortcutAuth(cfg.token));
}

base::Result<std::vector<Item>> ShortcutProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Checked before any request: an empty project sends nothing. The value is not trimmed, so a
  // string of spaces passes.
  if (cfg.query.empty())
    return base::Fail("shortcut: query must be the project id");
  // States are loaded first, so a failed /workflows request stops Search before any stories
  // request.
  auto states = ShortcutStates(ctx, cfg);
  if (!states) return base::Unexpected(states.error());
  std::string url = URLBuilder(ShortcutBase(cfg))
                        .Path("/projects")
                        .Segment(cfg.query)
                        .Path("/stories")
                        .String();
  JsonList<ScStory> stories;
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &stories,
                         ShortcutAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(stories.items.size());
  for (ScStory& s : stories.items) {
    // A state id missing from every workflow gives an empty status name rather than an error.
    auto state = states->name_by_id.find(s.workflow_state_id);
    items.push_back(
        Item{std::to_string(s.id), std::move(s.name),
             state == states->name_by_id.end() ? "" : state->second});
  }
  return items;
}

base::Status ShortcutProvider::SetStatus(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view status) const {
  auto states = ShortcutStates(ctx, cfg);
  if (!states) return base::Unexpected(states.error());
  // The name must match exactly; there is no case folding or trimming.
  auto state = states->id_by_name.find(status);
  if (state == states->id_by_name.end()) {
    // An unknown name fails after the workflows GET and before any write.
    return base::Fail("shortcut: no workflow state named %q", status);
  }
  std::string url =
      URLBuilder(ShortcutBase(cfg)).Path("/stories").Segment(item_id).String();
  // The id is sent as a JSON number, not a string.
  base::Json req = {{"workflow_state_id", state->second}};
  return HttpJSON(ctx, "PUT", url, JsonBody(req), nullptr,
                  ShortcutAuth(cfg.token));
}

}  // namespace kelvo::tracker
