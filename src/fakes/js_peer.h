// A long-running test peer written in JavaScript (tests/js), run by Node:
// an identity provider a sign-in test talks to while it runs.
//
//   if (!fakes::JSPeersInstalled(KELVO_JS_DIR)) KELVO_MISSING_TOOL(...);
//   auto peer = fakes::JSPeer::Start(KELVO_JS_DIR, "oidc_peer.mjs",
//                                    {"OIDC_CLIENT_SECRET=s3cret", ...});
//   ASSERT_TRUE(peer) << peer.error().text();   // never a skip
//   ... (*peer)->URL() ...
//
// The script listens on 127.0.0.1 at a port of its choosing and prints its
// URL ("http://127.0.0.1:<port>", nothing else on the line) on standard
// output. The peer runs in a session of its own with both output streams
// in a log file; destroying it ends its process group: SIGTERM, then
// SIGKILL when it is still there after 5 s.
//
// Thread-safe: a JSPeer belongs to one test thread.
#ifndef KELVO_FAKES_JS_PEER_H_
#define KELVO_FAKES_JS_PEER_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "proc/child.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {

// Whether the packages of `js_dir` (its node_modules) are installed:
// scripts/install-deps installs them.
bool JSPeersInstalled(const std::string& js_dir);

class JSPeer {
 public:
  // Runs `node <js_dir>/<script>` in `js_dir` with PATH and HOME of this
  // process plus `env` ("NAME=value"), and waits at most `startup` for the
  // URL line. A script that ends first, or prints no URL in time, is an
  // error holding its output.
  static base::Result<std::unique_ptr<JSPeer>> Start(
      const std::string& js_dir, const std::string& script,
      const std::vector<std::string>& env,
      base::Duration startup = testsupport::kArrivalDeadline);

  ~JSPeer();
  JSPeer(const JSPeer&) = delete;
  JSPeer& operator=(const JSPeer&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  const std::string& URL() const { return url_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  // Everything the script has written so far.
  std::string Log() const;
  pid_t pid() const { return child_.pid(); }

 private:
  JSPeer(proc::Child child, std::string dir)
      : child_(std::move(child)), dir_(std::move(dir)) {}

  proc::Child child_;
  std::string dir_;  // holds the log; removed with the peer
  std::string url_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_JS_PEER_H_
