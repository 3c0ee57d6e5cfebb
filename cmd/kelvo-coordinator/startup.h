// The coordinator's start-up: from parsed flags to a serving process.
//
// Run is main without the version check: it parses the flags, checks the
// multi-tenant ones, opens and prepares the store, builds the server
// object, sets up tenancy, bootstraps the first administrator when
// authentication is on, starts the background loops, logs the banner and
// serves HTTP on --addr until the listener fails; the loops are stopped
// before it returns. Each failure is logged as one line and gives exit
// status 1.
//
// Not thread-safe: run once per process (tests run it in-process).
#ifndef KELVO_CMD_KELVO_COORDINATOR_STARTUP_H_
#define KELVO_CMD_KELVO_COORDINATOR_STARTUP_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "flags.h"
#include "selfupdate/selfupdate.h"
#include "store/store.h"

namespace kelvo::coordinator {

// The file in the database directory that receives the first
// administrator's secret.
inline constexpr std::string_view kBootstrapTokenFile = "bootstrap-admin.token";

// The directory part of `path` as written ("." when it has none), and a
// name inside a directory, so that a relative --db stays relative.
std::string DirOf(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

// The running program's own path; "" when the system reports none.
std::string SelfExecutable();

// A served binary: the flag's value when given (not checked), else `name`
// beside the own executable when that file exists, else "".
std::string ResolveServedBinary(std::string_view flag_value,
                                std::string_view self_exe,
                                std::string_view name);

// With no unrevoked admin token in `st`, creates "bootstrap-admin" (role
// admin, no project) and writes its secret alone on one line to
// kBootstrapTokenFile in `db_dir`, replacing any older file, with mode
// 0600. The secret never enters the log. Errors:
//   count admin tokens: <cause>
//   bootstrap admin token: <cause>
base::Status BootstrapAdmin(const base::Context& ctx, store::Store& st,
                            const std::string& db_dir);

// The store and server of a started coordinator, before it serves, and
// its background loops once StartLoops ran (stopped when destroyed).
struct Coordinator {
  std::shared_ptr<store::Store> store;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<base::LoopGroup> loops;
  // The update options (empty base address without --update-url).
  std::shared_ptr<const selfupdate::Options> update_opts;
};

// The update options of the command line: the channel, its interval, the
// build number fixed at build time (0 when it is not a number), the
// standard logger, --freeze-updates, the own executable as resolved at
// start and the arguments to re-execute with. Logs a warning when the
// channel is plain http to a host that is not a loopback address.
std::shared_ptr<const selfupdate::Options> UpdateOptions(
    const CoordinatorFlags& flags, const std::string& self_exe,
    const std::vector<std::string>& args);

// True for "localhost", 127.0.0.0/8 and ::1 (bracketed or not).
bool IsLoopbackHost(std::string_view host);

// Start-up from the store's opening to the administrator bootstrap, then
// the notification targets' registration. The error's text is the line
// to log ("open store: ...", "blob dir ...").
base::Result<Coordinator> Prepare(const CoordinatorFlags& flags,
                                  const std::string& self_exe);

// Starts the background loops on the --db store, one thread each under one
// cancellable context: the pipeline reactor every second (first pass one
// second after the start); with an update channel and a positive interval
// also the self-update check (first after 30 s) and the refresh of the
// served binaries (first after 45 s), each at the update interval. `ticks`
// drives them (real tickers when empty).
void StartLoops(Coordinator& c, base::TickSourceFactory ticks = {});

// Starts the integration loops on `loops`, all on `st`: tracker
// synchronisation every 60 s, notification fan-out every 30 s, feedback
// triage every 30 s only with --feedback-sandbox (duplicates 3, detail 70,
// 2 fixes in flight; it logs its "enabled" line first), and the brief
// poller at --brief-poll-interval only when that is positive (dry run from
// --brief-poll-dry-run). Connectors come from the process registries.
// Returns the prefixes of the loops started, in order.
std::vector<std::string> StartIntegrationLoops(base::LoopGroup& loops,
                                               std::shared_ptr<store::Store> st,
                                               const CoordinatorFlags& flags);

// The whole start-up after the version check; returns the exit status.
// `args[0]` is the program name; `ticks` is handed to StartLoops.
int Run(const std::vector<std::string>& args,
        base::TickSourceFactory ticks = {});

}  // namespace kelvo::coordinator

#endif  // KELVO_CMD_KELVO_COORDINATOR_STARTUP_H_
