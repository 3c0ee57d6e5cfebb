// kelvo-work's start-up and shutdown: flags, configuration, the worker
// manager, the control page, the update loop and the browser.
#ifndef KELVO_CMD_KELVO_WORK_STARTUP_H_
#define KELVO_CMD_KELVO_WORK_STARTUP_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "runner/config.h"

namespace kelvo::work {

// "<home>/.kelvo/work.json"; "work.json" when the home directory is
// unknown.
std::string defaultConfigPath();

// The configuration as the daemon runs it: LoadConfig(path), then a
// non-empty KELVO_TOKEN in place of the file's token, then the hosted
// runner's own update check turned off (updateCheckIntervalSec 0): this
// program replaces its executable only through its own update channel.
base::Result<runner::Config> loadWorkConfig(const std::string& path);

// The whole program; `args` as main received them (args[0] the program).
// Returns the exit status; may end the process itself (the version answer,
// a runner that outlives the shutdown wait, an update's re-exec).
int Main(const std::vector<std::string>& args);

}  // namespace kelvo::work

#endif  // KELVO_CMD_KELVO_WORK_STARTUP_H_
