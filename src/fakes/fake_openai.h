// A stand-in for an OpenAI-compatible chat-completions server on
// 127.0.0.1: POST /v1/chat/completions answered with scripted turns in the
// wire form of that interface.
//
//   fakes::FakeOpenAI server("sk-test");
//   server.Script({{.text = "hello", .tokens_in = 3, .tokens_out = 1}});
//   auto p = llm::New("openai-compatible", server.URL(), "gpt-x", "sk-test", 0,
//   0);
//
// A request is refused with 400 and an error object when its method is not
// POST (405), its Content-Type is not JSON, it lacks "Authorization:
// Bearer ..." while the fake has a key (a wrong key is 401), or its body
// lacks "model" or a "messages" list. Any other path is 404. A turn's calls
// carry their arguments as a JSON string; the content is null when a turn
// with calls has no text; the finish reason defaults to "tool_calls" with
// calls and "stop" without.
//
// AnswerWith replaces the script with a reply made from each request, for
// tests that check which answer ended up where:
//
//   server.AnswerWith([](std::string_view model, std::string_view prompt) {
//     return fakes::ScriptedTurn{.text = "re: " + std::string(prompt)};
//   });
//
// Thread-safe.
#ifndef KELVO_FAKES_FAKE_OPENAI_H_
#define KELVO_FAKES_FAKE_OPENAI_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/scripted_turn.h"
#include "net/testkit.h"

namespace kelvo::fakes {

class FakeOpenAI {
 public:
  // An empty key accepts requests with or without one.
  explicit FakeOpenAI(std::string api_key = "");
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  // The base URL a client is configured with: "http://127.0.0.1:<port>/v1".
  std::string URL() const;
  // Replies in turn; the last repeats. Default: the text "ok".
  void Script(std::vector<ScriptedTurn> turns);
  // The reply to an accepted request: made by `answer` from the request's
  // model and the text of its last message ("" when that is not text),
  // in place of the script. Called on the server's threads, possibly
  // several at once.
  using Answer = std::function<ScriptedTurn(std::string_view model,
                                            std::string_view prompt)>;
  void AnswerWith(Answer answer);
  PathControls& controls() { return *controls_; }
  std::vector<net::testkit::RecordedRequest> Requests() const;

  static constexpr std::string_view kPath = "/v1/chat/completions";

 private:
  struct AnswerSlot;
  std::shared_ptr<TurnScript> script_;
  std::shared_ptr<AnswerSlot> answer_;
  std::shared_ptr<PathControls> controls_;
  net::testkit::FakeServer server_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_FAKE_OPENAI_H_
