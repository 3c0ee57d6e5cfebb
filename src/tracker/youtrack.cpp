/*
 * Implements the YouTrack connector on URLBuilder, YtAuth and HttpJSON, with one request per
 * operation. Search asks only for idReadable, summary and each custom field's name and value name.
 * It decodes the array answer into JsonList<YtIssue> and takes each item's status from StateOf.
 * SetStatus posts to the commands route rather than to the issue, and names the issue by
 * idReadable inside the body.
 */
#include "tracker/youtrack.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

// The value stays raw JSON because its form differs from field to field; StateOf checks the form
// before reading it.
struct YtField {
  std::string name;
  base::Json value;
};

base::Status FromJson(const base::Json& j, YtField* f) {
  return base::JsonReader(j, "ytField")
      .Get("name", &f->name)
      .Get("value", &f->value)
      .status();
}

struct YtIssue {
  static constexpr std::string_view kTypeName = "ytIssue";
  std::string id_readable;
  std::string summary;
  std::vector<YtField> custom_fields;
};

base::Status FromJson(const base::Json& j, YtIssue* i) {
  return base::JsonReader(j, "ytIssue")
      .Get("idReadable", &i->id_readable)
      .Get("summary", &i->summary)
      .Get("customFields", &i->custom_fields)
      .status();
}

// The State of `issue` as described on YoutrackProvider::Search.
std::string StateOf(const YtIssue& issue) {
  std::string state;
  for (const YtField& f : issue.custom_fields) {
    // The name must match exactly: a field named "state" is not read, so such an issue gets "".
    if (f.name != "State") continue;
    // A list or string value is passed over without clearing an earlier name. For example, State
    // {"name":"Fixed"} followed by State [{"name":"x"}] gives "Fixed".
    if (!f.value.is_null() && !f.value.is_object()) continue;
    std::string name;
    if (!base::GetString(f.value, "name", &name)) continue;
    state = std::move(name);
  }
  return state;
}

}  // namespace

std::string YtBase(const Config& cfg) {
  // There is no default root, unlike WrikeBase. An empty base_url stays empty here, and in this
  // file only Search rejects it.
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook YtAuth(std::string token) {
  // The hook owns the moved token, as in WrikeAuth.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", "Bearer " + token);
  };
}

base::Status YoutrackProvider::AddComment(const base::Context& ctx,
                                          const Config& cfg,
                                          std::string_view item_id,
                                          std::string_view body) const {
  // The fixed fields=id pair is sent with every comment post. The reply target is nullptr, so
  // nothing from the answer is read here.
  std::string url = URLBuilder(YtBase(cfg))
                        .Path("/api/issues")
                        .Segment(item_id)
                        .Path("/comments")
                        .Query("fields", "id")
                        .String();
  base::Json req = {{"text", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr, YtAuth(cfg.token));
}

base::Result<std::vector<Item>> YoutrackProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  if (cfg.base_url.empty()) return base::Fail("youtrack: baseUrl required");
  // An empty Query falls back to Label. With both empty, "query=" is still sent with an empty
  // value.
  const std::string& query = cfg.query.empty() ? cfg.label : cfg.query;
  // The fields selector is raw Path text that holds its own "?", so the Query pair joins with "&",
  // as in ".../issues?fields=...&query=project%3A+WEB".
  std::string url =
      URLBuilder(YtBase(cfg))
          .Path(
              "/api/"
              "issues?fields=idReadable,summary,customFields(name,value(name))")
          .Query("query", query)
          .String();
  // The answer is a bare JSON array, so it decodes into JsonList<YtIssue> rather than a wrapper
  // struct with a named list.
  JsonList<YtIssue> reply;
  if (auto ok =
          HttpJSON(ctx, "GET", url, std::nullopt, &reply, YtAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.items.size());
  for (YtIssue& issue : reply.items) {
    std::string state = StateOf(issue);
    items.push_back(Item{std::move(issue.id_readable), std::move(issue.summary),
                         std::move(state)});
  }
  return items;
}

base::Status YoutrackProvider::SetStatus(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view status) const {
  std::string url = URLBuilder(YtBase(cfg)).Path("/api/commands").String();
  // The item id goes in the body, not the URL, so it is not path-escaped. The status is appended
  // after "State " as given: "In Progress" gives the command "State In Progress".
  base::Json issue = {{"idReadable", std::string(item_id)}};
  base::Json req = {{"query", "State " + std::string(status)},
                    {"issues", base::Json::array({std::move(issue)})}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr, YtAuth(cfg.token));
}

}  // namespace kelvo::tracker
