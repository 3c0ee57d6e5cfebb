// The coordinator's command line and the checks that need nothing but it.
//
// Not thread-safe: parse once at start-up, then read the values.
#ifndef KELVO_CMD_KELVO_COORDINATOR_FLAGS_H_
#define KELVO_CMD_KELVO_COORDINATOR_FLAGS_H_

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kelvo::coordinator {

// Every flag of kelvo-coordinator; the initial values are the defaults.
struct CoordinatorFlags {
  std::string db = "kelvo.db";
  std::string addr = ":7000";
  std::string runner_bin;
  std::string blobs;
  bool auth = false;
  bool allow_signup = false;
  bool public_status = false;
  int rate_limit = 1200;
  std::string tenant = "single";
  std::string tenant_root;
  std::string domain;
  std::string update_url;
  std::chrono::nanoseconds update_interval = std::chrono::hours(24);
  bool update_now = false;
  bool freeze_updates = false;
  std::string work_bin;
  std::string cli_bin;
  std::string feedback_sandbox;
  int backup_keep = 24;
  std::chrono::nanoseconds brief_poll_interval{0};
  bool brief_poll_dry_run = false;
  bool sync_commits = true;
};

// Declares every flag on `fs`, bound to the fields of `flags`.
void DefineCoordinatorFlags(base::FlagSet* fs, CoordinatorFlags* flags);

// Parses the command line `args` (args[0] is the program name, shown in
// the usage header). Usage and errors are written to `out`; a help request
// or an error ends the parse (see ParseResult::exit_code()).
base::ParseResult ParseCoordinatorFlags(const std::vector<std::string>& args,
                                        std::ostream& out, CoordinatorFlags* flags);

// Refuses a multi-tenant start whose tenant root sits in a directory that
// holds another coordinator's "kelvo.db" or "secret.key": tenant databases
// beside them could be mistaken for, or overwrite, that coordinator's files.
// Does nothing unless `tenant` is exactly "multi". Relative paths are taken
// from the working directory. Cost: up to two stat calls.
base::Status ValidateMultiTenantFlags(const CoordinatorFlags& flags);

}  // namespace kelvo::coordinator

#endif  // KELVO_CMD_KELVO_COORDINATOR_FLAGS_H_
