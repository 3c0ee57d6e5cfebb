// Refresh of the binaries the coordinator serves (runner, work daemon,
// command-line client) from the channel it follows: each from the
// sub-channel named after it (B + "/runner", "/work", "/cli"), replaced
// only by a build with a build number greater than the served file's own
// "--version" build (0 when it has none). No digest comparison, no force
// and no freeze: an equal build is never replaced.
//
// Thread-safe; a pass holds no lock but the version cache's.
#ifndef KELVO_API_SERVED_REFRESH_H_
#define KELVO_API_SERVED_REFRESH_H_

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::api {

class Distribution;
class Server;

// The first refresh of the loop comes this long after its start.
inline constexpr std::chrono::seconds kFirstRefreshDelay(45);

// One binary: true when it was replaced. Nothing happens for an empty
// channel or path. Errors: the manifest's, "manifest has no sha256", the
// download's, "replace <name>: <cause>".
base::Result<bool> RefreshServedBinary(const base::Context& ctx,
                                       Distribution& dist,
                                       const std::string& channel,
                                       const std::string& path,
                                       const std::string& name,
                                       const selfupdate::LogFunc& logf);

// The loop's pass: one RefreshServed; its lines go to the standard logger.
base::LoopPass ServedRefreshPass(const Server& server, std::string base_url);

// RefreshServed 45 s after the start and then every interval until `ctx`
// ends; returns at once without a base address or with a non-positive
// interval. `ticks` supplies the waits (real tickers when empty).
void ServedRefreshLoop(const base::Context& ctx, const std::string& base_url,
                       base::Duration interval, const Server& server,
                       const base::TickSourceFactory& ticks = {});

}  // namespace kelvo::api

#endif  // KELVO_API_SERVED_REFRESH_H_
