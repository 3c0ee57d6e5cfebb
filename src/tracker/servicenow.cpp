/*
 * Connects to a ServiceNow table over its REST table API. SnDo builds and sends every request and
 * turns any non-2xx status into an error naming the method and path. Search reads one page of
 * records and maps them to Items. AddComment and SetStatus send one PATCH to the record path and
 * ignore the reply body. SnTable selects the table for both the list path and the record path.
 */
#include "tracker/servicenow.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

// A field missing from a record stays an empty string; a bare {"sys_id":"s2"} becomes the item
// {"s2","",""}.
struct SnRecord {
  std::string sys_id;
  std::string short_description;
  std::string state;
};

base::Status FromJson(const base::Json& j, SnRecord* r) {
  return base::JsonReader(j, "snRecord")
      .Get("sys_id", &r->sys_id)
      .Get("short_description", &r->short_description)
      .Get("state", &r->state)
      .status();
}

struct SnResult {
  std::vector<SnRecord> result;
};

base::Status FromJson(const base::Json& j, SnResult* r) {
  return base::JsonReader(j, "snResult").Get("result", &r->result).status();
}

// Builds /api/now/table/<table>/<id>, escaping each part as one segment; the id "a b/c" becomes
// a%20b%2Fc.
std::string RecordPath(const Config& cfg, std::string_view item_id) {
  return URLBuilder("/api/now/table")
      .Segment(SnTable(cfg))
      .Segment(item_id)
      .String();
}

}  // namespace

std::string SnTable(const Config& cfg) {
  // Only surrounding spaces are removed: " change_request " gives "change_request", and " " gives
  // "incident".
  std::string_view table = base::TrimSpace(cfg.query);
  return table.empty() ? "incident" : std::string(table);
}

base::Result<std::string> SnDo(const base::Context& ctx,
                               std::string_view method, std::string_view path,
                               std::optional<std::string> body,
                               const Config& cfg) {
  // Every trailing "/" is stripped before the path is joined, so a root ending in "//" never
  // produces a doubled slash.
  const std::string url =
      std::string(base::TrimRight(cfg.base_url, "/")) + std::string(path);
  net::Request req{std::string(method), url};
  // The transport reports failures with this form of the URL instead of the raw one.
  req.shown_url = ShownURL(url);
  net::SetHeader(req.headers, "Authorization", BasicAuth(cfg.email, cfg.token));
  net::SetHeader(req.headers, "Accept", "application/json");
  // Content-Type is set only when there is a body, so GETs go out without it.
  if (body) {
    net::SetHeader(req.headers, "Content-Type", "application/json");
    req.body = std::move(*body);
  }
  auto resp = SharedClient().Do(ctx, req, RequestOptions());
  if (!resp) return base::Unexpected(resp.error());
  // The error uses the method and path rather than the full URL, keeping the instance host out of
  // the text. Snippet shortens the body; the tests show 200 of 300 bytes kept.
  if (resp->status < 200 || resp->status >= 300) {
    return base::Fail("servicenow: %s %s: status %d: %s", method, path,
                      resp->status, Snippet(resp->body));
  }
  return std::move(resp->body);
}

base::Status ServiceNowProvider::AddComment(const base::Context& ctx,
                                            const Config& cfg,
                                            std::string_view item_id,
                                            std::string_view body) const {
  base::Json req = {{"comments", std::string(body)}};
  // The reply body is not decoded; success depends only on a 2xx status.
  auto got = SnDo(ctx, "PATCH", RecordPath(cfg, item_id), JsonBody(req), cfg);
  if (!got) return base::Unexpected(got.error());
  return base::Ok();
}

base::Result<std::vector<Item>> ServiceNowProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  URLBuilder path("/api/now/table");
  // sysparm_display_value=true asks for display values, so state comes back as text such as "New".
  // The limit caps one Search at 100 records, with no further pages read.
  path.Segment(SnTable(cfg))
      .Query("sysparm_display_value", "true")
      .Query("sysparm_fields", "sys_id,short_description,state")
      .Query("sysparm_limit", "100");
  // An empty label adds no sysparm_query. Otherwise the label is sent escaped as one value;
  // "active=true^priority=1" becomes active%3Dtrue%5Epriority%3D1.
  if (!cfg.label.empty()) path.Query("sysparm_query", cfg.label);
  auto body = SnDo(ctx, "GET", path.String(), std::nullopt, cfg);
  if (!body) return base::Unexpected(body.error());

  auto parsed = base::ParseJson(*body);
  // A non-JSON reply, such as an HTML login page with status 200, fails here.
  if (!parsed) return base::Fail("servicenow: decode: %w", parsed.error());
  SnResult reply;
  if (auto ok = FromJson(*parsed, &reply); !ok) {
    return base::Fail("servicenow: decode: %w", ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.result.size());
  // Records are moved into Items field by field, in API order, without copying the strings.
  for (SnRecord& r : reply.result) {
    items.push_back(Item{std::move(r.sys_id), std::move(r.short_description),
                         std::move(r.state)});
  }
  return items;
}

base::Status ServiceNowProvider::SetStatus(const base::Context& ctx,
                                           const Config& cfg,
                                           std::string_view item_id,
                                           std::string_view status) const {
  // The text is written unchanged as the state, whether a code like "6" or a name like "Resolved".
  base::Json req = {{"state", std::string(status)}};
  auto got = SnDo(ctx, "PATCH", RecordPath(cfg, item_id), JsonBody(req), cfg);
  if (!got) return base::Unexpected(got.error());
  return base::Ok();
}

}  // namespace kelvo::tracker
