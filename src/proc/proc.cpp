/*
 * Starts child programs with posix_spawn in a session of their own and gathers what they write.
 * Run resolves the program and makes non-blocking pipes and an optional in-memory stdin. It
 * spawns, closes the parent's copies of the child's ends, and hands the read ends to Watch, which
 * polls them along with a pidfd when available and an eventfd the context pokes when it ends.
 * Child::Start shares the lookup and Spawn but logs both streams to a file and leaves waiting to
 * Child::Wait and the destructor.
 */
#include "proc/proc.h"

#include "proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string_view>

#include "base/files.h"
#include "base/format.h"

namespace kelvo::proc {
namespace {

using base::Errorf;

std::string ErrnoText(int err) { return base::ErrnoError(err).text(); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // Owns at most one descriptor; -1 means none, and Set closes any previous one first.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Set(int fd) {
    Reset();
    fd_ = fd;
  }

 private:
  int fd_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Relative PATH entries are skipped, so a program is never picked up from
// whatever directory the caller happens to be in.
base::Result<std::string> LookPath(const std::string& name) {
  // A name with a slash is used as given, without checking that it exists.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // Walks the colon-separated list once: with PATH "bin::/usr/bin" the relative "bin" and the
  // empty entry are skipped and only "/usr/bin/<name>" is tried; an unset or empty PATH tries
  // nothing.
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Unexpected(
      Errorf("exec: %q: executable file not found in $PATH", name));
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

namespace {

base::Status CheckDir(const std::string& dir) {
  // An empty dir means the caller's own directory, so there is nothing to check; a missing path or
  // a non-directory is reported as a chdir error before anything starts.
  if (dir.empty()) return base::Ok();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    return base::Unexpected(base::PathError("chdir", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Unexpected(base::PathError("chdir", dir, ENOTDIR));
  }
  return base::Ok();
}

// The pointers borrow the strings' storage, so `list` must outlive the returned vector; the
// trailing nullptr ends the array as exec expects.
std::vector<char*> CStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The descriptors the child gets as 0, 1 and 2; -1 for stdin or stderr
// means /dev/null.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the child on `fds`; returns its pid.
base::Result<pid_t> Spawn(const std::string& path, const Command& cmd,
                          const ChildFds& fds) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (fds.in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fds.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Standard output has no /dev/null fallback: fds.out must be a valid descriptor.
  posix_spawn_file_actions_adddup2(&actions, fds.out, 1);
  if (fds.err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fds.err, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors another thread opened without O_CLOEXEC stay out as well.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The directory change happens in the child only; both callers of Spawn have already run
  // CheckDir on it.
  if (!cmd.dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSID gives the child a new session and group whose id is its pid, which is what lets
  // kill(-pid) reach everything it starts; the empty mask and all-default dispositions stop it
  // inheriting blocked or ignored signals from this process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv = CStrings(cmd.argv);
  std::vector<char*> envp = CStrings(cmd.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno, so rc is what goes into the
  // error.
  if (rc != 0)
    return base::Unexpected(
        Errorf("fork/exec %s: %w", path, base::ErrnoError(rc)));
  return pid;
}

// An anonymous in-memory file holding `text`, positioned at its start. A
// file rather than a pipe: the whole text is in place before the child
// starts, nothing has to feed it, and a child that exits without reading
// cannot raise SIGPIPE here.
base::Result<int> StdinFile(std::string_view text) {
  // MFD_CLOEXEC keeps the file out of other children; Spawn's dup2 gives this child its own copy
  // as descriptor 0.
  int fd = memfd_create("kelvo-stdin", MFD_CLOEXEC);
  if (fd < 0)
    return base::Unexpected(Errorf("memfd_create: %s", ErrnoText(errno)));
  // write may take less than all of the text, so the loop advances by what was written and retries
  // on EINTR.
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::Unexpected(Errorf("write stdin: %s", ErrnoText(err)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The writes left the offset at the end; without the rewind the child would read nothing.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    close(fd);
    return base::Unexpected(Errorf("seek stdin: %s", ErrnoText(err)));
  }
  return fd;
}

// Keeps at most cap bytes of a stream and sets truncated when any byte is dropped. In tail mode
// with cap 5, kept "abc" plus "defg" becomes "abcdefg", then "cdefg", truncated. In head mode with
// cap 5, kept "abc" leaves room 2, so "defg" gives "abcde", truncated.
void Collect(std::string& kept, bool& truncated, size_t cap, bool keep_tail,
             const char* data, size_t n) {
  if (keep_tail) {
    if (n >= cap) {
      // A chunk of exactly cap bytes into an empty buffer loses nothing, so it is not counted as
      // truncation.
      if (n > cap || !kept.empty()) truncated = true;
      kept.assign(data + (n - cap), cap);
      return;
    }
    kept.append(data, n);
    if (kept.size() > cap) {
      truncated = true;
      kept.erase(0, kept.size() - cap);
    }
    return;
  }
  size_t room = cap > kept.size() ? cap - kept.size() : 0;
  if (n > room) truncated = true;
  kept.append(data, std::min(n, room));
}

// One pipe the child writes into, and where its bytes go.
struct Sink {
  Fd* fd;
  std::string* kept;
  bool* truncated;
  bool open() const { return fd->get() >= 0; }
};

// A status that is neither an exit nor a signal leaves out as it was.
void SetStatus(Outcome& out, int status) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.signal = WTERMSIG(status);
  }
}

// Collects the output of the child `pid` until it has exited and its
// pipes have closed (or the wait delay after its exit has passed), killing
// its group when the context ends. `pidfd` may be -1; `wake_fd` becomes
// readable when the context ends.
Outcome Watch(const base::Context& ctx, const Command& cmd, pid_t pid,
              int pidfd, Fd& out_fd, Fd& err_fd, int wake_fd) {
  Outcome out;
  // Without a separate stderr pipe only one pipe is read, and any merged stderr lands in
  // out.output.
  std::vector<Sink> sinks = {{&out_fd, &out.output, &out.truncated}};
  if (err_fd.get() >= 0)
    sinks.push_back({&err_fd, &out.error_output, &out.error_truncated});
  auto any_open = [&] {
    for (const Sink& s : sinks) {
      if (s.open()) return true;
    }
    return false;
  };
  bool leader_done = false;
  base::SteadyTime give_up{};
  char buf[16384];
  // Runs until the leader is reaped and every pipe reaches end of file; processes the leader
  // started may still hold the pipes, which is why wait_delay caps how long reading goes on after
  // the reap.
  while (!leader_done || any_open()) {
    auto now = std::chrono::steady_clock::now();
    if (!out.killed && ctx.Done()) {
      kill(-pid, SIGKILL);
      out.killed = true;
    }
    if (leader_done && now >= give_up) break;

    pollfd fds[4];
    int nfds = 0;
    for (const Sink& s : sinks) {
      if (s.open()) fds[nfds++] = {s.fd->get(), POLLIN, 0};
    }
    if (!leader_done && pidfd >= 0) fds[nfds++] = {pidfd, POLLIN, 0};
    if (!out.killed) fds[nfds++] = {wake_fd, POLLIN, 0};
    // Blocks with no timeout while a pidfd can report the exit, otherwise checks every 20 ms;
    // after the reap it waits only until give_up, and 1.2 ms left rounds up to 2 ms.
    int timeout_ms = -1;
    if (leader_done) {
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(give_up - now).count());
    } else if (pidfd < 0) {
      timeout_ms = 20;
    }
    if (poll(fds, nfds, timeout_ms) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; reap and give what we have.
      break;
    }

    for (Sink& s : sinks) {
      // Drains each pipe until it would block, so one wakeup empties everything ready; end of file
      // closes the sink and drops it from the next poll.
      while (s.open()) {
        ssize_t n = read(s.fd->get(), buf, sizeof buf);
        if (n > 0) {
          Collect(*s.kept, *s.truncated, cmd.max_output, cmd.keep_tail, buf,
                  static_cast<size_t>(n));
        } else if (n == 0) {
          s.fd->Reset();
        } else if (errno != EINTR) {
          break;  // EAGAIN: nothing more for now
        }
      }
    }
    if (!leader_done) {
      // Kills what the leader started as soon as the leader exits, before reaping it.
      if (cmd.kill_group_on_exit) {
        // Peek without reaping: while the leader is a zombie its pid, and
        // so the group id, stays taken.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
          kill(-pid, SIGKILL);
        }
      }
      int status = 0;
      // The reap is what sets give_up: from here the loop lasts only while pipes stay open and
      // wait_delay has not run out.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        SetStatus(out, status);
        leader_done = true;
        give_up = std::chrono::steady_clock::now() + cmd.wait_delay;
      }
    }
    uint64_t drained;
    // Resets the eventfd counter so a context that has ended does not keep waking poll; when
    // nothing was written the read fails with EAGAIN, which is ignored.
    [[maybe_unused]] ssize_t n = read(wake_fd, &drained, sizeof drained);
  }
  // Reached only after a poll failure: the group is killed unless already killed, then a blocking
  // reap follows so no zombie remains.
  if (!leader_done) {
    if (!out.killed) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SetStatus(out, status);
  }
  return out;
}

}  // namespace

base::Result<Outcome> Run(const base::Context& ctx, const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) {
    return base::Unexpected(base::Error("exec: no command"));
  }
  // As a Go program does: a context that has already ended starts nothing.
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  auto path = LookPath(cmd.argv[0]);
  if (!path) return base::Unexpected(path.error());
  if (auto ok = CheckDir(cmd.dir); !ok) return base::Unexpected(ok.error());

  int pipe_fds[2];
  // O_CLOEXEC on both ends keeps them out of other children; Spawn's dup2 gives this child its own
  // copies.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return base::Unexpected(Errorf("pipe: %s", ErrnoText(errno)));
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  // A non-blocking read end lets Watch drain until EAGAIN instead of stalling in read.
  fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  Fd err_read, err_write;
  if (cmd.separate_stderr && !cmd.discard_stderr) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return base::Unexpected(Errorf("pipe: %s", ErrnoText(errno)));
    }
    err_read.Set(pipe_fds[0]);
    err_write.Set(pipe_fds[1]);
    fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  }
  Fd stdin_fd;
  if (cmd.stdin_text) {
    auto fd = StdinFile(*cmd.stdin_text);
    if (!fd) return base::Unexpected(fd.error());
    stdin_fd.Set(*fd);
  }
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0)
    return base::Unexpected(Errorf("eventfd: %s", ErrnoText(errno)));

  // Stderr goes to /dev/null, to its own pipe or to the stdout pipe, checked in that order.
  ChildFds child{stdin_fd.get(), write_end.get(),
                 cmd.discard_stderr    ? -1
                 : cmd.separate_stderr ? err_write.get()
                                       : write_end.get()};
  auto pid = Spawn(*path, cmd, child);
  if (!pid) return base::Unexpected(pid.error());
  // Closing the parent's write copies is needed for end of file: while this process holds a write
  // end, the read never returns 0.
  write_end.Reset();
  err_write.Reset();
  stdin_fd.Reset();
  // Without pidfds (old kernels, filters) the leader is polled for instead.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, *pid, 0)));

  int wake_fd = wake.get();
  // The callback only writes to the eventfd, waking Watch's poll; on_done keeps it for the whole
  // Watch call.
  base::Context::Callback on_done = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
  });

  return Watch(ctx, cmd, *pid, pidfd.get(), read_end, err_read, wake_fd);
}

std::optional<base::Error> ExitError(const Outcome& outcome) {
  // A signal takes precedence over the exit code; the system's description has its first letter
  // lowered, and a number with no description gives "signal N".
  if (outcome.signal != 0) {
    const char* descr = sigdescr_np(outcome.signal);
    std::string name =
        descr ? descr : base::Sprintf("signal %d", outcome.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return Errorf("signal: %s", name);
  }
  if (outcome.exit_code != 0)
    return Errorf("exit status %d", outcome.exit_code);
  return std::nullopt;
}

}  // namespace kelvo::proc

namespace kelvo::proc {

base::Result<Child> Child::Start(const Command& cmd,
                                 const std::string& log_path) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) {
    return base::Unexpected(base::Error("exec: no command"));
  }
  auto path = LookPath(cmd.argv[0]);
  if (!path) return base::Unexpected(path.error());
  if (auto ok = CheckDir(cmd.dir); !ok) return base::Unexpected(ok.error());
  // Append mode matters because both streams share this one descriptor; the parent's copy closes
  // when log goes out of scope after the spawn.
  Fd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
              0600));
  if (log.get() < 0) {
    return base::Unexpected(
        Errorf("open %s: %s", log_path, ErrnoText(errno)));
  }
  auto pid = Spawn(*path, cmd, ChildFds{-1, log.get(), log.get()});
  if (!pid) return base::Unexpected(pid.error());
  return Child(*pid);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_) {
  // The moved-from object is marked reaped, so its destructor neither kills nor waits.
  other.pid_ = -1;
  other.reaped_ = true;
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  // Its own session: the group id is its pid, and it is not reaped yet,
  // so the id cannot have been reused.
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Status Child::Signal(int sig) const {
  if (pid_ <= 0 || reaped_) return base::Fail("signal: process already ended");
  // Only the process itself is signalled, not its group.
  if (kill(pid_, sig) != 0) {
    return base::Fail("signal %d: %s", sig, ErrnoText(errno));
  }
  return base::Ok();
}

base::Result<std::optional<Outcome>> Child::Wait(base::Duration timeout) {
  if (pid_ <= 0 || reaped_) return base::Fail("wait: process already reaped");
  // The pidfd only lets poll sleep until the exit; the reap itself is done by waitpid.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd.get() < 0) {
    return base::Unexpected(Errorf("pidfd_open: %s", ErrnoText(errno)));
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With a zero timeout this is the only check, and a running process yields an empty optional.
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got < 0 && errno != EINTR) {
      return base::Unexpected(Errorf("wait: %s", ErrnoText(errno)));
    }
    if (got == pid_) {
      reaped_ = true;
      Outcome out;
      if (WIFSIGNALED(status)) {
        out.exit_code = -1;
        out.signal = WTERMSIG(status);
      } else {
        out.exit_code = WEXITSTATUS(status);
      }
      return std::optional<Outcome>(std::move(out));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Each poll waits at most the time left, so the total wait stays within the timeout plus one
    // last check.
    if (left.count() <= 0) return std::optional<Outcome>();
    pollfd p{pidfd.get(), POLLIN, 0};
    (void)poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace kelvo::proc
