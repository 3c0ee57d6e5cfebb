/*
 * Turns a provider-neutral message history into an Anthropic messages request, posts it, and turns
 * the reply back into a ToolTurn. RunTools is the single path: EncodeRequest builds the body and
 * reports whether system blocks were sent, SetHeaders chooses headers from that, and
 * wire::PostJson sends it. The reply must have a 2xx status and is then decoded twice, once into
 * the typed AnthropicReply and once by RawInputs, which keeps each tool input's original text.
 * Complete is RunTools with one user message and no tools, and the provider's settings are fixed
 * at construction.
 */
#include "llm/anthropic.h"

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "llm/wire.h"

namespace kelvo::llm {
namespace {

using base::Json;
using base::OrderedJson;

// Starts every error text built in this file and is handed to the wire helpers for theirs.
constexpr std::string_view kPrefix = "anthropic";

struct AnthropicBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
};

// Only these four members are read; the input of a tool_use block is taken from the raw body by
// RawInputs instead.
base::Status FromJson(const Json& j, AnthropicBlock* b) {
  return base::JsonReader(j, "AnthropicBlock")
      .Get("type", &b->type)
      .Get("text", &b->text)
      .Get("id", &b->id)
      .Get("name", &b->name)
      .status();
}

struct AnthropicUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// Other usage members such as cache counters are not read; a reply without usage leaves both
// counts at zero, as the reply tests expect.
base::Status FromJson(const Json& j, AnthropicUsage* u) {
  return base::JsonReader(j, "AnthropicUsage")
      .Get("input_tokens", &u->input_tokens)
      .Get("output_tokens", &u->output_tokens)
      .status();
}

struct AnthropicReply {
  std::vector<AnthropicBlock> content;
  std::string stop_reason;
  AnthropicUsage usage;
};

base::Status FromJson(const Json& j, AnthropicReply* r) {
  return base::JsonReader(j, "AnthropicReply")
      .Get("content", &r->content)
      .Get("stop_reason", &r->stop_reason)
      .Get("usage", &r->usage)
      .status();
}

// A raw JSON text as a request value; blank gives `blank`.
base::Result<OrderedJson> Embed(std::string_view raw,
                                const OrderedJson& blank) {
  // Blank or whitespace-only text gives the default, so empty tool arguments become {} and an
  // empty schema becomes {"type":"object"}. Any other text must be valid JSON, or the request
  // fails before anything is sent.
  if (base::TrimSpace(raw).empty()) return blank;
  return wire::EmbedJson(raw);
}

base::Result<std::string> EncodeRequest(const std::string& model,
                                        int max_tokens,
                                        const std::vector<Message>& messages,
                                        const std::vector<ToolDef>& tools,
                                        bool* has_system) {
  // System messages are collected wherever they sit in the history and go to the top-level system
  // array, never into messages.
  OrderedJson system = OrderedJson::array();
  OrderedJson msgs = OrderedJson::array();
  for (const Message& m : messages) {
    if (m.role == "system") {
      system.push_back(OrderedJson{{"type", "text"}, {"text", m.content}});
      continue;
    }
    // An assistant turn with calls becomes a block list: a text block only when there is text,
    // then one tool_use block per call, in call order.
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      OrderedJson content = OrderedJson::array();
      if (!m.content.empty())
        content.push_back(OrderedJson{{"type", "text"}, {"text", m.content}});
      for (const ToolCall& call : m.tool_calls) {
        auto input = Embed(call.arguments, OrderedJson::object());
        if (!input) return base::Unexpected(input.error());
        content.push_back(OrderedJson{{"type", "tool_use"},
                                      {"id", call.id},
                                      {"name", call.name},
                                      {"input", *input}});
      }
      msgs.push_back(
          OrderedJson{{"role", "assistant"}, {"content", std::move(content)}});
      continue;
    }
    // Each tool result becomes its own user message holding one tool_result block; consecutive
    // results are not merged.
    if (m.role == "tool") {
      OrderedJson result{{"type", "tool_result"},
                         {"tool_use_id", m.tool_call_id},
                         {"content", m.content}};
      msgs.push_back(OrderedJson{{"role", "user"},
                                 {"content", OrderedJson::array({result})}});
      continue;
    }
    // Any other role, assistant without calls included, passes through with plain string content.
    msgs.push_back(OrderedJson{{"role", m.role}, {"content", m.content}});
  }
  // The OrderedJson keeps insertion order, so keys go out as model, max_tokens, messages, then
  // system, tools and tool_choice when present.
  OrderedJson body{{"model", model},
                   {"max_tokens", max_tokens},
                   {"messages", std::move(msgs)}};
  *has_system = !system.empty();
  // Only the last system block is marked for caching, and has_system is also what makes SetHeaders
  // add the caching header.
  if (*has_system) {
    system.back()["cache_control"] = OrderedJson{{"type", "ephemeral"}};
    body["system"] = std::move(system);
  }
  // With no tools, neither tools nor tool_choice is sent.
  if (!tools.empty()) {
    OrderedJson defs = OrderedJson::array();
    for (const ToolDef& t : tools) {
      auto schema = Embed(t.parameters, OrderedJson{{"type", "object"}});
      if (!schema) return base::Unexpected(schema.error());
      defs.push_back(OrderedJson{{"name", t.name},
                                 {"description", t.description},
                                 {"input_schema", *schema}});
    }
    body["tools"] = std::move(defs);
    body["tool_choice"] = OrderedJson{{"type", "auto"}};
  }
  return base::DumpJson(body);
}

// The raw "input" texts of the reply's content blocks, by block index.
base::Result<std::vector<std::string>> RawInputs(std::string_view body,
                                                 size_t blocks) {
  // Sized to the typed block count, so index i lines up with reply.content[i]; a block without
  // input keeps an empty string.
  std::vector<std::string> inputs(blocks);
  auto content = base::RawJsonMember(body, "content");
  if (!content) return base::Unexpected(content.error());
  // A reply with no content member yields all-empty inputs rather than an error.
  if (!content->has_value()) return inputs;
  auto items = base::RawJsonElements(**content);
  if (!items) return base::Unexpected(items.error());
  // Bounded by both counts, so extra raw elements are ignored and missing ones leave empty
  // strings.
  for (size_t i = 0; i < items->size() && i < blocks; ++i) {
    auto input = base::RawJsonMember((*items)[i], "input");
    if (!input) return base::Unexpected(input.error());
    // The input is kept as written, only trimmed at its ends, so key order and numbers such as
    // 1.50 reach the tool call unchanged.
    if (input->has_value()) inputs[i] = std::string(base::TrimSpace(**input));
  }
  return inputs;
}

}  // namespace

// A max_tokens of 0 or less falls back to kDefaultMaxTokens, 8192.
AnthropicProvider::AnthropicProvider(std::string base_url, std::string model,
                                     std::string api_key, int max_tokens,
                                     const ClientOptions& opts)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      max_tokens_(max_tokens > 0 ? max_tokens : kDefaultMaxTokens),
      http_(wire::HttpOptions(opts, kDefaultTimeout)) {}

net::Headers AnthropicProvider::SetHeaders(bool has_system) const {
  net::Headers h{{"anthropic-version", "2023-06-01"}};
  // With no key there is no x-api-key header at all, not an empty one.
  if (!api_key_.empty()) h.push_back({"x-api-key", api_key_});
  if (has_system) h.push_back({"anthropic-beta", "prompt-caching-2024-07-31"});
  return h;
}

base::Result<ToolTurn> AnthropicProvider::RunTools(
    const base::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDef>& tools) {
  bool has_system = false;
  auto body = EncodeRequest(model_, max_tokens_, messages, tools, &has_system);
  // Encoding fails only on invalid arguments or schema text, and then no request is made.
  if (!body)
    return base::Fail("%s: marshal request: %w", kPrefix, body.error());
  auto resp = wire::PostJson(client_, ctx, base_url_ + "/messages",
                             SetHeaders(has_system), *body, http_, kPrefix);
  if (!resp) return base::Unexpected(resp.error());
  if (!wire::IsSuccess(resp->status)) {
    // With false passed here, Anthropic status errors do not carry ErrServerUnavailable even for
    // 5xx, which the failure tests check.
    return base::Unexpected(wire::StatusError(kPrefix, *resp, false));
  }
  auto decoded = wire::DecodeReply(*resp);
  AnthropicReply reply;
  // A parse failure and a typing failure both end in the same "decode response" text.
  if (decoded) {
    if (auto st = FromJson(*decoded, &reply); !st)
      decoded = base::Unexpected(st.error());
  }
  if (!decoded)
    return base::Fail("%s: decode response: %w", kPrefix, decoded.error());
  auto inputs = RawInputs(resp->body, reply.content.size());
  if (!inputs)
    return base::Fail("%s: decode response: %w", kPrefix, inputs.error());

  ToolTurn turn;
  turn.message.role = "assistant";
  // Text blocks are joined in order ("Hel" and "lo" give "Hello"); tool_use blocks become calls
  // with their raw input, or {} when it is absent; other types, such as thinking, are dropped.
  for (size_t i = 0; i < reply.content.size(); ++i) {
    const AnthropicBlock& b = reply.content[i];
    if (b.type == "text") {
      turn.message.content += b.text;
    } else if (b.type == "tool_use") {
      std::string args = (*inputs)[i].empty() ? "{}" : (*inputs)[i];
      turn.message.tool_calls.push_back(
          ToolCall{b.id, b.name, std::move(args)});
    }
  }
  turn.usage = {reply.usage.input_tokens, reply.usage.output_tokens};
  // The tool_use stop reason is renamed to the provider-neutral tool_calls; every other reason,
  // such as max_tokens or end_turn, is kept.
  turn.stop_reason =
      reply.stop_reason == "tool_use" ? "tool_calls" : reply.stop_reason;
  return turn;
}

base::Result<Completion> AnthropicProvider::Complete(const base::Context& ctx,
                                                     std::string_view prompt) {
  Message user;
  user.role = "user";
  user.content = std::string(prompt);
  // No tools and one user message mean no system array, no caching header and no tools in the
  // request.
  auto turn = RunTools(ctx, {user}, {});
  if (!turn) return base::Unexpected(turn.error());
  return Completion{std::move(turn->message.content), turn->usage.tokens_in,
                    turn->usage.tokens_out};
}

base::Result<std::shared_ptr<AnthropicProvider>> NewAnthropic(
    std::string base_url, std::string model, std::string api_key,
    int max_tokens, const ClientOptions& opts) {
  if (model.empty()) return base::Fail("anthropic: model is required");
  // An empty base URL falls back to AnthropicBaseURL().
  if (base_url.empty()) base_url = std::string(AnthropicBaseURL());
  return std::make_shared<AnthropicProvider>(
      std::move(base_url), std::move(model), std::move(api_key), max_tokens,
      opts);
}

}  // namespace kelvo::llm
