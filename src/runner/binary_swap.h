// Steps shared by everything that swaps a runner program in place: the
// runner's own update and the command-line client's `runner update`.
//
//   if (auto out = runner::RunVersion(ctx, tmp, std::chrono::seconds(10));
//       !out) { ... the new build does not start here: keep the old one }
//   if (auto st = runner::KeepBackup(exe); !st) ...
//
// A build for another machine, or a broken one, must never replace a
// program a service manager restarts: it would restart forever with no way
// back. Running "--version" first and keeping "<exe>.bak" guard both ways.
//
// Thread-safe: no shared state.
#ifndef KELVO_RUNNER_BINARY_SWAP_H_
#define KELVO_RUNNER_BINARY_SWAP_H_

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::runner {

// Runs "<path> --version" with standard input from /dev/null, standard
// error dropped and the process environment, within `limit`; the whole
// group is killed when it ends. The printed text, trimmed; an error when
// the program does not start (the start error), exits non-zero ("exit
// status 3", "signal: killed") or outlives the limit ("killed").
base::Result<std::string> RunVersion(const base::Context& ctx,
                                     const std::string& path,
                                     base::Duration limit);

// Copies `exe_path` to "<exe_path>.bak" with the same mode: written to
// "<exe_path>.bak.tmp" first and renamed into place, so an earlier backup
// is replaced only by a whole one. Errors: the stat, copy, chmod or rename
// failure (the temporary file is removed).
base::Status KeepBackup(const std::string& exe_path);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_BINARY_SWAP_H_
