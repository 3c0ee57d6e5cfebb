// Watching the fleet after the fact: the diagnostic log that runners append
// to (POST /diag) and administrators read (GET /diag), the wake-decision
// log (GET /wakes) and per-worker outcome counts (GET /stats).
//
// Query numbers never fail a request: a limit that is not a positive
// integer means 200 rows, a since or until that is not a positive integer
// means no bound. Only the statistics' since is read as any integer, with
// a value beyond the 64-bit range counting as the nearest limit and one
// that does not parse as 0 (all time). Lists answer [] when empty.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/json.h"
#include "base/text.h"
#include "record/cost.h"
#include "record/diag.h"
#include "record/wake.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// The value when it is a positive decimal integer, else 0 (the store's
// "no bound" or "default limit").
int64_t PositiveOrZero(std::string_view text) {
  auto n = base::Atoi(text);
  return n && *n > 0 ? *n : 0;
}

// A decimal integer saturated at the 64-bit limits; 0 when it is not one.
int64_t SaturatedInt(std::string_view text) {
  auto n = base::Atoi(text);
  if (n) return *n;
  if (!base::Is(n.error(), base::ErrRange)) return 0;
  return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                               : std::numeric_limits<int64_t>::max();
}

template <typename T>
base::OrderedJson ListJSON(const std::vector<T>& items) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const T& item : items) list.push_back(record::ToJson(item));
  return list;
}

void IngestDiag(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  record::DiagEntry entry;
  if (!ReadJSON(w, r, &entry)) return;
  entry.id = 0;
  if (auto st = s.Store(r).AppendDiag(r.context(), entry); !st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void ListDiag(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::DiagFilter filter;
  filter.level = std::string(r.QueryValue("level"));
  filter.task_id = std::string(r.QueryValue("task"));
  filter.since = PositiveOrZero(r.QueryValue("since"));
  filter.limit = PositiveOrZero(r.QueryValue("limit"));
  auto entries = s.Store(r).ListDiag(r.context(), filter);
  if (!entries) {
    net::WriteError(w, 500, entries.error().text());
    return;
  }
  WriteJSON(w, 200, ListJSON(*entries));
}

void ListWakes(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::WakeFilter filter;
  filter.role = std::string(r.QueryValue("role"));
  filter.since = PositiveOrZero(r.QueryValue("since"));
  filter.until = PositiveOrZero(r.QueryValue("until"));
  filter.limit = PositiveOrZero(r.QueryValue("limit"));
  auto wakes = s.Store(r).QueryWakes(r.context(), filter);
  if (!wakes) {
    net::WriteError(w, 500, wakes.error().text());
    return;
  }
  WriteJSON(w, 200, ListJSON(*wakes));
}

void Stats(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto stats = s.Store(r).StatsSince(r.context(), r.QueryValue("project"),
                                     SaturatedInt(r.QueryValue("since")),
                                     r.QueryValue("worker"));
  if (!stats) {
    net::WriteError(w, 500, stats.error().text());
    return;
  }
  WriteJSON(w, 200, ListJSON(*stats));
}

}  // namespace

void RegisterDiagRoutes(RouteTable& t) {
  t.Handle("POST /diag", IngestDiag);
  t.Handle("GET /diag", ListDiag);
  t.Handle("GET /wakes", ListWakes);
  t.Handle("GET /stats", Stats);
}

}  // namespace kelvo::api
