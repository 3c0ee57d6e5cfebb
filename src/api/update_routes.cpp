// The distribution routes: the coordinator's version, the manifests and
// binaries of its three public channels (/update, /update/work,
// /update/cli) and of the runner (/runner/version, /runner/binary), and
// the administrator's update check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "api/distribution.h"
#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/crypto.h"
#include "base/files.h"
#include "net/file_response.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"

namespace kelvo::api {
namespace {

// The 404 bodies for empty binary paths; the work and CLI channels share the update text.
constexpr std::string_view kUpdateMissing = "update binary not configured";
constexpr std::string_view kRunnerMissing = "runner binary not configured";

// Closes the descriptor when the answer ends.
struct FdCloser {
  // Negative when open failed, in which case there is nothing to close; since the closer exists
  // before the first early return, every later path closes the descriptor.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void ServeManifest(const Server& s, net::ResponseWriter& w,
                   const std::string& path, std::string_view missing) {
  // An empty path means unconfigured (404); a configured path whose file is missing fails in
  // Sha256File instead and gives 500.
  if (path.empty()) return net::WriteError(w, 404, missing);
  auto sum = base::Sha256File(path);
  if (!sum) return net::WriteError(w, 500, sum.error().text());
  std::string ver = s.distribution().BinaryVersion(path);
  // With no version from the binary, the first 12 hex digits of its digest stand in.
  if (ver.empty()) ver = sum->substr(0, 12);
  // OrderedJson keeps insertion order, so "sha256" always precedes "version" in the reply.
  base::OrderedJson m;
  m["sha256"] = *sum;
  m["version"] = ver;
  WriteJSON(w, 200, m);
}

// The digest header is computed from the very descriptor that is served,
// so it matches the bytes sent even when a refresh renames a new file over
// the path meanwhile.
void ServeBinary(net::ResponseWriter& w, const net::ServerRequest& r,
                 const std::string& path, std::string_view missing,
                 std::string_view digest_header) {
  if (path.empty()) return net::WriteError(w, 404, missing);
  // O_CLOEXEC keeps this descriptor from leaking into any child process started while it is open.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    return net::WriteError(w, 500, base::PathError("open", path, errno).text());
  struct stat sb;
  // Size and mtime come from the descriptor, so they describe the file actually opened, not
  // whatever the path names now.
  if (::fstat(file.fd, &sb) != 0)
    return net::WriteError(w, 500, base::PathError("stat", path, errno).text());
  // The digest covers the whole file, even when the request asks for only a byte range.
  auto sum = base::Sha256Fd(file.fd, path);
  if (!sum) return net::WriteError(w, 500, sum.error().text());
  // Headers are set before ServeContent starts writing the answer.
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set(digest_header, *sum);
  net::FileContent content(file.fd, static_cast<int64_t>(sb.st_size));
  // ServeContent answers ranges from the content and gets the mtime in whole seconds, from which
  // the reply's Last-Modified comes.
  net::ServeContent(w, r, path, static_cast<int64_t>(sb.st_mtim.tv_sec),
                    content);
}

void CoordinatorVersion(const Server& s, net::ResponseWriter& w,
                        net::ServerRequest&) {
  base::OrderedJson j;
  j["updateUrl"] = s.update_url();
  j["version"] = version::String();
  WriteJSON(w, 200, j);
}

void WriteCheckError(net::ResponseWriter& w, int status,
                     std::string_view text) {
  base::OrderedJson j;
  j["error"] = std::string(text);
  WriteJSON(w, status, j);
}

void UpdateCheck(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  // Without options there is nothing to check against, hence 503 rather than an error from
  // CheckStatus.
  const selfupdate::Options* configured = s.update_options();
  if (configured == nullptr)
    return WriteCheckError(w, 503, "self-update is not configured");
  // The body is optional; anything but an object with a boolean "force"
  // means no force.
  bool force = false;
  // A missing, malformed or non-object body, or a "force" that is not a boolean, all leave force
  // false.
  if (auto body = ReadJSONValue(r); body && body->is_object()) {
    if (auto it = body->find("force"); it != body->end() && it->is_boolean())
      force = *it;
  }
  // The shared options are const; a copy carries this request's force and can be moved into
  // StartApply.
  selfupdate::Options opts = *configured;
  opts.force = force;
  selfupdate::StatusReport report = selfupdate::CheckStatus(r.context(), opts);
  if (report.error) return WriteCheckError(w, 500, report.error->text());
  // An "unconfigured" report gives the same 503 as having no options at all.
  if (report.status == "unconfigured")
    return WriteCheckError(w, 503, "self-update is not configured");
  base::OrderedJson j;
  const bool available = report.status == "available";
  // Not available gives "up-to-date", available and frozen gives "withheld", and otherwise
  // "updating"; "forced" is true only when an installation actually starts with force.
  j["status"] = !available    ? "up-to-date"
                : opts.frozen ? "withheld"
                              : "updating";
  j["available"] = available;
  j["frozen"] = available && opts.frozen;
  j["updated"] = available && !opts.frozen;
  j["forced"] = available && !opts.frozen && force;
  WriteJSON(w, 200, j);
  // The reply is written before the background installation starts, so the caller never waits for
  // it; its outcome shows only in the log.
  if (available && !opts.frozen) s.distribution().StartApply(std::move(opts));
}

}  // namespace

void RegisterUpdateRoutes(RouteTable& t) {
  t.Handle("GET /version", CoordinatorVersion);
  // Each unary + turns a captureless lambda into a plain function pointer for Handle. Every binary
  // path is read from the server on each request.
  t.Handle(
      "GET /update/manifest",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest&) {
        ServeManifest(s, w, s.update_bin(), kUpdateMissing);
      });
  t.Handle(
      "GET /update/binary",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
        ServeBinary(w, r, s.update_bin(), kUpdateMissing, "X-Kelvo-Sha256");
      });
  t.Handle(
      "GET /update/work/manifest",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest&) {
        ServeManifest(s, w, s.work_bin(), kUpdateMissing);
      });
  t.Handle(
      "GET /update/work/binary",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
        ServeBinary(w, r, s.work_bin(), kUpdateMissing, "X-Kelvo-Sha256");
      });
  t.Handle(
      "GET /update/cli/manifest",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest&) {
        ServeManifest(s, w, s.cli_bin(), kUpdateMissing);
      });
  t.Handle(
      "GET /update/cli/binary",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
        ServeBinary(w, r, s.cli_bin(), kUpdateMissing, "X-Kelvo-Sha256");
      });
  t.Handle(
      "GET /runner/version",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest&) {
        ServeManifest(s, w, s.runner_bin(), kRunnerMissing);
      });
  t.Handle(
      "GET /runner/binary",
      +[](const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
        // The runner has its own missing text and digest header.
        ServeBinary(w, r, s.runner_bin(), kRunnerMissing, "X-Runner-Sha256");
      });
  t.Handle("POST /update/check", UpdateCheck);
}

}  // namespace kelvo::api
