/*
 * Two steps taken before a program file is swapped. RunVersion starts the candidate program with
 * "--version" under a time limit and returns its trimmed output. KeepBackup copies the current
 * program to "<exe>.bak" by way of a temporary file and a rename. The two functions share no state
 * and can be called in either order.
 */
#include "runner/binary_swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "proc/proc.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::runner {

base::Result<std::string> RunVersion(const base::Context& ctx,
                                     const std::string& path,
                                     base::Duration limit) {
  // The time limit lives in a derived context passed to proc::Run. cancel() frees its timer as
  // soon as the run returns.
  auto [sctx, cancel] = base::WithTimeout(ctx, limit);
  proc::Command cmd;
  cmd.argv = {path, "--version"};
  cmd.env = proc::Environ();
  cmd.discard_stderr = true;
  cmd.kill_group_on_exit = true;
  auto out = proc::Run(sctx, cmd);
  cancel();
  if (!out) return base::Unexpected(out.error());
  // Killed is checked before the exit status, so running past the limit reports "killed" rather
  // than a signal status.
  if (out->killed) return base::Unexpected(base::Error("killed"));
  if (std::optional<base::Error> why = proc::ExitError(*out)) {
    return base::Unexpected(*why);
  }
  return std::string(base::TrimSpace(out->output));
}

base::Status KeepBackup(const std::string& exe_path) {
  struct stat st {};
  if (::stat(exe_path.c_str(), &st) != 0) {
    return base::Unexpected(base::PathError("stat", exe_path, errno));
  }
  const std::string bak = exe_path + ".bak";
  const std::string bak_tmp = bak + ".tmp";
  auto fail = [&](base::Error err) {
    ::unlink(bak_tmp.c_str());
    return base::Unexpected(std::move(err));
  };
  // A leftover (or a planted link) at the temporary name is removed first,
  // so the copy never writes through it.
  ::unlink(bak_tmp.c_str());
  if (auto c = selfupdate::CopyFile(exe_path, bak_tmp); !c) {
    return fail(c.error());
  }
  // Takes the mode from the stat above, all 12 bits including setuid, setgid and sticky, so the
  // backup runs like the original.
  if (::chmod(bak_tmp.c_str(), st.st_mode & 07777) != 0) {
    return fail(base::PathError("chmod", bak_tmp, errno));
  }
  // Only a complete copy with its mode set ever lands at ".bak". Any earlier failure leaves the
  // old backup in place.
  if (auto r = selfupdate::ReplaceFile(bak_tmp, bak); !r) {
    return fail(r.error());
  }
  return base::Ok();
}

}  // namespace kelvo::runner
