/*
 * Implements the Wrike connector. Each operation builds its URL with URLBuilder on WrikeBase,
 * attaches WrikeAuth as the request hook and makes one HttpJSON call. Search decodes the answer
 * into WrikeTasks through the FromJson overloads and moves each task into an Item. AddComment and
 * SetStatus send a one-key JSON body and pass nullptr as the reply target. Nothing is kept between
 * calls.
 */
#include "tracker/wrike.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct WrikeTask {
  std::string id;
  std::string title;
  std::string status;
};

// Fills `t` from one element of the answer's "data" list; the result is the reader's status after
// all three reads.
base::Status FromJson(const base::Json& j, WrikeTask* t) {
  return base::JsonReader(j, "wrikeTask")
      .Get("id", &t->id)
      .Get("title", &t->title)
      .Get("status", &t->status)
      .status();
}

struct WrikeTasks {
  std::vector<WrikeTask> data;
};

// Only "data" is read, so other keys such as "nextPageToken" are ignored and no further page is
// requested.
base::Status FromJson(const base::Json& j, WrikeTasks* r) {
  return base::JsonReader(j, "wrikeTasks").Get("data", &r->data).status();
}

}  // namespace

std::string WrikeBase(const Config& cfg) {
  if (cfg.base_url.empty()) return std::string(kWrikeRoot);
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook WrikeAuth(std::string token) {
  // The token is moved into the lambda, so the hook owns its own string after `cfg` is gone.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", "Bearer " + token);
  };
}

base::Status WrikeProvider::AddComment(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view body) const {
  std::string url = URLBuilder(WrikeBase(cfg))
                        .Path("/tasks")
                        .Segment(item_id)
                        .Path("/comments")
                        .String();
  base::Json req = {{"text", std::string(body)}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr,
                  WrikeAuth(cfg.token));
}

base::Result<std::vector<Item>> WrikeProvider::Search(const base::Context& ctx,
                                                      const Config& cfg) const {
  // Checked before any request, so an empty folder id fails without a network call.
  if (cfg.query.empty())
    return base::Fail("wrike: query must be the folder id");
  std::string url = URLBuilder(WrikeBase(cfg))
                        .Path("/folders")
                        .Segment(cfg.query)
                        .Path("/tasks")
                        .String();
  WrikeTasks reply;
  if (auto ok =
          HttpJSON(ctx, "GET", url, std::nullopt, &reply, WrikeAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.data.size());
  // The fields are moved out of `reply`, which is not read again afterwards.
  for (WrikeTask& t : reply.data) {
    items.push_back(
        Item{std::move(t.id), std::move(t.title), std::move(t.status)});
  }
  return items;
}

base::Status WrikeProvider::SetStatus(const base::Context& ctx,
                                      const Config& cfg,
                                      std::string_view item_id,
                                      std::string_view status) const {
  // A status change updates the task itself with PUT on "<base>/tasks/<id>", with no sub-route.
  std::string url =
      URLBuilder(WrikeBase(cfg)).Path("/tasks").Segment(item_id).String();
  base::Json req = {{"status", std::string(status)}};
  return HttpJSON(ctx, "PUT", url, JsonBody(req), nullptr,
                  WrikeAuth(cfg.token));
}

}  // namespace kelvo::tracker
