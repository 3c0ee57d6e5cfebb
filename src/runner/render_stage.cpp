// The copies around a render job: inputs staged onto the host, outputs
// fetched back, and the ssh, scp and rsync command lines they use.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "runner/render.h"

namespace kelvo::runner {
namespace {

// A local directory "<tmp>/<prefix><random>", removed with its contents
// when it goes.
class scratchDir {
 public:
  // Builds a mkdtemp template under the system temp directory, or under /tmp when that lookup
  // fails. mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the real path, e.g.
  // "/tmp/kelvo-stage-" plus six random characters. On failure, errno is carried in a path error.
  static base::Result<scratchDir> Make(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      return base::Unexpected(base::PathError("mkdtemp", tmpl, errno));
    }
    return scratchDir(std::move(tmpl));
  }
  // The source is left with an empty path so its destructor removes nothing; exactly one object
  // owns and deletes each directory. Move assignment is deleted, so an object's directory never
  // changes after construction.
  scratchDir(scratchDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  scratchDir& operator=(scratchDir&&) = delete;
  // Recursive and best-effort: errors land in ec, so the destructor never throws and a failed
  // removal is silent.
  ~scratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit scratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The coordinator's file ids: 16 lower-case hex digits.
bool isFileID(std::string_view id) {
  // Exactly 16 characters of 0-9 or a-f. "00000000000000AB" (upper case), a 15-digit id and "../x"
  // are all refused.
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether a recorded source names a file on this machine.
bool isLocalSource(std::string_view src, std::string_view this_host) {
  std::string_view host, path;
  // No colon means a plain path on this machine. Otherwise the part before the first colon must be
  // empty, "localhost", or this_host in any ASCII case: "ME:/x" is local when this_host is "me",
  // and an empty this_host matches nothing.
  if (!base::Cut(src, ":", &host, &path)) return true;
  return host.empty() || host == "localhost" ||
         (!this_host.empty() && base::EqualFoldASCII(host, this_host));
}

// "<nil>" marks an absent error in reasons such as "err=<nil> code=255", where the command ran but
// exited non-zero.
std::string errText(const std::optional<base::Error>& err) {
  return err ? err->text() : "<nil>";
}

// Configured ssh options come first, then the call's own operands, so scp and ssh read every
// option before the host and paths.
std::vector<std::string> withOptions(const renderEnv& env,
                                     std::vector<std::string> tail) {
  std::vector<std::string> args = sshOptions(env.cfg);
  args.insert(args.end(), std::make_move_iterator(tail.begin()),
              std::make_move_iterator(tail.end()));
  return args;
}

// The fast path for one input: rsync from the recorded source, refused when
// the source would read as an option or a local file does not match the
// record.
base::Status fastPath(const base::Context& ctx, const renderEnv& env,
                      const record::File& meta, const std::string& remote) {
  // The local host prefix is already stripped here, so the dash check sees the path itself:
  // "localhost:-x" becomes "-x" and is refused, as is a bare "-e x".
  std::string source = rsyncSource(meta.src, env.this_host);
  if (source.starts_with("-")) {
    return base::Fail("source %q would be read as an option", source);
  }
  // Only local sources are hashed; a source on another machine goes to rsync unchecked. An empty
  // recorded digest refuses the fast path, and the comparison ignores hex case.
  if (isLocalSource(meta.src, env.this_host)) {
    auto sum = base::Sha256File(source);
    if (!sum) return base::Fail("local source: %w", sum.error());
    if (meta.sha256.empty() || !base::EqualFoldASCII(*sum, meta.sha256)) {
      return base::Fail("local source %q does not match the recorded sha256",
                        source);
    }
  }
  return rsyncTo(ctx, env, source, remote);
}

}  // namespace

// Trailing slashes are trimmed, then the last component is kept: "dir/scene.blend" gives
// "scene.blend". An empty result, "." or "..", and any byte below 0x20 or equal to 0x7f are
// refused, so "/" (empty after trimming), "a/.." and "x\ny" all fail.
base::Result<std::string> safeBaseName(std::string_view name) {
  std::string_view s = base::TrimRight(name, "/");
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) {
    s = s.substr(slash + 1);
  }
  bool control = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) control = true;
  }
  if (s.empty() || s == "." || s == ".." || control) {
    return base::Fail("unusable name %q", name);
  }
  return std::string(s);
}

// Uses the same local test as isLocalSource, but returns the path with the local prefix dropped:
// "localhost:/d/x" and ":/d/x" give "/d/x". Any other source comes back unchanged, for rsync to
// read as host:path or as a plain path.
std::string rsyncSource(std::string_view src, std::string_view this_host) {
  std::string_view host, path;
  if (base::Cut(src, ":", &host, &path) &&
      (host.empty() || host == "localhost" ||
       (!this_host.empty() && base::EqualFoldASCII(host, this_host)))) {
    return std::string(path);
  }
  return std::string(src);
}

// Keeps every "output:" reference in order, trimmed after the 7-character prefix. Blank ones are
// dropped and duplicates are kept.
std::vector<std::string> parseOutputs(const record::Task& task) {
  std::vector<std::string> out;
  for (const auto& ref : task.context_refs) {
    if (!base::HasPrefix(ref, "output:")) continue;
    std::string_view path = base::TrimSpace(std::string_view(ref).substr(7));
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

// A run error means scp could not be run at all. A non-zero exit is reported with only the first
// line of its output, e.g. "lost connection" out of "lost connection\nmore".
base::Status scpTo(const base::Context& ctx, const renderEnv& env,
                   const std::string& local, const std::string& remote) {
  commandResult res = env.run(
      ctx, "scp", withOptions(env, {local, sshTarget(env.cfg) + ":" + remote}));
  if (res.error) return base::Fail("scp push: %w", *res.error);
  if (res.code != 0) {
    return base::Fail("scp push exit %d: %s", res.code,
                      firstLineOf(res.output));
  }
  return base::Ok();
}

// Mirrors scpTo, with the remote operand first and the local destination last.
base::Status scpFrom(const base::Context& ctx, const renderEnv& env,
                     const std::string& remote, const std::string& local) {
  commandResult res = env.run(
      ctx, "scp", withOptions(env, {sshTarget(env.cfg) + ":" + remote, local}));
  if (res.error) return base::Fail("scp pull: %w", *res.error);
  if (res.code != 0) {
    return base::Fail("scp pull exit %d: %s", res.code,
                      firstLineOf(res.output));
  }
  return base::Ok();
}

// rsync takes its remote shell as one command string, so rsyncShell renders the configured ssh
// options into that string instead of passing them as separate arguments.
base::Status rsyncTo(const base::Context& ctx, const renderEnv& env,
                     const std::string& source, const std::string& remote) {
  commandResult res = env.run(ctx, "rsync",
                              {"-az", "-e", rsyncShell(env.cfg), source,
                               sshTarget(env.cfg) + ":" + remote});
  if (res.error) return base::Fail("rsync: %w", *res.error);
  if (res.code != 0) {
    return base::Fail("rsync exit %d: %s", res.code, firstLineOf(res.output));
  }
  return base::Ok();
}

base::Status materializeInputs(const base::Context& ctx, const renderEnv& env,
                               const record::Task& task,
                               std::string_view work_dir,
                               base::Duration timeout) {
  // Every id is checked before any remote command, so one bad reference fails the whole staging
  // with nothing sent to the host. Blank "file:" references are skipped.
  std::vector<std::string> ids;
  for (const auto& ref : task.context_refs) {
    if (!base::HasPrefix(ref, "file:")) continue;
    std::string_view id = base::TrimSpace(std::string_view(ref).substr(5));
    if (id.empty()) continue;
    // An id goes into /files/{id}: anything but the coordinator's own form
    // could reach another route.
    if (!isFileID(id)) return base::Fail("file %q: not a file id", id);
    ids.emplace_back(id);
  }
  // With no input files there is no mkdir and no temporary directory.
  if (ids.empty()) return base::Ok();

  // An empty work dir stages into "." relative to the remote login directory, giving targets such
  // as "./in.blend".
  const std::string dir = work_dir.empty() ? "." : std::string(work_dir);
  {
    // Each remote step gets its own timeout derived from ctx and ended with its block, so one slow
    // step cannot use up another's time.
    auto [sctx, cancel] = base::WithTimeout(ctx, timeout);
    commandResult res = env.run(
        sctx, "ssh",
        withOptions(env, {sshTarget(env.cfg), "mkdir -p " + shellQuote(dir)}));
    if (res.error || res.code != 0) {
      return base::Fail("prepare remote workdir: err=%s code=%d",
                        errText(res.error), res.code);
    }
  }
  // Downloads land here; the directory is removed with its contents when the function returns, on
  // success or failure.
  auto tmp = scratchDir::Make("kelvo-stage-");
  if (!tmp) return base::Unexpected(tmp.error());

  for (const auto& id : ids) {
    auto meta = env.client.GetFileMeta(ctx, id);
    if (!meta) return base::Fail("file %s meta: %w", id, meta.error());
    auto name = safeBaseName(meta->name);
    if (!name) return base::Fail("file %s: %w", id, name.error());
    const std::string remote = dir + "/" + *name;
    // via starts as "server" and becomes "rsync" only when the fast path succeeds. A failed fast
    // path is logged, and the input still goes through the coordinator download below.
    const char* via = "server";
    if (!meta->src.empty()) {
      auto [sctx, cancel] = base::WithTimeout(ctx, timeout);
      if (auto st = fastPath(sctx, env, *meta, remote); st) {
        via = "rsync";
      } else {
        base::Logf("fast-path rsync for %s failed (%v); falling back to server",
                   meta->name, st.error());
      }
    }
    if (std::string_view(via) == "server") {
      const std::string local = tmp->path() + "/" + *name;
      if (auto st = env.client.DownloadFile(ctx, id, local); !st) {
        return base::Fail("download %s: %w", meta->name, st.error());
      }
      auto [sctx, cancel] = base::WithTimeout(ctx, timeout);
      // An scp failure is returned as is, without a prefix of its own here.
      if (auto st = scpTo(sctx, env, local, remote); !st) return st;
    }
    base::Logf("staged input %s (via %s) -> %s:%s", meta->name, via,
               env.cfg.ssh_host, remote);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> captureOutputs(const base::Context& ctx,
                                                      const renderEnv& env,
                                                      const record::Task& task,
                                                      std::string_view work_dir,
                                                      base::Duration timeout) {
  std::vector<std::string> ids;
  std::vector<std::string> paths = parseOutputs(task);
  // With no outputs there is no temporary directory and no scp.
  if (paths.empty()) return ids;
  auto tmp = scratchDir::Make("kelvo-out-");
  if (!tmp) return base::Unexpected(tmp.error());
  for (const auto& path : paths) {
    auto name = safeBaseName(path);
    if (!name) return base::Fail("output %s: %w", path, name.error());
    // Relative paths are resolved under the work dir; absolute paths, or any path when there is no
    // work dir, are fetched as written. With work dir "/w/job 1", "out/x.exr" is fetched from
    // "/w/job 1/out/x.exr" into a local file named "x.exr".
    std::string remote = path.starts_with("/") || work_dir.empty()
                             ? path
                             : std::string(work_dir) + "/" + path;
    std::string local = tmp->path() + "/" + *name;
    {
      auto [sctx, cancel] = base::WithTimeout(ctx, timeout);
      if (auto st = scpFrom(sctx, env, remote, local); !st) {
        return base::Fail("fetch output %s: %w", path, st.error());
      }
    }
    // Each output is uploaded right after its fetch. The first failure ends the loop and returns
    // only the error, without the ids of outputs already uploaded.
    auto file = env.client.UploadFile(ctx, task.id, *name, "output", local);
    if (!file) return base::Fail("upload output %s: %w", path, file.error());
    ids.push_back(file->id);
    base::Logf("captured output %s -> file %s", path, file->id);
  }
  return ids;
}

}  // namespace kelvo::runner
