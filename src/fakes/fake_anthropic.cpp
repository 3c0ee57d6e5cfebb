/*
 * Fakes the messages endpoint on a FakeServer. Each request first goes through the shared
 * PathControls, then is checked by AnthropicRefusal, and only an accepted request takes the next
 * ScriptedTurn from the shared TurnScript, which AnthropicRender turns into a message object. The
 * script, the controls and a message counter are held by shared_ptr and captured by the handler
 * lambda, so the handler reaches them through its own copies. The destructor shuts the controls
 * down before it stops the server.
 */
#include "fakes/fake_anthropic.h"

#include <atomic>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvo::fakes {
namespace {

using base::Json;

// Gives every refusal the service's error envelope:
// {"type":"error","error":{"type":...,"message":...}}.
void WriteAnthropicError(net::ResponseWriter& w, int status,
                         std::string_view type, std::string_view message) {
  Json err{{"type", "error"},
           {"error", {{"type", type}, {"message", message}}}};
  net::WriteJSONBody(w, status, base::DumpJson(err));
}

// The refusal for a request the service would not take, or "" when it is
// acceptable. Sets *status.
std::string AnthropicRefusal(net::ServerRequest& r, const std::string& body,
                             const std::string& key, int* status) {
  *status = 400;
  // The checks run in a fixed order and the first failure wins. A request that both lacks
  // anthropic-version and has a wrong key gets 400, because the key is never looked at. The status
  // stays 400 for every refusal except the wrong key.
  if (!base::HasPrefix(r.Header("Content-Type"), "application/json")) {
    return "Content-Type must be application/json";
  }
  if (r.Header("anthropic-version").empty())
    return "anthropic-version: header is required";
  if (!key.empty()) {
    // An absent header and a wrong one are told apart: absent gives 400 with "header is required",
    // present but different gives 401.
    if (!r.headers().Has("x-api-key")) return "x-api-key: header is required";
    if (r.Header("x-api-key") != key) {
      *status = 401;
      return "invalid x-api-key";
    }
  }
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return "request body must be a JSON object";
  const Json* model = base::FindKey(*j, "model");
  if (model == nullptr || !model->is_string() ||
      model->get<std::string>().empty()) {
    return "model: field required";
  }
  const Json* max = base::FindKey(*j, "max_tokens");
  // A max_tokens of 0, of -5 or of 1.5 fails here, because the value must be a positive JSON
  // integer.
  if (max == nullptr || !max->is_number_integer() || max->get<int64_t>() <= 0) {
    return "max_tokens: field required";
  }
  const Json* messages = base::FindKey(*j, "messages");
  if (messages == nullptr || !messages->is_array())
    return "messages: field required";
  return "";
}

// A text block is written when the turn has text or has no calls at all, so an empty turn still
// yields one empty text block, while a turn with calls and no text yields only tool_use blocks.
// The flag `first` places the commas.
std::string AnthropicRender(const ScriptedTurn& t, const std::string& model,
                            int serial) {
  std::string content = "[";
  bool first = true;
  if (!t.text.empty() || t.calls.empty()) {
    content += base::DumpJson(Json{{"type", "text"}, {"text", t.text}});
    first = false;
  }
  for (const ScriptedCall& c : t.calls) {
    if (!first) content += ",";
    first = false;
    // The id and name are quoted through DumpJson, but the arguments are pasted in as written
    // (empty becomes {}), so the test chooses the exact "input" text; it is not parsed here.
    content += "{\"type\":\"tool_use\",\"id\":" + base::DumpJson(Json(c.id)) +
               ",\"name\":" + base::DumpJson(Json(c.name)) +
               ",\"input\":" + (c.arguments.empty() ? "{}" : c.arguments) + "}";
  }
  content += "]";
  std::string reason = t.stop_reason;
  // A stop_reason set on the turn wins; otherwise a turn with two calls gets "tool_use" and a
  // text-only turn gets "end_turn".
  if (reason.empty()) reason = t.calls.empty() ? "end_turn" : "tool_use";
  return base::Sprintf(
      "{\"id\":\"msg_%d\",\"type\":\"message\",\"role\":\"assistant\","
      "\"model\":%s,"
      "\"content\":%s,\"stop_reason\":%s,\"stop_sequence\":null,"
      "\"usage\":{\"input_tokens\":%d,\"output_tokens\":%d,"
      "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0}}",
      serial, base::DumpJson(Json(model)), content,
      base::DumpJson(Json(reason)), t.tokens_in, t.tokens_out);
}

}  // namespace

FakeAnthropic::FakeAnthropic(std::string api_key)
    : script_(std::make_shared<TurnScript>()),
      controls_(std::make_shared<PathControls>()) {
  auto script = script_;
  auto controls = controls_;
  // The counter is atomic because requests may be handled at the same time. It advances only for
  // rendered turns, so the first rendered reply is msg_1, and refusals and raw_body replies leave
  // it unchanged.
  auto serial = std::make_shared<std::atomic<int>>(0);
  server_.OnHandler(kPath, [script, controls, serial, key = std::move(api_key)](
                               net::ResponseWriter& w, net::ServerRequest& r) {
    // When Apply answers the request, nothing is read or validated and no turn is taken from the
    // script.
    if (controls->Apply(kPath, w, r)) return;
    if (r.method() != "POST") {
      return WriteAnthropicError(w, 405, "invalid_request_error",
                                 "method not allowed");
    }
    auto body = r.ReadBody();
    if (!body)
      return WriteAnthropicError(w, 400, "invalid_request_error",
                                 "unreadable body");
    int status = 400;
    if (std::string why = AnthropicRefusal(r, *body, key, &status);
        !why.empty()) {
      return WriteAnthropicError(
          w, status,
          status == 401 ? "authentication_error" : "invalid_request_error",
          why);
    }
    // The script advances only after validation passes, so a refused request never uses up a turn.
    ScriptedTurn t = script->Next();
    // A raw_body turn is sent unchanged with status 200, skipping rendering and the model echo.
    if (!t.raw_body.empty()) return net::WriteJSONBody(w, 200, t.raw_body);
    std::string model;
    // The body is parsed again to echo the request's model; validation has already required it to
    // be a non-empty string.
    if (auto j = base::ParseJson(*body))
      (void)base::GetString(*j, "model", &model);
    net::WriteJSONBody(w, 200, AnthropicRender(t, model, ++*serial));
  });
}

FakeAnthropic::~FakeAnthropic() {
  controls_->Shutdown();
  server_.Stop();
}

std::string FakeAnthropic::URL() const { return server_.URL() + "/v1"; }

void FakeAnthropic::Script(std::vector<ScriptedTurn> turns) {
  script_->Set(std::move(turns));
}

std::vector<net::testkit::RecordedRequest> FakeAnthropic::Requests() const {
  return server_.Requests();
}

}  // namespace kelvo::fakes
