/*
 * Talks to the ClickUp REST API for one list. Search GETs the list's tasks and flattens each into
 * an Item of id, name and nested status name. AddComment POSTs and SetStatus PUTs a small JSON
 * body to one task. Every URL starts from ClickupBase, which takes the configured root untouched,
 * and every request carries the bare token through ClickupAuth in a single HttpJSON call, with no
 * retry or paging.
 */
#include "tracker/clickup.h"

#include "base/format.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

// Mirrors the nested status object of a task; only its name is read.
struct ClickupStatus {
  std::string status;
};

base::Status FromJson(const base::Json& j, ClickupStatus* s) {
  return base::JsonReader(j, "clickupStatus")
      .Get("status", &s->status)
      .status();
}

struct ClickupTask {
  std::string id;
  std::string name;
  ClickupStatus status;
};

// The tests show that a task without a status yields an empty status name rather than a decode
// failure.
base::Status FromJson(const base::Json& j, ClickupTask* t) {
  return base::JsonReader(j, "clickupTask")
      .Get("id", &t->id)
      .Get("name", &t->name)
      .Get("status", &t->status)
      .status();
}

struct ClickupTasks {
  std::vector<ClickupTask> tasks;
};

base::Status FromJson(const base::Json& j, ClickupTasks* r) {
  return base::JsonReader(j, "clickupTasks").Get("tasks", &r->tasks).status();
}

}  // namespace

std::string ClickupBase(const Config& cfg) {
  return cfg.base_url.empty() ? std::string(kClickupRoot) : cfg.base_url;
}

RequestHook ClickupAuth(std::string token) {
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", token);
  };
}

base::Status ClickupProvider::AddComment(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view body) const {
  // The item id goes in as one escaped segment, so "a b/c" becomes "a%20b%2Fc" and cannot add path
  // levels.
  std::string url = URLBuilder(ClickupBase(cfg))
                        .Path("/task")
                        .Segment(item_id)
                        .Path("/comment")
                        .String();
  base::Json req = {{"comment_text", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr,
                  ClickupAuth(cfg.token));
}

base::Result<std::vector<Item>> ClickupProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Only Search needs the list id, and it is checked before any request is made.
  if (cfg.query.empty())
    return base::Fail("clickup: query must be the list id");
  std::string url = URLBuilder(ClickupBase(cfg))
                        .Path("/list")
                        .Segment(cfg.query)
                        .Path("/task")
                        .String();
  ClickupTasks reply;
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &reply,
                         ClickupAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.tasks.size());
  // Fields are moved out of the decoded reply, since the reply is discarded afterwards.
  for (ClickupTask& t : reply.tasks) {
    items.push_back(
        Item{std::move(t.id), std::move(t.name), std::move(t.status.status)});
  }
  return items;
}

base::Status ClickupProvider::SetStatus(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view status) const {
  std::string url =
      URLBuilder(ClickupBase(cfg)).Path("/task").Segment(item_id).String();
  // The status name is sent as given; a name the list lacks comes back as the service's 400 error
  // text.
  base::Json req = {{"status", std::string(status)}};
  return HttpJSON(ctx, "PUT", url, JsonBody(req), nullptr,
                  ClickupAuth(cfg.token));
}

}  // namespace kelvo::tracker
