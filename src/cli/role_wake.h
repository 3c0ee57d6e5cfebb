// `kelvo role-wake`: shows and refreshes this seat's role-wake payload (the
// scripts and user units that wake its agent when work arrives).
//
//   kelvo role-wake [status|converge] [-dry-run]
//
// status lists each payload file: present, stamped by which build, and
// whether it is one this build shipped. converge brings every present file
// that is still the project's own up to the copy compiled into this build,
// leaves edited files alone and keeps an outcome note beside the receipt,
// so a seat's timer, which runs converge on every tick and keeps only
// standard error, hears an outcome once when it changes and once a day
// while a file stays edited. Works on local files only; the coordinator is
// never asked.
//
// Not thread-safe: one command per process.
#ifndef KELVO_CLI_ROLE_WAKE_H_
#define KELVO_CLI_ROLE_WAKE_H_

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdRoleWake(const base::Context& ctx, apiclient::Client& client,
                         const Args& args);

// The warning for `count` edited payload files, on standard output;
// nothing for 0.
void warnModified(int count);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_ROLE_WAKE_H_
