#include "api/request_values.h"
#include "api/server.h"
#include "api/stages.h"
#include "api/tenant.h"
#include "base/log.h"

namespace kelvo::api {

net::Middleware TenantStage(const Server& s) {
  return [&s](net::ResponseWriter& w, net::ServerRequest& r, const net::Handler& next) {
    if (!s.multi_tenant()) {
      next(w, r);
      return;
    }
    std::string id = s.resolver().Resolve(r.host());
    auto st = s.pool()->Get(id);
    auto backups = s.pool()->BackupsDir(id);
    if (!st || !backups) {
      // The cause may name paths on this host: it goes to the log only.
      base::Logf("tenant %q: %v", id, st ? backups.error() : st.error());
      net::WriteError(w, 503, kTenantUnavailable);
      return;
    }
    r.values().Set(RequestTenant{id, std::move(*st), std::move(*backups)});
    next(w, r);
  };
}

}  // namespace kelvo::api
