// The coordinator's one HTTP server object and the request chain built from
// it.
//
// Start-up makes a Server on the store of the database flag, configures it
// through the setters, then serves Handler() on its listener. Every request
// passes, outermost first: rate limit, tenant selection, authentication and
// role check (with the shadow recorder), audit recording, then the route
// table (routes.h). A stage that refuses a request answers it and stops.
//
// Handlers reach the database only through Store(r), the per-request store:
// the tenant's store in multi-tenant mode, else the server's own.
//
// Thread-safety: the setters run before the listener starts and never
// again; afterwards the Server is read by every request thread without a
// lock. What changes (token buckets, open tenant stores, shadow counters)
// lives in objects with locks of their own.
#ifndef KELVO_API_SERVER_H_
#define KELVO_API_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "api/event_feed.h"
#include "api/event_streams.h"
#include "api/distribution.h"
#include "api/rate_key.h"
#include "api/rate_limiter.h"
#include "api/shadow.h"
#include "api/store_pool.h"
#include "api/tenant.h"
#include "base/clock.h"
#include "base/context.h"
#include "net/handler.h"
#include "net/router.h"
#include "net/server_request.h"
#include "selfupdate/selfupdate.h"
#include "store/store.h"

namespace kelvo::api {

class Pages;
class SAMLState;
// The SAML request ids and accepted assertions of one server (saml_state.cpp).
std::shared_ptr<SAMLState> NewSAMLState();

class Server {
 public:
  static constexpr int64_t kDefaultBackupKeep = 24;
  static constexpr int64_t kDefaultMaxAttempts = 2;
  static constexpr base::Duration kDefaultEventPollInterval =
      std::chrono::milliseconds(500);

  // A server on `st` with the backup directory "backups", 24 snapshots
  // kept, attempt cap 2 and a fresh BoundedShadowRecorder; everything else
  // off or empty.
  explicit Server(std::shared_ptr<store::Store> st);
  // Stops the rate limiter's sweeper.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Setters: start-up only, before Handler() is served ---

  void SetAuth(bool on) { auth_enabled_ = on; }
  void SetPublicStatus(bool on) { public_status_ = on; }
  void SetAllowSignup(bool on) { allow_signup_ = on; }
  // n > 0 installs a limiter of n requests a minute per client and starts
  // its sweeper (every 10 minutes, on a thread the server owns); n <= 0
  // installs none. `clock` must outlive the server.
  void SetRateLimit(int64_t per_minute,
                    const base::Clock& clock = base::SystemClock());
  // n > 0 becomes the reported attempt cap; n <= 0 keeps the current one
  // and logs a warning.
  void SetMaxAttempts(int64_t n);
  // Where POST /backup writes snapshots and how many it keeps (0: all).
  void SetBackups(std::string dir, int64_t keep);
  void SetRunnerBinary(std::string path) { runner_bin_ = std::move(path); }
  void SetUpdateBinary(std::string path) { update_bin_ = std::move(path); }
  void SetWorkBinary(std::string path) { work_bin_ = std::move(path); }
  void SetCLIBinary(std::string path) { cli_bin_ = std::move(path); }
  void SetUpdateURL(std::string url) { update_url_ = std::move(url); }
  void SetUpdateOptions(std::shared_ptr<const selfupdate::Options> opts) {
    update_opts_ = std::move(opts);
  }
  void SetSharedHost(bool on) { shared_host_ = on; }
  // Multi-tenant mode: requests get the store of their host's tenant.
  void SetTenancy(std::shared_ptr<StorePool> pool, TenantResolver resolver);
  // GET /events: how often each open stream reads new events (a period of
  // 0 or less keeps the current one), and how many streams the process
  // serves at once, all tenants together (EventStreamSlots).
  void SetEventPollInterval(base::Duration period);
  void SetMaxEventStreams(int64_t n) { event_streams_->SetCap(n); }
  // The parsed page templates (LoadPages); without them the pages answer 500.
  void SetPages(std::shared_ptr<const Pages> pages) { pages_ = std::move(pages); }
  // How long the notification test waits on each target (15 s unless a
  // test shortens it).
  void SetNotifySendTimeout(base::Duration d) { notify_send_timeout_ = d; }
  // Replaces the shadow recorder (null: none).
  void SetShadowRecorder(std::shared_ptr<ShadowRecorder> recorder) {
    shadow_ = std::move(recorder);
  }

  // --- Distribution ---

  // Refreshes the served runner, work-daemon and command-line client
  // binaries from the sub-channels of `base_url` (see served_refresh.h);
  // each binary's failure is logged through `logf` and the next one is
  // still refreshed. Nothing happens for an empty address.
  void RefreshServed(const base::Context& ctx, const std::string& base_url,
                     const selfupdate::LogFunc& logf) const;
  // The version cache and background installations of the distribution
  // routes (thread-safe).
  Distribution& distribution() const { return *dist_; }

  // --- Serving ---

  // The request chain around the route table. Builds the table once; the
  // Server must outlive the handler.
  net::Handler Handler();

  // The per-request store: the tenant's store attached by the tenant stage,
  // else the server's own.
  store::Store& Store(const net::ServerRequest& r) const;
  // Where the request's snapshots go: the tenant's own "backups" directory
  // in multi-tenant mode, else the configured directory.
  std::string BackupsDir(const net::ServerRequest& r) const;

  // --- Read-only views for stages and handlers ---

  bool auth_enabled() const { return auth_enabled_; }
  bool public_status() const { return public_status_; }
  bool allow_signup() const { return allow_signup_; }
  bool shared_host() const { return shared_host_; }
  int64_t backup_keep() const { return backup_keep_; }
  int64_t max_attempts() const { return max_attempts_; }
  const std::string& runner_bin() const { return runner_bin_; }
  const std::string& update_bin() const { return update_bin_; }
  const std::string& work_bin() const { return work_bin_; }
  const std::string& cli_bin() const { return cli_bin_; }
  const std::string& update_url() const { return update_url_; }
  const selfupdate::Options* update_options() const {
    return update_opts_.get();
  }
  RateLimiter* limiter() const { return limiter_.get(); }
  StorePool* pool() const { return pool_.get(); }
  const TenantResolver& resolver() const { return resolver_; }
  // A pool is installed and the resolver is in multi-tenant mode.
  bool multi_tenant() const { return pool_ != nullptr && resolver_.multi; }
  ShadowRecorder* shadow() const { return shadow_.get(); }
  const Pages* pages() const { return pages_.get(); }
  // Credentials the authentication stage accepted (for the limiter's keys).
  SeenCredentials& seen_credentials() const { return *seen_credentials_; }
  store::Store& root_store() const { return *st_; }
  base::Duration event_poll_interval() const { return event_poll_interval_; }
  EventStreamSlots& event_streams() const { return *event_streams_; }
  // The shared readers of the stores' event logs behind the streams.
  EventFeeds& event_feeds() const { return *event_feeds_; }
  base::Duration notify_send_timeout() const { return notify_send_timeout_; }
  SAMLState& saml_state() const { return *saml_state_; }

 private:
  void StopSweeper();

  std::shared_ptr<store::Store> st_;
  std::string backups_dir_ = "backups";
  int64_t backup_keep_ = kDefaultBackupKeep;
  int64_t max_attempts_ = kDefaultMaxAttempts;
  std::string runner_bin_;
  std::string update_bin_;
  std::string work_bin_;
  std::string cli_bin_;
  std::string update_url_;
  bool auth_enabled_ = false;
  bool public_status_ = false;
  bool allow_signup_ = false;
  std::shared_ptr<const selfupdate::Options> update_opts_;
  bool shared_host_ = false;
  std::shared_ptr<StorePool> pool_;
  TenantResolver resolver_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<SeenCredentials> seen_credentials_ = std::make_unique<SeenCredentials>();
  std::shared_ptr<ShadowRecorder> shadow_;
  base::Duration event_poll_interval_ = kDefaultEventPollInterval;
  std::unique_ptr<EventStreamSlots> event_streams_ =
      std::make_unique<EventStreamSlots>();
  std::unique_ptr<EventFeeds> event_feeds_ = std::make_unique<EventFeeds>(
      kDefaultEventPollInterval / kEventFeedReadsPerPoll);
  std::shared_ptr<const Pages> pages_;
  base::Duration notify_send_timeout_ = std::chrono::seconds(15);
  std::shared_ptr<SAMLState> saml_state_ = NewSAMLState();

  std::unique_ptr<Distribution> dist_ = std::make_unique<Distribution>();
  std::unique_ptr<net::Router> router_;
  base::Canceler stop_sweeper_;
  std::thread sweeper_;
};

// NewServer as the start-up calls it.
std::unique_ptr<Server> NewServer(std::shared_ptr<store::Store> st);

}  // namespace kelvo::api

#endif  // KELVO_API_SERVER_H_
