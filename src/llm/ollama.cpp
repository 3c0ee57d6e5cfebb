/*
 * Client of an Ollama server: it builds request bodies as ordered JSON, posts them through the
 * wire helpers, and decodes replies into small structs. Complete sends a prompt to /api/generate.
 * RunTools encodes the history and tools with EncodeChat, posts them to /api/chat, and decodes the
 * reply. It then reads the raw body a second time through RawArguments to get each call's
 * arguments text exactly as sent, because the decoded structs keep no arguments. Both calls share
 * AddOptions, so the limit handling is the same for both endpoints.
 */
#include "llm/ollama.h"

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "llm/wire.h"

namespace kelvo::llm {
namespace {

using base::Json;
using base::OrderedJson;

// Holds only the name. The arguments are taken from the raw body so that their spelling and key
// order survive.
struct OllamaFunction {
  std::string name;
};

base::Status FromJson(const Json& j, OllamaFunction* f) {
  return base::JsonReader(j, "OllamaFunction").Get("name", &f->name).status();
}

// Test replies leave out "id", and decoding still succeeds with an empty id.
struct OllamaToolCall {
  std::string id;
  OllamaFunction function;
};

base::Status FromJson(const Json& j, OllamaToolCall* c) {
  return base::JsonReader(j, "OllamaToolCall")
      .Get("id", &c->id)
      .Get("function", &c->function)
      .status();
}

struct OllamaMessage {
  std::string content;
  std::vector<OllamaToolCall> tool_calls;
};

base::Status FromJson(const Json& j, OllamaMessage* m) {
  return base::JsonReader(j, "OllamaMessage")
      .Get("content", &m->content)
      .Get("tool_calls", &m->tool_calls)
      .status();
}

// done_reason becomes the turn's stop_reason, and the two counts become its usage.
struct OllamaChatReply {
  OllamaMessage message;
  std::string done_reason;
  int64_t prompt_eval_count = 0;
  int64_t eval_count = 0;
};

base::Status FromJson(const Json& j, OllamaChatReply* r) {
  return base::JsonReader(j, "OllamaChatReply")
      .Get("message", &r->message)
      .Get("done_reason", &r->done_reason)
      .Get("prompt_eval_count", &r->prompt_eval_count)
      .Get("eval_count", &r->eval_count)
      .status();
}

struct OllamaGenerateReply {
  std::string response;
  int64_t prompt_eval_count = 0;
  int64_t eval_count = 0;
};

base::Status FromJson(const Json& j, OllamaGenerateReply* r) {
  return base::JsonReader(j, "OllamaGenerateReply")
      .Get("response", &r->response)
      .Get("prompt_eval_count", &r->prompt_eval_count)
      .Get("eval_count", &r->eval_count)
      .status();
}

// Adds "options" when the context size or the output limit is set.
void AddOptions(OrderedJson& body, int num_ctx, int max_tokens) {
  // A key is added only for a value above 0, with num_ctx before num_predict. For example, (8192,
  // 256) adds {"num_ctx":8192,"num_predict":256}, while (0, 0) or (-1, -1) adds no "options" key
  // at all.
  OrderedJson opts = OrderedJson::object();
  if (num_ctx > 0) opts["num_ctx"] = num_ctx;
  if (max_tokens > 0) opts["num_predict"] = max_tokens;
  if (!opts.empty()) body["options"] = std::move(opts);
}

// Encodes the history in order, one request message per Message, in three shapes: assistant with
// calls, tool result, and everything else.
base::Result<std::string> EncodeChat(const std::string& model, int num_ctx,
                                     int max_tokens,
                                     const std::vector<Message>& messages,
                                     const std::vector<ToolDef>& tools) {
  OrderedJson msgs = OrderedJson::array();
  for (const Message& m : messages) {
    // An assistant message without calls takes the plain branch and sends no "tool_calls" key.
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      OrderedJson calls = OrderedJson::array();
      for (const ToolCall& c : m.tool_calls) {
        // Blank or all-white-space arguments become {}. Any other text must be exactly one JSON
        // value, or the whole encoding fails before a request is made. For example, "{} {}" fails
        // with "invalid character '{' after top-level value".
        std::string_view raw = base::TrimSpace(c.arguments);
        auto args = wire::EmbedJson(raw.empty() ? std::string_view("{}") : raw);
        if (!args) return base::Unexpected(args.error());
        calls.push_back(OrderedJson{
            {"id", c.id},
            {"type", "function"},
            {"function",
             OrderedJson{{"name", c.name}, {"arguments", std::move(*args)}}}});
      }
      msgs.push_back(OrderedJson{{"role", "assistant"},
                                 {"content", m.content},
                                 {"tool_calls", std::move(calls)}});
    } else if (m.role == "tool") {
      // A tool result carries the id of the call it answers and the tool's name, next to its
      // content.
      msgs.push_back(OrderedJson{{"role", "tool"},
                                 {"tool_call_id", m.tool_call_id},
                                 {"name", m.name},
                                 {"content", m.content}});
    } else {
      // System, user and call-less assistant messages send their role string verbatim.
      msgs.push_back(OrderedJson{{"role", m.role}, {"content", m.content}});
    }
  }
  // "stream" false makes the server answer with one JSON object, which DecodeReply expects.
  OrderedJson body{{"model", model},
                   {"messages", std::move(msgs)},
                   {"stream", false},
                   {"think", false}};
  AddOptions(body, num_ctx, max_tokens);
  // "tools" and "tool_choice" are sent only when there are tools. A schema that is not valid JSON
  // fails the encoding.
  if (!tools.empty()) {
    OrderedJson defs = OrderedJson::array();
    for (const ToolDef& t : tools) {
      auto schema = wire::EmbedJson(t.parameters);
      if (!schema) return base::Unexpected(schema.error());
      defs.push_back(OrderedJson{
          {"type", "function"},
          {"function", OrderedJson{{"name", t.name},
                                   {"description", t.description},
                                   {"parameters", std::move(*schema)}}}});
    }
    body["tools"] = std::move(defs);
    body["tool_choice"] = "auto";
  }
  return base::DumpJson(body);
}

// The raw "function"."arguments" texts of the reply's calls, by index;
// "" where a call has none.
base::Result<std::vector<std::string_view>> RawArguments(std::string_view body,
                                                         size_t calls) {
  // `out` is sized to the decoded call count so that its indexes match. A missing "message" or
  // "tool_calls" leaves every entry empty, and RunTools turns an empty entry into "{}".
  std::vector<std::string_view> out(calls);
  auto message = base::RawJsonMember(body, "message");
  if (!message || !message->has_value()) return out;
  auto list = base::RawJsonMember(**message, "tool_calls");
  if (!list || !list->has_value()) return out;
  auto items = base::RawJsonElements(**list);
  if (!items) return base::Unexpected(items.error());
  // The loop stops at the shorter of the raw list and the decoded count.
  for (size_t i = 0; i < items->size() && i < calls; ++i) {
    auto fn = base::RawJsonMember((*items)[i], "function");
    if (!fn || !fn->has_value()) continue;
    auto args = base::RawJsonMember(**fn, "arguments");
    // The views point into `body`, so the body must outlive them; in RunTools, resp->body does.
    if (args && args->has_value()) out[i] = **args;
  }
  return out;
}

}  // namespace

OllamaProvider::OllamaProvider(std::string base_url, std::string model,
                               int max_tokens, int num_ctx,
                               const ClientOptions& opts)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      max_tokens_(max_tokens),
      num_ctx_(num_ctx),
      http_(wire::HttpOptions(opts, kDefaultTimeout)) {}

base::Result<Completion> OllamaProvider::Complete(const base::Context& ctx,
                                                  std::string_view prompt) {
  constexpr std::string_view kPrefix = "ollama";
  OrderedJson body{{"model", model_}, {"prompt", prompt}, {"stream", false}};
  AddOptions(body, num_ctx_, max_tokens_);
  // The URL is plain concatenation, so a base ending in "/" gives "//api/generate". No headers are
  // added, because the client has no key.
  auto resp = wire::PostJson(client_, ctx, base_url_ + "/api/generate", {},
                             base::DumpJson(body), http_, kPrefix);
  if (!resp) return base::Unexpected(resp.error());
  if (!wire::IsSuccess(resp->status)) {
    // The flag is false here and true in RunTools. Only RunTools passes true, which marks a status
    // of 500 or above as ErrServerUnavailable.
    return base::Unexpected(wire::StatusError(kPrefix, *resp, false));
  }
  // Failures from DecodeReply and from FromJson both end up as the one "decode response" error.
  auto decoded = wire::DecodeReply(*resp);
  OllamaGenerateReply reply;
  if (decoded) {
    if (auto st = FromJson(*decoded, &reply); !st)
      decoded = base::Unexpected(st.error());
  }
  if (!decoded)
    return base::Fail("%s: decode response: %w", kPrefix, decoded.error());
  return Completion{std::move(reply.response), reply.prompt_eval_count,
                    reply.eval_count};
}

base::Result<ToolTurn> OllamaProvider::RunTools(
    const base::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDef>& tools) {
  constexpr std::string_view kPrefix = "runtools";
  // Encoding happens before any request, so invalid history arguments or schemas fail as
  // "runtools: marshal request: ..." and nothing is sent.
  auto body = EncodeChat(model_, num_ctx_, max_tokens_, messages, tools);
  if (!body)
    return base::Fail("%s: marshal request: %w", kPrefix, body.error());
  auto resp = wire::PostJson(client_, ctx, base_url_ + "/api/chat", {}, *body,
                             http_, kPrefix);
  if (!resp) return base::Unexpected(resp.error());
  if (!wire::IsSuccess(resp->status)) {
    return base::Unexpected(wire::StatusError(kPrefix, *resp, true));
  }
  auto decoded = wire::DecodeReply(*resp);
  OllamaChatReply reply;
  if (decoded) {
    if (auto st = FromJson(*decoded, &reply); !st)
      decoded = base::Unexpected(st.error());
  }
  if (!decoded)
    return base::Fail("%s: decode response: %w", kPrefix, decoded.error());
  // The second pass over the raw body supplies the arguments text that OllamaToolCall does not
  // keep.
  auto raw = RawArguments(resp->body, reply.message.tool_calls.size());
  if (!raw) return base::Fail("%s: decode response: %w", kPrefix, raw.error());

  ToolTurn turn;
  // The role is always "assistant", whatever role the server's message gives; a test reply with
  // role "tool" still yields "assistant".
  turn.message.role = "assistant";
  turn.message.content = reply.message.content;
  for (size_t i = 0; i < reply.message.tool_calls.size(); ++i) {
    const OllamaToolCall& c = reply.message.tool_calls[i];
    // CompactJson removes white space without reordering or respelling. For example, { "path" :
    // "a.go", "n": 1.50 } becomes {"path":"a.go","n":1.50}, a bare "quoted" stays a JSON string,
    // and missing arguments become "{}".
    std::string_view text = base::TrimSpace((*raw)[i]);
    auto args = base::CompactJson(text.empty() ? std::string_view("{}") : text);
    if (!args)
      return base::Fail("%s: re-marshal arguments: %w", kPrefix, args.error());
    turn.message.tool_calls.push_back(
        ToolCall{c.id, c.function.name, std::move(*args)});
  }
  turn.usage = {reply.prompt_eval_count, reply.eval_count};
  // done_reason is copied verbatim, so a reply that asks for tools can still report "stop".
  turn.stop_reason = reply.done_reason;
  return turn;
}

base::Result<std::shared_ptr<OllamaProvider>> NewOllama(
    std::string base_url, std::string model, int max_tokens, int num_ctx,
    const ClientOptions& opts) {
  // Only emptiness is checked; the limits are stored as given.
  if (base_url.empty() || model.empty()) {
    return base::Fail("ollama: baseURL and model are required");
  }
  return std::make_shared<OllamaProvider>(std::move(base_url), std::move(model),
                                          max_tokens, num_ctx, opts);
}

}  // namespace kelvo::llm
