// Scripted model replies shared by the fake model servers, and the per-path
// switches (failure, delay, hold) every fake offers its tests.
//
// Thread-safe.
#ifndef KELVO_FAKES_SCRIPTED_TURN_H_
#define KELVO_FAKES_SCRIPTED_TURN_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/response.h"
#include "net/server_request.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {

struct ScriptedCall {
  std::string id{};
  std::string name{};
  // Raw JSON text, put into the reply as written (as a JSON value, or as
  // a string where the wire form wants one).
  std::string arguments = "{}";
};

// One reply of a model server, rendered by each fake in its wire form.
struct ScriptedTurn {
  std::string text{};
  std::vector<ScriptedCall> calls{};
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  // The stop (or finish, or done) reason; empty gives the wire's usual one
  // for the turn (a tool-call reason when there are calls).
  std::string stop_reason{};
  // When set, sent as the whole reply body instead, as it stands.
  std::string raw_body{};
};

// Replies taken in turn; the last one repeats. Starts with one turn whose
// text is "ok".
class TurnScript {
 public:
  void Set(std::vector<ScriptedTurn> turns);
  ScriptedTurn Next();

 private:
  std::mutex mu_;
  std::vector<ScriptedTurn> turns_{ScriptedTurn{.text = "ok"}};
  size_t next_ = 0;
};

// Switches per request path ("/api/chat"). A failure answers in place of
// the fake; a delay waits before answering; a hold keeps requests waiting
// until the test releases them. Waits end early when the client goes away
// or the fake stops.
class PathControls {
 public:
  PathControls() = default;
  PathControls(const PathControls&) = delete;
  PathControls& operator=(const PathControls&) = delete;

  // Answers `status` with `body` (JSON when it starts with "{", else plain
  // text) for the next `times` requests, or until cleared when negative.
  void Fail(std::string_view path, int status, std::string body = "",
            int times = -1);
  void ClearFailure(std::string_view path);
  void Delay(std::string_view path, base::Duration delay);
  // Later requests to `path` wait until Release.
  void Hold(std::string_view path);
  // Lets every waiting request go and ends the hold.
  void Release(std::string_view path);
  // Blocks until `n` requests wait on `path`; false when `timeout` passed.
  bool WaitHeld(std::string_view path, size_t n,
                base::Duration timeout = testsupport::kArrivalDeadline);
  // Releases every hold for good (the fake is stopping).
  void Shutdown();

  // Runs the switches for one request. True when the request is answered
  // (a failure) or its client went away; the fake then does nothing more.
  bool Apply(std::string_view path, net::ResponseWriter& w,
             net::ServerRequest& r);

 private:
  struct Failure {
    int status = 0;
    std::string body;
    int times = -1;
  };
  struct Path {
    std::optional<Failure> failure;
    base::Duration delay{};
    bool held = false;
    uint64_t generation = 0;  // bumped by Release
    size_t waiting = 0;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Path, std::less<>> paths_;
  bool shut_ = false;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_SCRIPTED_TURN_H_
