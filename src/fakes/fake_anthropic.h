// A stand-in for the Anthropic messages service on 127.0.0.1: POST
// /v1/messages answered with scripted turns in the service's wire form.
//
//   fakes::FakeAnthropic claude("sk-test");
//   claude.Script({{.text = "Hel"}, {.calls = {{"tu_1", "run",
//   R"({"command":"ls"})"}}}}); auto p = llm::New("anthropic", claude.URL(),
//   "claude-x", "sk-test", 0, 0);
//
// A request is refused with 400 and an error object when its method is not
// POST (405), its Content-Type is not JSON, it lacks "anthropic-version",
// it lacks "x-api-key" while the fake has a key (a wrong key is 401), or
// its body lacks "model", a positive "max_tokens" or a "messages" list.
// Any other path is 404. A turn's text becomes one text block, each call a
// tool_use block whose "input" is the call's arguments as written; the stop
// reason defaults to "tool_use" with calls and "end_turn" without.
//
// Thread-safe.
#ifndef KELVO_FAKES_FAKE_ANTHROPIC_H_
#define KELVO_FAKES_FAKE_ANTHROPIC_H_

#include <memory>
#include <string>
#include <vector>

#include "fakes/scripted_turn.h"
#include "net/testkit.h"

namespace kelvo::fakes {

class FakeAnthropic {
 public:
  // An empty key accepts requests with or without one.
  explicit FakeAnthropic(std::string api_key = "");
  ~FakeAnthropic();
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;

  // The base URL a client is configured with: "http://127.0.0.1:<port>/v1".
  std::string URL() const;
  // Replies in turn; the last repeats. Default: the text "ok".
  void Script(std::vector<ScriptedTurn> turns);
  PathControls& controls() { return *controls_; }
  std::vector<net::testkit::RecordedRequest> Requests() const;

  static constexpr std::string_view kPath = "/v1/messages";

 private:
  std::shared_ptr<TurnScript> script_;
  std::shared_ptr<PathControls> controls_;
  net::testkit::FakeServer server_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_FAKE_ANTHROPIC_H_
