/*
 * Serves the chat-completions path of a fake OpenAI-compatible server. The handler set up in the
 * constructor first lets the path controls act, then checks the method, reads the body and runs
 * the Refusal checks. It then answers from the AnswerWith callback when one is set, or else from
 * the next scripted turn. The script, answer slot and controls are shared pointers copied into the
 * handler, together with a counter that numbers the replies. Render builds the wire JSON by hand
 * around DumpJson pieces; a turn with raw_body skips it.
 */
#include "fakes/fake_openai.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvo::fakes {
namespace {

using base::Json;

// The error object always carries param and code as null.
void WriteOpenAIError(net::ResponseWriter& w, int status, std::string_view type,
                      std::string_view message) {
  Json err{{"error",
            {{"message", message},
             {"type", type},
             {"param", nullptr},
             {"code", nullptr}}}};
  net::WriteJSONBody(w, status, base::DumpJson(err));
}

// The refusal for a request the server would not take, or "" when it is
// acceptable. Sets *status.
std::string Refusal(net::ServerRequest& r, const std::string& body,
                    const std::string& key, int* status) {
  *status = 400;
  // The checks run in order and the first failure wins. The prefix test also accepts a type with
  // parameters, such as "application/json; charset=utf-8".
  if (!base::HasPrefix(r.Header("Content-Type"), "application/json")) {
    return "Content-Type must be application/json";
  }
  // An empty key skips authentication. A missing header stays 400, and only a wrong key turns the
  // status to 401.
  if (!key.empty()) {
    if (!r.headers().Has("Authorization"))
      return "missing bearer authentication";
    if (r.Header("Authorization") != "Bearer " + key) {
      *status = 401;
      return "incorrect API key provided";
    }
  }
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return "request body must be a JSON object";
  const Json* model = base::FindKey(*j, "model");
  // An empty model string is refused just like a missing one.
  if (model == nullptr || !model->is_string() ||
      model->get<std::string>().empty()) {
    return "you must provide a model parameter";
  }
  const Json* messages = base::FindKey(*j, "messages");
  if (messages == nullptr || !messages->is_array())
    return "messages: a list is required";
  return "";
}

// Content is null only for a turn that has calls but no text; otherwise it is the text, even when
// that is "". Arguments go out as a JSON string. For example, serial 3 with tokens 10 in and 4 out
// gives id "chatcmpl-3" and total_tokens 14.
std::string Render(const ScriptedTurn& t, const std::string& model,
                   int serial) {
  std::string message = "{\"role\":\"assistant\",\"content\":";
  message += t.text.empty() && !t.calls.empty() ? "null"
                                                : base::DumpJson(Json(t.text));
  if (!t.calls.empty()) {
    Json calls = Json::array();
    for (const ScriptedCall& c : t.calls) {
      calls.push_back(
          {{"id", c.id},
           {"type", "function"},
           {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message += ",\"tool_calls\":" + base::DumpJson(calls);
  }
  message += "}";
  std::string reason = t.stop_reason;
  if (reason.empty()) reason = t.calls.empty() ? "stop" : "tool_calls";
  // created is always 0, and the choices array always holds one entry at index 0.
  return base::Sprintf(
      "{\"id\":\"chatcmpl-%d\",\"object\":\"chat.completion\",\"created\":0,"
      "\"model\":%s,"
      "\"choices\":[{\"index\":0,\"message\":%s,\"finish_reason\":%s}],"
      "\"usage\":{\"prompt_tokens\":%d,\"completion_tokens\":%d,\"total_"
      "tokens\":%d}}",
      serial, base::DumpJson(Json(model)), message,
      base::DumpJson(Json(reason)), t.tokens_in, t.tokens_out,
      t.tokens_in + t.tokens_out);
}

// The text of the request's last message; "" when it has none.
std::string LastMessageText(const Json& request) {
  const Json* messages = base::FindKey(request, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty()) {
    return "";
  }
  const Json& last = messages->back();
  // A message that is not an object yields "".
  if (!last.is_object()) return "";
  std::string text;
  (void)base::GetString(last, "content", &text);
  return text;
}

}  // namespace

// Make copies the callback under the lock and calls it outside the lock. A slow answer therefore
// holds up neither AnswerWith nor other requests, and replacing the callback during a call does
// not touch the copy in use.
struct FakeOpenAI::AnswerSlot {
  std::mutex mu;
  Answer answer;

  std::optional<ScriptedTurn> Make(std::string_view model,
                                   std::string_view prompt) {
    Answer fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      fn = answer;
    }
    if (!fn) return std::nullopt;
    return fn(model, prompt);
  }
};

FakeOpenAI::FakeOpenAI(std::string api_key)
    : script_(std::make_shared<TurnScript>()),
      answer_(std::make_shared<AnswerSlot>()),
      controls_(std::make_shared<PathControls>()) {
  auto script = script_;
  auto answer = answer_;
  auto controls = controls_;
  // The counter starts at 0 and is incremented before use, so the first rendered reply is
  // chatcmpl-1.
  auto serial = std::make_shared<std::atomic<int>>(0);
  server_.OnHandler(
      kPath, [script, answer, controls, serial, key = std::move(api_key)](
                 net::ResponseWriter& w, net::ServerRequest& r) {
        // Apply returns true when it has already answered, or when the client is gone.
        if (controls->Apply(kPath, w, r)) return;
        if (r.method() != "POST") {
          return WriteOpenAIError(w, 405, "invalid_request_error",
                                  "method not allowed");
        }
        auto body = r.ReadBody();
        if (!body)
          return WriteOpenAIError(w, 400, "invalid_request_error",
                                  "unreadable body");
        int status = 400;
        // Refusal sets status, to 401 only for a wrong key.
        if (std::string why = Refusal(r, *body, key, &status); !why.empty()) {
          return WriteOpenAIError(w, status, "invalid_request_error", why);
        }
        std::string model, prompt;
        // Refusal has already parsed this body as an object, so the second parse reads model and
        // prompt from the same JSON.
        if (auto j = base::ParseJson(*body)) {
          (void)base::GetString(*j, "model", &model);
          prompt = LastMessageText(*j);
        }
        std::optional<ScriptedTurn> made = answer->Make(model, prompt);
        // The script advances only when no callback answered, so AnswerWith leaves the script's
        // position untouched.
        ScriptedTurn t = made ? std::move(*made) : script->Next();
        // raw_body goes out as it is, and no serial is used for it.
        if (!t.raw_body.empty()) return net::WriteJSONBody(w, 200, t.raw_body);
        net::WriteJSONBody(w, 200, Render(t, model, ++*serial));
      });
}

FakeOpenAI::~FakeOpenAI() {
  // Shutdown wakes handlers parked by a hold before the server is stopped.
  controls_->Shutdown();
  server_.Stop();
}

// kPath already starts with /v1, so the base URL ends there.
std::string FakeOpenAI::URL() const { return server_.URL() + "/v1"; }

void FakeOpenAI::Script(std::vector<ScriptedTurn> turns) {
  script_->Set(std::move(turns));
}

void FakeOpenAI::AnswerWith(Answer answer) {
  std::lock_guard<std::mutex> lock(answer_->mu);
  answer_->answer = std::move(answer);
}

std::vector<net::testkit::RecordedRequest> FakeOpenAI::Requests() const {
  return server_.Requests();
}

}  // namespace kelvo::fakes
