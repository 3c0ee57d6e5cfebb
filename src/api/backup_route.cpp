// POST /backup: a snapshot of the request's database, pruned by count.
#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/text.h"

namespace kelvo::api {
namespace {

// A request can widen the server's retention, never narrow it: a positive
// "keep" counts only when the server keeps fewer (and not all), and 0 or
// less keeps every snapshot.
void Backup(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  int64_t keep = s.backup_keep();
  if (std::string_view asked = r.QueryValue("keep"); !asked.empty()) {
    auto n = base::Atoi(asked);
    if (!n) {
      net::WriteError(w, 400, "keep must be an integer");
      return;
    }
    if (*n <= 0) {
      keep = 0;
    } else if (keep > 0 && keep < *n) {
      keep = *n;
    }
  }
  // In multi-tenant mode each tenant has a directory of its own, so one
  // tenant's pruning never removes another's snapshots.
  auto path = s.Store(r).Backup(r.context(), s.BackupsDir(r), keep);
  if (!path) {
    net::WriteError(w, 500, path.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["path"] = *path;
  WriteJSON(w, 200, reply);
}

}  // namespace

void RegisterBackupRoutes(RouteTable& t) { t.Handle("POST /backup", Backup); }

}  // namespace kelvo::api
