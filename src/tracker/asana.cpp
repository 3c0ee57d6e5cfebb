/*
 * Connects the tracker to the Asana REST API, with one HttpJSON call per operation. Each URL
 * starts from AsanaBase, and each request carries the bearer hook from AsanaAuth. Request payloads
 * are wrapped in a "data" object. Search reads the "data" array of its reply through the FromJson
 * readers into AsanaTask records, then maps each record to an Item whose status text comes from
 * the completion flag.
 */
#include "tracker/asana.h"

#include "base/format.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct AsanaTask {
  std::string gid;
  std::string name;
  bool completed = false;
};

// A task without a "completed" key keeps the default false, so it becomes "open".
base::Status FromJson(const base::Json& j, AsanaTask* t) {
  return base::JsonReader(j, "asanaTask")
      .Get("gid", &t->gid)
      .Get("name", &t->name)
      .Get("completed", &t->completed)
      .status();
}

struct AsanaTasks {
  std::vector<AsanaTask> data;
};

base::Status FromJson(const base::Json& j, AsanaTasks* r) {
  return base::JsonReader(j, "asanaTasks").Get("data", &r->data).status();
}

}  // namespace

std::string AsanaBase(const Config& cfg) {
  // An empty base_url falls back to kAsanaRoot, and any other value is used verbatim, so "x/"
  // yields "x//tasks".
  return cfg.base_url.empty() ? std::string(kAsanaRoot) : cfg.base_url;
}

RequestHook AsanaAuth(std::string token) {
  // The token is moved into the lambda, so the hook owns its copy and does not depend on the
  // caller's string.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", "Bearer " + token);
  };
}

base::Status AsanaProvider::AddComment(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view body) const {
  // Segment escapes item_id as one path segment, for example "a b/c" becomes "a%20b%2Fc".
  std::string url = URLBuilder(AsanaBase(cfg))
                        .Path("/tasks")
                        .Segment(item_id)
                        .Path("/stories")
                        .String();
  base::Json req = {{"data", {{"text", std::string(body)}}}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr,
                  AsanaAuth(cfg.token));
}

base::Result<std::vector<Item>> AsanaProvider::Search(const base::Context& ctx,
                                                      const Config& cfg) const {
  // The project gid is the only filter, so a search without it fails before any request is sent.
  if (cfg.query.empty())
    return base::Fail("asana: query must be the project gid");
  // The fixed parameters are appended as raw text after the escaped project value. Only one page
  // of at most 100 tasks is requested, and next_page is never followed.
  std::string url = URLBuilder(AsanaBase(cfg))
                        .Path("/tasks")
                        .Query("project", cfg.query)
                        .String() +
                    "&opt_fields=name,completed&limit=100";
  AsanaTasks reply;
  if (auto ok =
          HttpJSON(ctx, "GET", url, std::nullopt, &reply, AsanaAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.data.size());
  for (AsanaTask& t : reply.data) {
    // The flag alone decides the status: true gives "completed" and false gives "open".
    items.push_back(Item{std::move(t.gid), std::move(t.name),
                         t.completed ? "completed" : "open"});
  }
  return items;
}

base::Status AsanaProvider::SetStatus(const base::Context& ctx,
                                      const Config& cfg,
                                      std::string_view item_id,
                                      std::string_view status) const {
  // The match is exact and case-sensitive, so "DONE" or "Completed" send completed=false.
  bool completed =
      status == "completed" || status == "done" || status == "Done";
  std::string url =
      URLBuilder(AsanaBase(cfg)).Path("/tasks").Segment(item_id).String();
  base::Json req = {{"data", {{"completed", completed}}}};
  return HttpJSON(ctx, "PUT", url, JsonBody(req), nullptr,
                  AsanaAuth(cfg.token));
}

}  // namespace kelvo::tracker
