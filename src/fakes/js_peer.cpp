/*
 * Launches a Node script as a test peer and waits for it to announce its URL. Start makes a
 * temporary directory for the log and builds the environment from PATH and HOME plus the caller's
 * entries. It starts the child with its output going to the log, then reads the log between waits
 * of up to 100 ms. It stops when a URL line appears, when the child ends, or when the startup time
 * runs out. The destructor signals the process group and removes the directory.
 */
#include "fakes/js_peer.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace kelvo::fakes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStopGrace = 5s;
constexpr std::string_view kURLPrefix = "http://127.0.0.1:";

// The first line of `log` that is the peer's URL.
std::optional<std::string> URLLine(std::string_view log) {
  while (!log.empty()) {
    size_t end = log.find('\n');
    std::string_view line = base::TrimSpace(log.substr(0, end));
    log = end == std::string_view::npos ? "" : log.substr(end + 1);
    if (line.starts_with(kURLPrefix) &&
        line.find_first_of(" \t/", kURLPrefix.size()) == std::string::npos &&
        line.size() > kURLPrefix.size()) {
      return std::string(line);
    }
  }
  return std::nullopt;
}

}  // namespace

bool JSPeersInstalled(const std::string& js_dir) {
  std::error_code ec;
  return fs::is_directory(fs::path(js_dir) / "node_modules", ec);
}

base::Result<std::unique_ptr<JSPeer>> JSPeer::Start(
    const std::string& js_dir, const std::string& script,
    const std::vector<std::string>& env, base::Duration startup) {
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so tmpl becomes the created path.
  std::string tmpl = (fs::temp_directory_path() / "kelvo-peer.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::Unexpected(base::PathError("mkdtemp", tmpl, errno));
  }
  const std::string log = tmpl + "/peer.log";
  std::vector<std::string> full_env;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name); v != nullptr)
      full_env.push_back(std::string(name) + "=" + v);
  }
  // The caller's entries come after PATH and HOME, and no other variable of this process reaches
  // the child.
  full_env.insert(full_env.end(), env.begin(), env.end());
  auto child = proc::Child::Start(
      {.argv = {"node", (fs::path(js_dir) / script).string()},
       .env = full_env,
       .dir = js_dir},
      log);
  if (!child) {
    std::error_code ec;
    // No peer owns the directory yet, so it is removed here.
    fs::remove_all(tmpl, ec);
    return base::Fail("start %s: %w", script, child.error());
  }
  // From here the peer owns the directory, so the error returns below remove it through the
  // destructor.
  std::unique_ptr<JSPeer> peer(new JSPeer(std::move(*child), tmpl));
  const auto until = std::chrono::steady_clock::now() + startup;
  for (;;) {
    if (auto url = URLLine(peer->Log())) {
      peer->url_ = *url;
      return peer;
    }
    // Waiting on the process wakes up as soon as it ends.
    auto end = peer->child_.Wait(100ms);
    if (!end) return base::Fail("%s: %w", script, end.error());
    // A value inside means the child has ended, so its exit code and signal go into the error.
    if (end->has_value()) {
      return base::Fail(
          "%s ended (exit %d, signal %d) before printing its "
          "URL; its output:\n%s",
          script, (*end)->exit_code, (*end)->signal, peer->Log());
    }
    // The deadline is checked only after a wait, so the error can come up to one 100 ms wait late.
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(
          "%s printed no URL within %d s; its output:\n%s", script,
          std::chrono::duration_cast<std::chrono::seconds>(startup).count(),
          peer->Log());
    }
  }
}

JSPeer::~JSPeer() {
  if (child_.pid() > 0) {
    // Its own session: the group id is its pid, and it is not reaped yet.
    kill(-child_.pid(), SIGTERM);
    (void)child_.Wait(kStopGrace);
    // Still running: the Child's destructor kills the group and reaps it.
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string JSPeer::Address() const {
  return url_.substr(std::string_view("http://").size());
}

std::string JSPeer::Log() const {
  auto text = base::ReadFile(dir_ + "/peer.log");
  return text ? *text : "";
}

}  // namespace kelvo::fakes
