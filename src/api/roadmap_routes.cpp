// Roadmaps on the HTTP interface: per-project ordered lists of work items,
// created, read and removed, with their items added, listed, moved,
// updated and removed.
//
// The routes that take a body and change something answer every store
// failure with 400 and its text; reads answer failures with 500; removals
// answer 404 "not found" when nothing matched.
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/json.h"
#include "record/roadmap.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// An item added with priority 0, whether absent or sent explicitly, gets this priority.
constexpr int64_t kDefaultItemPriority = 3;
// Status for an item added without one.
constexpr std::string_view kDefaultItemStatus = "planned";

// Body of a create: project and title, passed to the store unchecked here.
struct CreateRoadmapRequest {
  std::string project, title;
};

base::Status FromJson(const base::Json& j, CreateRoadmapRequest* req) {
  return base::JsonReader(j, "createRoadmapRequest")
      .Get("project", &req->project)
      .Get("title", &req->title)
      .status();
}

struct AddRoadmapItemRequest {
  std::string title, intent, status;
  // 0 here means unset; AddRoadmapItem replaces it with kDefaultItemPriority.
  int64_t priority = 0;
};

base::Status FromJson(const base::Json& j, AddRoadmapItemRequest* req) {
  return base::JsonReader(j, "addRoadmapItemRequest")
      .Get("title", &req->title)
      .Get("intent", &req->intent)
      .Get("priority", &req->priority)
      .Get("status", &req->status)
      .status();
}

// Body of a move, read from the afterId key.
struct MoveRoadmapItemRequest {
  std::string after_id;
};

base::Status FromJson(const base::Json& j, MoveRoadmapItemRequest* req) {
  return base::JsonReader(j, "moveRoadmapItemRequest")
      .Get("afterId", &req->after_id)
      .status();
}

struct UpdateRoadmapItemRequest {
  // Absent keys keep these empty or zero values and reach the store as they are; updates apply no
  // defaults.
  std::string title, intent, status, task_id;
  int64_t priority = 0;
  bool task_id_clear = false;
};

base::Status FromJson(const base::Json& j, UpdateRoadmapItemRequest* req) {
  return base::JsonReader(j, "updateRoadmapItemRequest")
      .Get("title", &req->title)
      .Get("intent", &req->intent)
      .Get("priority", &req->priority)
      .Get("status", &req->status)
      .Get("taskId", &req->task_id)
      .Get("taskIdClear", &req->task_id_clear)
      .status();
}

// Answers a change: 204, or 400 with the store's text.
void WriteChanged(net::ResponseWriter& w, const base::Status& st) {
  if (!st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void CreateRoadmap(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  CreateRoadmapRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // Any store failure, including one not caused by the body, is 400 with its text.
  auto roadmap = s.Store(r).CreateRoadmap(r.context(), req.project, req.title);
  if (!roadmap) {
    net::WriteError(w, 400, roadmap.error().text());
    return;
  }
  // The reply is the created roadmap as the store returned it.
  WriteJSON(w, 200, record::ToJson(*roadmap));
}

void ListRoadmaps(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  const std::string project(r.QueryValue("project"));
  // A missing or empty project is refused before the store is asked.
  if (project.empty()) {
    net::WriteError(w, 400, "project is required");
    return;
  }
  auto roadmaps = s.Store(r).ListRoadmaps(r.context(), project);
  if (!roadmaps) {
    net::WriteError(w, 500, roadmaps.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  // An empty result is the JSON array [].
  for (const record::Roadmap& m : *roadmaps) list.push_back(record::ToJson(m));
  WriteJSON(w, 200, list);
}

void GetRoadmap(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  // The store answers an error (500) or an optional that is empty when no roadmap has this id
  // (404).
  auto roadmap = s.Store(r).GetRoadmap(r.context(), r.PathValue("id"));
  if (!roadmap) {
    net::WriteError(w, 500, roadmap.error().text());
    return;
  }
  if (!roadmap->has_value()) {
    net::WriteError(w, 404, "roadmap not found");
    return;
  }
  // Two dereferences: the result, then the optional inside it.
  WriteJSON(w, 200, record::ToJson(**roadmap));
}

// Items a roadmap does not know stay filed under its id when it is missing.
void RemoveRoadmap(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  WriteNoContentOr404(w,
                      s.Store(r).RemoveRoadmap(r.context(), r.PathValue("id")));
}

// The roadmap is not looked up: an item added under an unknown id is
// stored and listed under it.
void AddRoadmapItem(const Server& s, net::ResponseWriter& w,
                    net::ServerRequest& r) {
  AddRoadmapItemRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // An explicit priority 0 cannot be told from an absent one, so both become 3.
  if (req.priority == 0) req.priority = kDefaultItemPriority;
  // An empty status likewise becomes "planned".
  if (req.status.empty()) req.status = kDefaultItemStatus;
  auto item =
      s.Store(r).AddRoadmapItem(r.context(), r.PathValue("id"), req.title,
                                req.intent, req.priority, req.status);
  // Store failures are 400 with their text, as for other changes.
  if (!item) {
    net::WriteError(w, 400, item.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*item));
}

void ListRoadmapItems(const Server& s, net::ResponseWriter& w,
                      net::ServerRequest& r) {
  // Read failures are 500; the items go out in the order the store returns them.
  auto items = s.Store(r).ListRoadmapItems(r.context(), r.PathValue("id"));
  if (!items) {
    net::WriteError(w, 500, items.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::RoadmapItem& item : *items)
    list.push_back(record::ToJson(item));
  WriteJSON(w, 200, list);
}

void MoveRoadmapItem(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  MoveRoadmapItemRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // afterId goes to the store as given, an empty one included; any failure is 400.
  WriteChanged(w, s.Store(r).MoveRoadmapItem(r.context(), r.PathValue("id"),
                                             req.after_id));
}

// With nothing to change the store answers without a lookup, so a missing
// item still gives 204.
void UpdateRoadmapItem(const Server& s, net::ResponseWriter& w,
                       net::ServerRequest& r) {
  UpdateRoadmapItemRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // Every field goes through, the clear flag included, and the store decides which of them change
  // the item.
  WriteChanged(
      w, s.Store(r).UpdateRoadmapItem(r.context(), r.PathValue("id"), req.title,
                                      req.intent, req.status, req.task_id,
                                      req.priority, req.task_id_clear));
}

void RemoveRoadmapItem(const Server& s, net::ResponseWriter& w,
                       net::ServerRequest& r) {
  // The path id here is an item's, not a roadmap's.
  WriteNoContentOr404(
      w, s.Store(r).RemoveRoadmapItem(r.context(), r.PathValue("id")));
}

}  // namespace

// Item routes take an item id under /roadmaps/items/, while /roadmaps/{id}/items takes a roadmap
// id.
void RegisterRoadmapRoutes(RouteTable& t) {
  t.Handle("POST /roadmaps", CreateRoadmap);
  t.Handle("GET /roadmaps", ListRoadmaps);
  t.Handle("GET /roadmaps/{id}", GetRoadmap);
  t.Handle("DELETE /roadmaps/{id}", RemoveRoadmap);
  t.Handle("POST /roadmaps/{id}/items", AddRoadmapItem);
  t.Handle("GET /roadmaps/{id}/items", ListRoadmapItems);
  t.Handle("POST /roadmaps/items/{id}/move", MoveRoadmapItem);
  t.Handle("PATCH /roadmaps/items/{id}", UpdateRoadmapItem);
  t.Handle("DELETE /roadmaps/items/{id}", RemoveRoadmapItem);
}

}  // namespace kelvo::api
