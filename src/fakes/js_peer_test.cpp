// The launcher of the JavaScript test peers, on small scripts of its own:
// only Node is needed, not the installed packages.
#include "fakes/js_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "net/testkit.h"
#include "proc/proc.h"
#include "testsupport/tools.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "js-peer-test.XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits at most kArrivalDeadline for process `pid` (not necessarily our
// child) to end; true when it has, or is only a zombie.
bool Ended(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int timeout_ms = static_cast<int>(
      std::chrono::milliseconds(testsupport::kArrivalDeadline).count());
  bool ended = poll(&p, 1, timeout_ms) == 1;
  close(fd);
  return ended;
}

class JSPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!proc::LookPath("node")) KELVO_MISSING_TOOL("node is not installed");
  }
  void Script(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::WriteFile(dir_.File(name), text, 0600));
  }
  TempDir dir_;
};

TEST_F(JSPeerTest, StartsServesAndEndsItsWholeGroup) {
  // A peer with a child of its own (as a provider with workers might
  // have): both must be gone once the peer is.
  Script("serve.mjs", R"(
import http from 'node:http';
import { spawn } from 'node:child_process';
const helper = spawn('sleep', ['300'], { stdio: 'ignore' });
console.error('a warning first, on the other stream');
const server = http.createServer((req, res) => res.end(`pid ${helper.pid} ${process.env.PEER_WORD}`));
server.listen(0, '127.0.0.1', () => {
  console.log('starting up');
  console.log(`http://127.0.0.1:${server.address().port}`);
});
)");
  pid_t peer_pid = 0;
  pid_t helper_pid = 0;
  {
    auto peer = JSPeer::Start(dir_.path(), "serve.mjs", {"PEER_WORD=hello"});
    ASSERT_TRUE(peer) << peer.error().text();
    peer_pid = (*peer)->pid();
    EXPECT_TRUE((*peer)->URL().starts_with("http://127.0.0.1:"))
        << (*peer)->URL();
    EXPECT_EQ("http://" + (*peer)->Address(), (*peer)->URL());
    auto r = net::testkit::Do((*peer)->Address(), "GET", "/");
    ASSERT_TRUE(r) << r.error().text();
    std::string body = r->body;
    ASSERT_TRUE(body.starts_with("pid ")) << body;
    EXPECT_TRUE(body.ends_with(" hello")) << body;
    helper_pid = std::stoi(body.substr(4));
    EXPECT_EQ(kill(helper_pid, 0), 0) << "the helper runs";
    EXPECT_NE((*peer)->Log().find("a warning first"), std::string::npos);
  }
  EXPECT_NE(kill(peer_pid, 0), 0) << "the peer was reaped";
  // The helper was signalled with its group; it is not our child, so its
  // end is watched, not reaped.
  EXPECT_TRUE(Ended(helper_pid)) << "helper " << helper_pid << " still runs";
}

TEST_F(JSPeerTest, APeerThatDoesNotStartIsAnErrorWithItsOutput) {
  Script("crash.mjs", "console.error('cannot bind: nope'); process.exit(3);\n");
  Script("silent.mjs", "setInterval(() => {}, 1000);\n");
  Script("broken.mjs", "import nothing from 'no-such-package';\n");
  struct Case {
    std::string script;
    base::Duration startup;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"crash.mjs", testsupport::kArrivalDeadline, "exit 3"},
           {"crash.mjs", testsupport::kArrivalDeadline, "cannot bind: nope"},
           {"broken.mjs", testsupport::kArrivalDeadline, "no-such-package"},
           {"missing.mjs", testsupport::kArrivalDeadline, "missing.mjs"},
           {"silent.mjs", 500ms, "printed no URL within"},
       }) {
    auto peer = JSPeer::Start(dir_.path(), c.script, {}, c.startup);
    ASSERT_FALSE(peer) << c.script;
    EXPECT_NE(peer.error().text().find(c.want), std::string::npos)
        << c.script << ": " << peer.error().text();
  }
}

TEST(JSPeersInstalledTest, LooksForNodeModules) {
  TempDir dir;
  EXPECT_FALSE(JSPeersInstalled(dir.path()));
  ASSERT_TRUE(base::MkdirAll(dir.File("node_modules"), 0700));
  EXPECT_TRUE(JSPeersInstalled(dir.path()));
}

}  // namespace
}  // namespace kelvo::fakes
