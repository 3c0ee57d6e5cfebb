#include <chrono>

#include "api/request_values.h"
#include "api/server.h"
#include "api/stages.h"
#include "base/context.h"
#include "base/log.h"
#include "record/audit.h"

namespace kelvo::api {
namespace {

// How long an audit append may wait for the database once the reply is out.
constexpr auto kAuditAppendTimeout = std::chrono::seconds(30);

bool Audited(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool AuditNoisy(std::string_view path) {
  return path.ends_with("/heartbeat") || path.ends_with("/complete") ||
         path.ends_with("/fail") || path == "/next" || path == "/ledger" || path == "/events";
}

net::Middleware AuditStage(const Server& s) {
  return [&s](net::ResponseWriter& w, net::ServerRequest& r, const net::Handler& next) {
    if (!Audited(r.method()) || AuditNoisy(r.path())) {
      next(w, r);
      return;
    }
    next(w, r);

    record::AuditEntry entry;
    entry.actor = PrincipalFrom(r).name;
    if (entry.actor.empty()) entry.actor = "anon";
    entry.action = r.method();
    entry.target = r.path();
    entry.status = w.status();
    // The change has happened whether or not the client is still there, so
    // the entry is not tied to the request's context, which ends when the
    // client goes away.
    auto [ctx, cancel] = base::WithTimeout(base::Context{}, kAuditAppendTimeout);
    if (auto st = s.Store(r).AppendAudit(ctx, entry); !st) {
      base::Logf("audit: append %s %s (%d): %v", entry.action, entry.target, entry.status,
                 st.error());
    }
  };
}

}  // namespace kelvo::api
