/*
 * Connects the tracker to the Bugzilla REST API, with one HttpJSON call per operation. Each URL
 * starts from BzBase, and each request carries the API key header from BzAuth. Search filters by
 * product plus any raw extra parameters from the label, reads the "bugs" array into Bug records,
 * and maps each to an Item. AddComment and SetStatus send small JSON bodies to the bug's own path.
 */
#include "tracker/bugzilla.h"

#include "base/format.h"
#include "base/text.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct Bug {
  FlexID id;
  std::string summary;
  std::string status;
};

base::Status FromJson(const base::Json& j, Bug* b) {
  // The id is read through GetFlexID, outside the JsonReader chain, so a number or a string id can
  // fill FlexID.
  GetFlexID(j, "id", &b->id);
  return base::JsonReader(j, "bug")
      .Get("summary", &b->summary)
      .Get("status", &b->status)
      .status();
}

struct BugList {
  std::vector<Bug> bugs;
};

base::Status FromJson(const base::Json& j, BugList* r) {
  return base::JsonReader(j, "bugList").Get("bugs", &r->bugs).status();
}

}  // namespace

std::string BzBase(const Config& cfg) {
  // Every trailing "/" is removed, so "/rest/bug" joins with a single slash.
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook BzAuth(std::string token) {
  // The key is sent raw in its own header rather than as an Authorization value.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "X-BUGZILLA-API-KEY", token);
  };
}

base::Status BugzillaProvider::AddComment(const base::Context& ctx,
                                          const Config& cfg,
                                          std::string_view item_id,
                                          std::string_view body) const {
  std::string url = URLBuilder(BzBase(cfg))
                        .Path("/rest/bug")
                        .Segment(item_id)
                        .Path("/comment")
                        .String();
  base::Json req = {{"comment", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr, BzAuth(cfg.token));
}

base::Result<std::vector<Item>> BugzillaProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Both settings are checked before any request is sent.
  if (cfg.base_url.empty() || cfg.query.empty()) {
    return base::Fail("bugzilla: baseUrl and query (product) required");
  }
  // The product is escaped as one query value.
  std::string url = URLBuilder(BzBase(cfg))
                        .Path("/rest/bug")
                        .Query("product", cfg.query)
                        .String();
  // The label is appended verbatim, for example "status=CONFIRMED" gives
  // "...?product=X&status=CONFIRMED".
  if (!cfg.label.empty()) url += "&" + cfg.label;
  BugList reply;
  if (auto ok =
          HttpJSON(ctx, "GET", url, std::nullopt, &reply, BzAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.bugs.size());
  for (Bug& b : reply.bugs) {
    // FlexID::String gives the id as text for both numeric and string ids.
    items.push_back(
        Item{b.id.String(), std::move(b.summary), std::move(b.status)});
  }
  return items;
}

base::Status BugzillaProvider::SetStatus(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view status) const {
  std::string url =
      URLBuilder(BzBase(cfg)).Path("/rest/bug").Segment(item_id).String();
  // The status name is sent as given, with no mapping.
  base::Json req = {{"status", std::string(status)}};
  return HttpJSON(ctx, "PUT", url, JsonBody(req), nullptr, BzAuth(cfg.token));
}

}  // namespace kelvo::tracker
