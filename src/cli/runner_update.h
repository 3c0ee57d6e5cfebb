// `kelvo runner update`: moves this machine's kelvo-runner program to the
// runner build the coordinator serves and restarts its user service.
//
//   kelvo runner update [--runner-bin PATH] [--coordinator URL]
//                       [--restart=false]
//
// Only SHA-256 digests are compared: whatever the coordinator serves is
// installed whenever it differs from the local file, newer or older. The
// connection comes from runner.json (its coordinator, or --coordinator, with
// its token), else --coordinator without a token, else the client's own
// configuration.
//
// The new program is streamed into "<path>.new" (created afresh, never
// through a leftover or a link, mode 0700 until verified), hashed and
// synced through the descriptor it was written with, checked against the
// advertised digest (and the reply's digest header), run once with
// "--version", and only then renamed over the program, after the old one
// was kept as "<path>.bak". On every failure after the file was created it
// is removed and the program is left as it was.
//
// Not thread-safe: one command per process.
#ifndef KELVO_CLI_RUNNER_UPDATE_H_
#define KELVO_CLI_RUNNER_UPDATE_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "runner/config.h"

namespace kelvo::cli {

base::Status CmdRunnerUpdate(const base::Context& ctx,
                             apiclient::Client& client, const Args& args);

// runner.json of the configuration directory through the runner's own
// loader; the directory's refusal or the loader's error otherwise.
base::Result<runner::Config> loadRunnerConfig();

// Lower-case hex SHA-256 of the whole file; the open or read error
// unchanged.
base::Result<std::string> fileSHA256(const std::string& path);

// The first 12 characters of a digest, or all of it when shorter.
std::string short12(std::string_view digest);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_RUNNER_UPDATE_H_
