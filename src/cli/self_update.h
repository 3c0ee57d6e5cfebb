// `kelvo self-update`: replaces this program with the build its update
// channel offers, or with -check only reports what the channel offers.
//
//   kelvo self-update [-check] [-force]
//
// The channel is the update address the coordinator advertises on
// GET /version with "/cli" appended, else the coordinator's own mirror
// (<coordinator>/update/cli). An update is refused before anything is
// fetched while the coordinator address is the built-in default, and while
// the coordinator's answer about its channel cannot be read (a not-found
// answer, from a coordinator older than the route, is no refusal); -check
// still reports in both cases. The download, digest check, backup
// ("<exe>.bak") and rename are the update-channel client's; the program is
// never started again, the next invocation runs the new build. Addresses
// are printed with their user information shown as "REDACTED".
//
// Not thread-safe: one command per process; the runtime override belongs
// to one test.
#ifndef KELVO_CLI_SELF_UPDATE_H_
#define KELVO_CLI_SELF_UPDATE_H_

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdSelfUpdate(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);

// Cross-checks the channel against the coordinator's mirror: at most one
// warning on standard error, when the mirror cannot be read (other than
// not published) or serves another version. Nothing when the two addresses
// are equal or the channel itself cannot be read.
void warnIfMirrorDisagrees(const base::Context& ctx, const std::string& channel,
                           const std::string& mirror);

// What self-update knows of the running program.
struct SelfUpdateRuntime {
  int64_t build = 0;     // the running build number; 0 when not numeric
  std::string version;   // "0.1.0+<build>.<commit>"
  std::string exe_path;  // the program file replaced
};
// This process: version::Num() (0 on error), version::String() and the
// executable's path.
SelfUpdateRuntime ProcessSelfUpdateRuntime();
// The runtime self-update uses: this process's unless overridden.
SelfUpdateRuntime CurrentSelfUpdateRuntime();
class SelfUpdateRuntimeOverride {
 public:
  explicit SelfUpdateRuntimeOverride(const SelfUpdateRuntime* runtime);
  ~SelfUpdateRuntimeOverride();
  SelfUpdateRuntimeOverride(const SelfUpdateRuntimeOverride&) = delete;
  SelfUpdateRuntimeOverride& operator=(const SelfUpdateRuntimeOverride&) =
      delete;

 private:
  const SelfUpdateRuntime* prev_;
};

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SELF_UPDATE_H_
