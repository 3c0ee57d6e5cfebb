// doctor: the operator's health report. A block on the local client, a
// version table (client, coordinator, update channel, every worker) that
// marks what is stranded on its channel or behind the newest build, then
// the checks: unroutable queued tasks, role health, tasks blocked by failed
// dependencies, approved pipelines awaiting land, stalled pipelines and the
// configuration files' permissions. It only reads.
//
// The command fails, first match wins, on insecure configuration
// permissions, on a host stranded by its channel, and on version drift.
// Every probe is bounded: the coordinator calls by the client's own
// time-out, the channel probe by --channel-timeout (or, at 0, by a 30 s
// connect limit and a stall limit), the commit log by 10 s.
#ifndef KELVO_CLI_DOCTOR_H_
#define KELVO_CLI_DOCTOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "version/commit_log.h"

namespace kelvo::cli {

// A commit log, newest first: at most `count` entries.
using CommitLogSource =
    std::function<base::Result<std::vector<version::CommitEntry>>(
        const base::Context& ctx, int count)>;

// `git log --oneline -n <count>` in the current directory, within 10 s;
// only git's standard output is read.
base::Result<std::vector<version::CommitEntry>> gitCommitLog(
    const base::Context& ctx, int count);

// What tests replace; the defaults are the real thing.
struct DoctorSeams {
  std::string own_version;  // "" for version::String()
  // A channel probe without a deadline of its own fails after this long
  // without a byte.
  base::Duration probe_stall = std::chrono::seconds(60);
};

// One row of the version table.
struct component {
  std::string name;
  std::string endpoint;  // where the version was read from (channel only)
  std::string version;   // "" when not reported
  int64_t lastHeartbeat = 0;
  std::optional<base::Error> err;
};

// "behind" when the version's build is above 0 and below `newest`.
std::string driftNote(std::string_view version, int64_t newest);
// The note of a row behind `newest`, naming what it lacks from the commit
// log when it can; "" when the row is not behind.
std::string driftNoteWithConsequence(const base::Context& ctx,
                                     std::string_view version, int64_t newest,
                                     const CommitLogSource& log);
// The subject without a trailing "(#12, #13)" list, trimmed.
std::string trimTrailingIssueRefs(std::string_view subject);
// "never", "<n>s", "<n>m", "<n>h" or "<n>d" for the time since `unix`.
std::string humanAge(int64_t unix, int64_t now);
// The manifest's version at `channel` + "/manifest". `timeout` above 0 is
// the whole probe's deadline; otherwise only a 30 s connect limit and
// `stall` without a byte bound it. The body is read up to 1 MiB.
base::Result<std::string> fetchChannelManifest(const base::Context& ctx,
                                               std::string_view channel,
                                               base::Duration timeout,
                                               base::Duration stall);

base::Status doctorWithOpts(const base::Context& ctx,
                            const apiclient::Client& client, const Args& args,
                            std::ostream& out, const CommitLogSource& log,
                            const DoctorSeams& seams = {});
base::Status CmdDoctor(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_DOCTOR_H_
