/*
 * Connects the tracker to the Azure DevOps work item REST endpoints. Search makes two calls: a
 * WIQL POST returns only ids, read as WiqlReply, then a GET by id list returns titles and states,
 * read as WorkItemsReply, and these become Items. AddComment posts a comment, and SetStatus sends
 * a JSON Patch of the state. Every URL starts from AzBase and every call carries the Basic header
 * from AzAuth. The project from Query appears in the WIQL and comment URLs but not in the items or
 * patch URLs.
 */
#include "tracker/azuredevops.h"

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/text.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct WorkItemRef {
  int64_t id = 0;
};

// Ids come back as JSON numbers and are turned into decimal text only when building the id list
// and the Items.
base::Status FromJson(const base::Json& j, WorkItemRef* r) {
  return base::JsonReader(j, "workItemRef").Get("id", &r->id).status();
}

struct WiqlReply {
  std::vector<WorkItemRef> work_items;
};

base::Status FromJson(const base::Json& j, WiqlReply* r) {
  return base::JsonReader(j, "wiqlReply")
      .Get("workItems", &r->work_items)
      .status();
}

struct WorkItemFields {
  std::string title;
  std::string state;
};

base::Status FromJson(const base::Json& j, WorkItemFields* f) {
  return base::JsonReader(j, "workItemFields")
      .Get("System.Title", &f->title)
      .Get("System.State", &f->state)
      .status();
}

struct WorkItem {
  int64_t id = 0;
  WorkItemFields fields;
};

// "fields" is read as a nested object. A missing System.State leaves the status empty, as the
// test's item 9 shows.
base::Status FromJson(const base::Json& j, WorkItem* w) {
  return base::JsonReader(j, "workItem")
      .Get("id", &w->id)
      .Get("fields", &w->fields)
      .status();
}

struct WorkItemsReply {
  std::vector<WorkItem> value;
};

base::Status FromJson(const base::Json& j, WorkItemsReply* r) {
  return base::JsonReader(j, "workItemsReply").Get("value", &r->value).status();
}

}  // namespace

std::string AzBase(const Config& cfg) {
  // Every trailing "/" is removed, for example ".../org//" becomes ".../org", so the paths
  // appended below start with a single slash.
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook AzAuth(std::string token) {
  // BasicAuth runs once, when the hook is built, with an empty user name and the token as the
  // password; each request reuses that header value.
  return [auth = BasicAuth("", token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", auth);
  };
}

base::Status AzureProvider::AddComment(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view body) const {
  // The project is one escaped segment, for example "My Project" becomes "My%20Project". The
  // api-version query text is appended through Path after the escaped item id.
  std::string url = URLBuilder(AzBase(cfg))
                        .Segment(cfg.query)
                        .Path("/_apis/wit/workItems")
                        .Segment(item_id)
                        .Path("/comments?api-version=7.0-preview.3")
                        .String();
  base::Json req = {{"text", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr, AzAuth(cfg.token));
}

base::Result<std::vector<Item>> AzureProvider::Search(const base::Context& ctx,
                                                      const Config& cfg) const {
  // Both settings are checked before any request, and either one missing gives the same error.
  if (cfg.base_url.empty() || cfg.query.empty()) {
    return base::Fail(
        "azuredevops: baseUrl (org url) and query (project) required");
  }
  const std::string root = AzBase(cfg);
  // The label is spliced into the WHERE clause raw, unescaped. Without a label, the query selects
  // items in state New.
  std::string wiql =
      "SELECT [System.Id] FROM WorkItems WHERE " +
      (cfg.label.empty() ? std::string("[System.State] = 'New'") : cfg.label);
  std::string query_url = URLBuilder(root)
                              .Segment(cfg.query)
                              .Path("/_apis/wit/wiql?api-version=7.0")
                              .String();
  WiqlReply found;
  if (auto ok = HttpJSON(ctx, "POST", query_url,
                         JsonBody(base::Json{{"query", wiql}}), &found,
                         AzAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  // When nothing matched, an empty list is returned without the second request.
  if (found.work_items.empty()) return std::vector<Item>{};

  std::vector<std::string> ids;
  // The id list is capped: for example, 250 matches send only the first 200, in reply order.
  size_t n = std::min(found.work_items.size(), kAzureMaxIds);
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i)
    ids.push_back(std::to_string(found.work_items[i].id));
  // The ids are joined with "," straight into the query text, for example "ids=5,9". This URL has
  // no project segment.
  std::string items_url = root +
                          "/_apis/wit/workitems?ids=" + base::Join(ids, ",") +
                          "&fields=System.Title,System.State&api-version=7.0";
  WorkItemsReply reply;
  if (auto ok = HttpJSON(ctx, "GET", items_url, std::nullopt, &reply,
                         AzAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.value.size());
  for (WorkItem& w : reply.value) {
    // A missing title or state comes through as empty text.
    items.push_back(Item{std::to_string(w.id), std::move(w.fields.title),
                         std::move(w.fields.state)});
  }
  return items;
}

base::Status AzureProvider::SetStatus(const base::Context& ctx,
                                      const Config& cfg,
                                      std::string_view item_id,
                                      std::string_view status) const {
  std::string url = URLBuilder(AzBase(cfg))
                        .Path("/_apis/wit/workitems")
                        .Segment(item_id)
                        .Path("?api-version=7.0")
                        .String();
  // A one-element JSON Patch array. Under that standard, "add" on an existing field replaces its
  // value, so the state is set to `status` as given.
  base::Json patch = base::Json::array({{{"op", "add"},
                                         {"path", "/fields/System.State"},
                                         {"value", std::string(status)}}});
  // The hook applies the Basic auth header first, then sets Content-Type. The test expects this
  // json-patch type here, where the other calls send application/json.
  RequestHook hook = [auth = AzAuth(cfg.token)](net::Request& req) {
    auth(req);
    net::SetHeader(req.headers, "Content-Type", "application/json-patch+json");
  };
  return HttpJSON(ctx, "PATCH", url, JsonBody(patch), nullptr, hook);
}

}  // namespace kelvo::tracker
