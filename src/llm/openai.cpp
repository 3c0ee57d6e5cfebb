/*
 * Implements a client for servers that speak the OpenAI chat-completions interface. EncodeChat
 * turns a message history and tool definitions into the request JSON, and wire::PostJson sends it.
 * DecodeChat then reads the reply into the private Open* structs, and Complete or ChatWithTools
 * maps the first choice onto a Completion or a ToolTurn. When tools were offered but the reply has
 * no structured call, ParseContentToolCall recovers a call that the model wrote as JSON in its
 * reply text.
 */
#include "llm/openai.h"

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "llm/wire.h"

namespace kelvo::llm {
namespace {

using base::Json;
using base::OrderedJson;

// The function part of one tool call in a reply; arguments stays the string the server sent,
// unparsed and unchecked.
struct OpenAIFunction {
  std::string name;
  std::string arguments;
};

base::Status FromJson(const Json& j, OpenAIFunction* f) {
  return base::JsonReader(j, "OpenAIFunction")
      .Get("name", &f->name)
      .Get("arguments", &f->arguments)
      .status();
}

struct OpenAIToolCall {
  std::string id;
  OpenAIFunction function;
};

base::Status FromJson(const Json& j, OpenAIToolCall* c) {
  return base::JsonReader(j, "OpenAIToolCall")
      .Get("id", &c->id)
      .Get("function", &c->function)
      .status();
}

// content decodes to an empty string when the server sends null, as a reply test with only tool
// calls shows.
struct OpenAIMessage {
  std::string content;
  std::vector<OpenAIToolCall> tool_calls;
};

base::Status FromJson(const Json& j, OpenAIMessage* m) {
  return base::JsonReader(j, "OpenAIMessage")
      .Get("content", &m->content)
      .Get("tool_calls", &m->tool_calls)
      .status();
}

// Callers read only the first choice; any later choices are decoded and then ignored.
struct OpenAIChoice {
  OpenAIMessage message;
  std::string finish_reason;
};

base::Status FromJson(const Json& j, OpenAIChoice* c) {
  return base::JsonReader(j, "OpenAIChoice")
      .Get("message", &c->message)
      .Get("finish_reason", &c->finish_reason)
      .status();
}

// A usage object missing a count still decodes, as the test with empty choices shows, so the count
// stays 0.
struct OpenAIUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

base::Status FromJson(const Json& j, OpenAIUsage* u) {
  return base::JsonReader(j, "OpenAIUsage")
      .Get("prompt_tokens", &u->prompt_tokens)
      .Get("completion_tokens", &u->completion_tokens)
      .status();
}

struct OpenAIReply {
  std::vector<OpenAIChoice> choices;
  OpenAIUsage usage;
};

base::Status FromJson(const Json& j, OpenAIReply* r) {
  return base::JsonReader(j, "OpenAIReply")
      .Get("choices", &r->choices)
      .Get("usage", &r->usage)
      .status();
}

// OrderedJson keeps insertion order, so the body is written as model, messages, then tools and
// tool_choice. Assistant messages with calls always send content, even when empty, and send each
// call's arguments as a string. Tool results send tool_call_id and name. Every other message sends
// only role and content, so an assistant without calls falls through to the plain branch.
base::Result<std::string> EncodeChat(const std::string& model,
                                     const std::vector<Message>& messages,
                                     const std::vector<ToolDef>& tools) {
  OrderedJson msgs = OrderedJson::array();
  for (const Message& m : messages) {
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      OrderedJson calls = OrderedJson::array();
      for (const ToolCall& c : m.tool_calls) {
        calls.push_back(OrderedJson{
            {"id", c.id},
            {"type", "function"},
            {"function",
             OrderedJson{{"name", c.name}, {"arguments", c.arguments}}}});
      }
      msgs.push_back(OrderedJson{{"role", "assistant"},
                                 {"content", m.content},
                                 {"tool_calls", std::move(calls)}});
    } else if (m.role == "tool") {
      msgs.push_back(OrderedJson{{"role", "tool"},
                                 {"tool_call_id", m.tool_call_id},
                                 {"name", m.name},
                                 {"content", m.content}});
    } else {
      msgs.push_back(OrderedJson{{"role", m.role}, {"content", m.content}});
    }
  }
  OrderedJson body{{"model", model}, {"messages", std::move(msgs)}};
  if (!tools.empty()) {
    OrderedJson defs = OrderedJson::array();
    for (const ToolDef& t : tools) {
      // The schema text is embedded as a JSON value with its own key order. It is not sent as a
      // string.
      auto schema = wire::EmbedJson(t.parameters);
      // One bad schema aborts the whole body; ChatWithTools reports it as "marshal request" and
      // sends nothing.
      if (!schema) return base::Unexpected(schema.error());
      defs.push_back(OrderedJson{
          {"type", "function"},
          {"function", OrderedJson{{"name", t.name},
                                   {"description", t.description},
                                   {"parameters", std::move(*schema)}}}});
    }
    body["tools"] = std::move(defs);
    // tool_choice is set only alongside a non-empty tools list.
    body["tool_choice"] = "auto";
  }
  return base::DumpJson(body);
}

// The reply decoded, or the error for the step "decode response".
base::Result<OpenAIReply> DecodeChat(const net::Response& resp) {
  // DecodeReply already rejects a truncated body and any text after the single JSON value.
  auto decoded = wire::DecodeReply(resp);
  if (!decoded) return base::Unexpected(decoded.error());
  OpenAIReply reply;
  if (auto st = FromJson(*decoded, &reply); !st)
    return base::Unexpected(st.error());
  return reply;
}

}  // namespace

// The code fence is peeled in order: surrounding space, "```json" or else a bare "```", a closing
// "```", then space again. After "```json" is removed, the rest starts with a newline, so the
// second TrimPrefix does nothing.
std::optional<ToolCall> ParseContentToolCall(std::string_view text) {
  std::string_view rest = base::TrimSpace(text);
  rest = base::TrimPrefix(rest, "```json");
  rest = base::TrimPrefix(rest, "```");
  rest = base::TrimSuffix(rest, "```");
  rest = base::TrimSpace(rest);
  // Requiring "{" turns prose and arrays into nullopt before any parsing.
  if (!base::HasPrefix(rest, "{")) return std::nullopt;
  size_t consumed = 0;
  // consumed marks the end of the first JSON value, so text after it, such as trailing prose, does
  // not fail the parse.
  auto value = base::ParseJson(rest, &consumed);
  if (!value) return std::nullopt;
  std::string name;
  // A missing name, a non-string name, and an empty name all mean no call.
  if (auto st = base::GetString(*value, "name", &name); !st || name.empty()) {
    return std::nullopt;
  }
  // The raw member text is read from the consumed slice only, so the spacing and number spelling
  // stay as written. For example, "{ \"b\" : 2, \"a\" : 1.0 }" is kept exactly. The outer failure
  // means the slice could not be read; an empty inner optional means arguments is absent.
  auto raw = base::RawJsonMember(rest.substr(0, consumed), "arguments");
  if (!raw) return std::nullopt;
  std::string args;
  if (raw->has_value()) {
    std::string_view a = base::TrimSpace(**raw);
    // String-wrapped arguments are unwrapped once. If that decode fails, the quoted text is kept
    // as it was.
    if (base::HasPrefix(a, "\"")) {
      if (auto s = base::ParseJson(a); s && s->is_string()) {
        args = s->get<std::string>();
      } else {
        args = std::string(a);
      }
    } else {
      args = std::string(a);
    }
  }
  // For example, "arguments":"" unwraps to "", and blank or missing arguments become "{}".
  if (base::TrimSpace(args).empty()) args = "{}";
  // The id is fixed because one reply text yields at most one call.
  return ToolCall{"call_content_1", std::move(name), std::move(args)};
}

OpenAIProvider::OpenAIProvider(std::string base_url, std::string model,
                               std::string api_key, const ClientOptions& opts)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      http_(wire::HttpOptions(opts, kDefaultTimeout)) {}

net::Headers OpenAIProvider::AuthHeaders() const {
  // Without a key, no Authorization header is sent at all.
  if (api_key_.empty()) return {};
  return {{"Authorization", "Bearer " + api_key_}};
}

base::Result<Completion> OpenAIProvider::Complete(const base::Context& ctx,
                                                  std::string_view prompt) {
  constexpr std::string_view kPrefix = "openai";
  // Complete sends only the model and one user message, with no tools field.
  OrderedJson body{{"model", model_},
                   {"messages", OrderedJson::array({OrderedJson{
                                    {"role", "user"}, {"content", prompt}}})}};
  auto resp =
      wire::PostJson(client_, ctx, base_url_ + "/chat/completions",
                     AuthHeaders(), base::DumpJson(body), http_, kPrefix);
  if (!resp) return base::Unexpected(resp.error());
  if (!wire::IsSuccess(resp->status)) {
    // false: a 5xx here is not wrapped as ErrServerUnavailable, unlike RunTools.
    return base::Unexpected(wire::StatusError(kPrefix, *resp, false));
  }
  auto reply = DecodeChat(*resp);
  if (!reply)
    return base::Fail("%s: decode response: %w", kPrefix, reply.error());
  if (reply->choices.empty())
    return base::Fail("openai: no choices in response");
  // Only choice 0's text and the usage counts are returned.
  return Completion{reply->choices[0].message.content,
                    reply->usage.prompt_tokens, reply->usage.completion_tokens};
}

base::Result<ToolTurn> OpenAIProvider::RunTools(
    const base::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDef>& tools) {
  return ChatWithTools(ctx, messages, tools);
}

base::Result<ToolTurn> OpenAIProvider::ChatWithTools(
    const base::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDef>& tools) {
  // Every failure text from this path starts with "runtools".
  constexpr std::string_view kPrefix = "runtools";
  auto body = EncodeChat(model_, messages, tools);
  if (!body)
    return base::Fail("%s: marshal request: %w", kPrefix, body.error());
  auto resp = wire::PostJson(client_, ctx, base_url_ + "/chat/completions",
                             AuthHeaders(), *body, http_, kPrefix);
  if (!resp) return base::Unexpected(resp.error());
  if (!wire::IsSuccess(resp->status)) {
    // true: a status of 500 or above also wraps ErrServerUnavailable.
    return base::Unexpected(wire::StatusError(kPrefix, *resp, true));
  }
  auto reply = DecodeChat(*resp);
  if (!reply)
    return base::Fail("%s: decode response: %w", kPrefix, reply.error());
  if (reply->choices.empty())
    return base::Fail("runtools: no choices in response");

  const OpenAIChoice& choice = reply->choices[0];
  ToolTurn turn;
  turn.message.role = "assistant";
  turn.message.content = choice.message.content;
  for (const OpenAIToolCall& c : choice.message.tool_calls) {
    // Ids, names and arguments are copied exactly as the server sent them.
    turn.message.tool_calls.push_back(
        ToolCall{c.id, c.function.name, c.function.arguments});
  }
  turn.usage = {reply->usage.prompt_tokens, reply->usage.completion_tokens};
  turn.stop_reason = choice.finish_reason;
  // The text fallback runs only when the server returned no structured calls and tools were
  // offered. On a match, the text is replaced by the call and stop_reason is forced to
  // "tool_calls". Otherwise finish_reason, such as "length", passes through unchanged.
  if (turn.message.tool_calls.empty() && !tools.empty()) {
    if (auto call = ParseContentToolCall(turn.message.content)) {
      turn.message.tool_calls.push_back(std::move(*call));
      turn.message.content.clear();
      turn.stop_reason = "tool_calls";
    }
  }
  return turn;
}

base::Result<std::shared_ptr<OpenAIProvider>> NewOpenAICompatible(
    std::string base_url, std::string model, std::string api_key,
    const ClientOptions& opts) {
  // The check runs before any provider or client is built.
  if (base_url.empty() || model.empty()) {
    return base::Fail("openai-compatible: baseURL and model are required");
  }
  return std::make_shared<OpenAIProvider>(std::move(base_url), std::move(model),
                                          std::move(api_key), opts);
}

}  // namespace kelvo::llm
