/*
 * Builds and configures the coordinator's `Server`. It owns the rate limiter's sweeper thread,
 * which `SetRateLimit` starts and `StopSweeper` cancels and joins, and it assembles the staged
 * request chain. It also picks the per-request store and backup directory from the tenant the
 * tenant stage attached.
 */
#include "api/server.h"

#include <utility>

#include "api/request_values.h"
#include "api/routes.h"
#include "api/stages.h"
#include "base/log.h"

namespace kelvo::api {

Server::Server(std::shared_ptr<store::Store> st)
    : st_(std::move(st)), shadow_(NewBoundedShadowRecorder()) {}

// The sweeper must be joined before the limiter it points at is destroyed; a joinable
// `std::thread` being destroyed would also call `std::terminate`.
Server::~Server() { StopSweeper(); }

void Server::StopSweeper() {
  if (!sweeper_.joinable()) return;
  stop_sweeper_();
  sweeper_.join();
}

void Server::SetRateLimit(int64_t per_minute, const base::Clock& clock) {
  // The running sweeper holds a raw pointer into the old limiter, so it is stopped before
  // `limiter_` is reset. The new sweeper's context is canceled only through `stop_sweeper_`.
  StopSweeper();
  limiter_.reset();
  if (per_minute <= 0) return;
  limiter_ = std::make_unique<RateLimiter>(per_minute, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context{});
  stop_sweeper_ = std::move(cancel);
  sweeper_ = std::thread(
      [limiter = limiter_.get(), ctx = std::move(ctx)] { limiter->Run(ctx); });
}

void Server::SetMaxAttempts(int64_t n) {
  if (n <= 0) {
    base::Logf(
        "SetMaxAttempts: refusing a non-positive cap (%d); still reporting %d "
        "— the reactor's "
        "cap and the reported cap may now disagree",
        n, max_attempts_);
    return;
  }
  max_attempts_ = n;
}

void Server::SetBackups(std::string dir, int64_t keep) {
  backups_dir_ = std::move(dir);
  backup_keep_ = keep;
}

void Server::SetEventPollInterval(base::Duration period) {
  // A non-positive period changes neither the poll interval nor the feeds' minimum gap, which is
  // kept at `kEventFeedReadsPerPoll` reads per poll.
  if (period > base::Duration::zero()) {
    event_poll_interval_ = period;
    event_feeds_->SetMinGap(period / kEventFeedReadsPerPoll);
  }
}

void Server::SetTenancy(std::shared_ptr<StorePool> pool,
                        TenantResolver resolver) {
  pool_ = std::move(pool);
  resolver_ = std::move(resolver);
}

net::Handler Server::Handler() {
  // The route table is built on the first call only; later calls reuse it with a fresh stage
  // chain.
  if (!router_) router_ = std::make_unique<net::Router>(Routes(*this));
  return net::Chain({RateLimitStage(*this), TenantStage(*this),
                     AuthStage(*this), AuditStage(*this)},
                    router_->AsHandler());
}

store::Store& Server::Store(const net::ServerRequest& r) const {
  if (const RequestTenant* t = r.values().Get<RequestTenant>();
      t != nullptr && t->store) {
    return *t->store;
  }
  return *st_;
}

std::string Server::BackupsDir(const net::ServerRequest& r) const {
  // Any attached tenant decides the directory, even one without a store of its own, unlike `Store`
  // above.
  if (const RequestTenant* t = r.values().Get<RequestTenant>(); t != nullptr) {
    return t->backups_dir;
  }
  return backups_dir_;
}

std::unique_ptr<Server> NewServer(std::shared_ptr<store::Store> st) {
  return std::make_unique<Server>(std::move(st));
}

}  // namespace kelvo::api
