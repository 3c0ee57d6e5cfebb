#include "cli/runner_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "apiclient/client.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/setup.h"
#include "runner/binary_swap.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::cli {
namespace {

constexpr auto kRunnerClientTimeout = std::chrono::seconds(30);
constexpr auto kVersionLimit = std::chrono::seconds(10);
constexpr std::string_view kRestartLine =
    "systemctl --user restart kelvo-runner";

// Closes the descriptor unless it was handed back with release().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether `path` still names the file (device and inode) the descriptor
// had, without following a link.
base::Status SameFile(const std::string& path, const struct stat& want) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) {
    return base::Unexpected(base::PathError("lstat", path, errno));
  }
  if (!S_ISREG(now.st_mode) || now.st_dev != want.st_dev ||
      now.st_ino != want.st_ino) {
    return base::Fail("%s was replaced after it was verified", path);
  }
  return base::Ok();
}

}  // namespace

base::Result<runner::Config> loadRunnerConfig() {
  auto dir = configDir();
  if (!dir) return base::Unexpected(dir.error());
  return runner::LoadConfig(*dir + "/runner.json");
}

base::Result<std::string> fileSHA256(const std::string& path) {
  return base::Sha256File(path);
}

std::string short12(std::string_view digest) {
  return std::string(digest.substr(0, 12));
}

base::Status CmdRunnerUpdate(const base::Context& ctx,
                             apiclient::Client& client, const Args& args) {
  auto fs = NewFlagSet("runner update");
  std::string* runner_bin =
      fs->String("runner-bin", "kelvo-runner",
                 "path to the local kelvo-runner binary to replace");
  std::string* coordinator = fs->String(
      "coordinator", "", "coordinator URL (default: from the runner config)");
  bool* restart =
      fs->Bool("restart", true,
               "restart the kelvo-runner systemd user service after updating");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);

  // The runner's own file says where it runs and with which token; a
  // missing or broken one is not an error here.
  std::optional<apiclient::Client> own;
  if (auto rc = loadRunnerConfig()) {
    own = apiclient::NewClient(
        coordinator->empty() ? rc->coordinator : *coordinator, rc->token,
        apiclient::ClientOptions{kRunnerClientTimeout});
  } else if (!coordinator->empty()) {
    own = apiclient::NewClient(*coordinator, "",
                               apiclient::ClientOptions{kRunnerClientTimeout});
  }
  const apiclient::Client& conn = own ? *own : client;

  const std::string path = resolveExec(*runner_bin);
  auto local = fileSHA256(path);
  if (!local)
    return base::Fail("hash local runner %s: %w", path, local.error());

  auto want = conn.RunnerVersion(ctx);
  if (!want) return base::Unexpected(want.error());
  if (want->empty()) {
    return base::Fail(
        "coordinator is not serving a runner binary (start it with "
        "--runner-bin)");
  }
  if (*want == *local) {
    Out() << base::Sprintf("kelvo-runner already up to date (%s)\n",
                           short12(*local));
    return FinishOutput();
  }

  // A leftover from an interrupted run is removed, and the file is created
  // afresh: a link planted at this name must not redirect the write.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  Fd file(::open(tmp.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (file.get() < 0) {
    return base::Fail("create temp %s: %w", tmp,
                      base::PathError("open", tmp, errno));
  }
  auto discard = [&](base::Error err) -> base::Status {
    if (file.get() >= 0) ::close(file.release());
    ::unlink(tmp.c_str());
    return base::Unexpected(std::move(err));
  };

  auto header = conn.DownloadRunnerBinary(ctx, [&](std::string_view chunk) {
    return base::WriteAll(file.get(), chunk, tmp);
  });
  if (!header) return discard(header.error());
  if (::fsync(file.get()) != 0) {
    return discard(base::PathError("sync", tmp, errno));
  }
  auto got = base::Sha256Fd(file.get(), tmp);
  if (!got) return discard(got.error());
  struct stat verified {};
  if (::fstat(file.get(), &verified) != 0) {
    return discard(base::PathError("stat", tmp, errno));
  }
  if (*got != *want || (!header->empty() && *header != *want)) {
    return discard(base::Errorf(
        "checksum mismatch after download (want %s, got %s) — not swapping",
        short12(*want), short12(*got)));
  }
  if (::fchmod(file.get(), 0755) != 0) {
    return discard(base::Errorf("chmod %s: %w", tmp,
                                base::PathError("chmod", tmp, errno)));
  }
  if (::close(file.release()) != 0) {
    return discard(base::PathError("close", tmp, errno));
  }

  // A build for another machine would leave the service restarting a
  // program that cannot start: it has to run here before it replaces
  // anything, and the old program is kept beside it.
  if (auto ran = runner::RunVersion(ctx, tmp, kVersionLimit); !ran) {
    return discard(base::Errorf("new runner %s does not run: %v — not swapping",
                                tmp, ran.error()));
  }
  if (auto kept = runner::KeepBackup(path); !kept) {
    return discard(
        base::Errorf("keep the old runner as %s.bak: %w", path, kept.error()));
  }
  // The runner's own update writes the same name: swap only the file that
  // was verified, and leave a file that is not ours alone.
  if (auto same = SameFile(tmp, verified); !same) {
    return base::Fail("swap in new runner %s: %w", path, same.error());
  }
  if (auto swapped = selfupdate::ReplaceFile(tmp, path); !swapped) {
    return discard(
        base::Errorf("swap in new runner %s: %w", path, swapped.error()));
  }

  Out() << base::Sprintf("updated kelvo-runner %s: %s -> %s\n", path,
                         short12(*local), short12(*want));
  if (!*restart) {
    Out() << "restart the service to run it:  " << kRestartLine << "\n";
    return FinishOutput();
  }
  if (auto st = CurrentSetupHost().run(
          ctx, {"systemctl", "--user", "restart", "kelvo-runner"});
      !st) {
    Out() << base::Sprintf(
        "updated, but could not restart the service (%v); run:\n  %s\n",
        st.error(), kRestartLine);
  } else {
    Out() << "✓ restarted the kelvo-runner service on the new binary\n";
  }
  return FinishOutput();
}

}  // namespace kelvo::cli
