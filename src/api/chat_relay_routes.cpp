// The pool chat relay: a plain pair of routes for an interactive chat
// client. The caller names the model; the relay forwards the model and the
// messages to an Ollama endpoint serving it and copies the event stream
// back byte for byte. Nothing is booked.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/chat_gateway.h"
#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"

namespace kelvo::api {
namespace {

// The fields the relay keeps from a chat request; anything else in the body, such as temperature,
// is dropped.
struct ChatRequest {
  std::string model;
  base::Json messages =
      base::Json::array();  // objects (or null), passed on as they are
};

// Reads model and messages, then checks messages by hand. A null or absent value keeps the empty
// default array. Anything else must be an array whose elements are objects or null. The relay
// tests pin these error texts word for word.
base::Status FromJson(const base::Json& j, ChatRequest* req) {
  base::Json messages;
  base::JsonReader reader(j, "ChatRequest");
  reader.Get("model", &req->model).Get("messages", &messages);
  if (!reader.ok()) return reader.status();
  // Leaving the empty default here lets ChatStream refuse the request with the same missing-field
  // message as an empty array.
  if (messages.is_null()) return base::Ok();
  if (!messages.is_array()) {
    return base::Unexpected(
        base::Errorf("json: cannot unmarshal %s into Go struct field "
                     "ChatRequest.messages of type "
                     "[]map[string]interface {}",
                     base::JsonKind(messages)));
  }
  for (const base::Json& m : messages) {
    if (!m.is_object() && !m.is_null()) {
      return base::Unexpected(
          base::Errorf("json: cannot unmarshal %s into Go struct field "
                       "ChatRequest.messages of type "
                       "map[string]interface {}",
                       base::JsonKind(m)));
    }
  }
  // Moved in only after every element has passed, so a refused request leaves req->messages as it
  // was.
  req->messages = std::move(messages);
  return base::Ok();
}

// Lists the distinct model names of pool candidates, each once, in the order ListEndpoints returns
// them; the linear find keeps the first-seen order.
void ChatModels(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  auto endpoints = s.Store(r).ListEndpoints(r.context());
  if (!endpoints) {
    net::WriteError(w, 500, endpoints.error().text());
    return;
  }
  std::vector<std::string> names;
  for (const record::Endpoint& e : *endpoints) {
    // The relay tests show that this filter leaves out both loopback and unavailable endpoints.
    if (!IsPoolCandidate(e)) continue;
    if (std::find(names.begin(), names.end(), e.model) == names.end())
      names.push_back(e.model);
  }
  base::OrderedJson reply;
  reply["models"] = names;
  WriteJSON(w, 200, reply);
}

void ChatStream(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  auto text = r.ReadBody();
  if (!text) {
    WriteReadError(w, text.error());
    return;
  }
  auto parsed = base::ParseJson(*text);
  if (!parsed) {
    net::WriteError(w, 400, parsed.error().text());
    return;
  }
  ChatRequest req;
  if (auto st = FromJson(*parsed, &req); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  // An empty messages array counts as missing, as does an absent or null one.
  if (req.model.empty() || req.messages.empty()) {
    net::WriteError(w, 400, "model and messages are required");
    return;
  }
  // An empty address means no available Ollama endpoint serves this exact name; aliases such as
  // auto aren't resolved here.
  const std::string address = ResolveOllama(r.context(), s.Store(r), req.model);
  if (address.empty()) {
    net::WriteError(w, 400, "no reachable endpoint serves model " + req.model);
    return;
  }
  // A registered address that fails the scheme, user-information or query checks gives a 500, not
  // a 400, since the caller's request itself was well formed.
  auto url = ChatUpstreamURL(address);
  if (!url) {
    net::WriteError(w, 500, url.error().text());
    return;
  }
  // Only these three fields go upstream, and the request carries none of the caller's headers, so
  // the caller's token and cookie stay behind.
  base::Json body;
  body["model"] = req.model;
  body["messages"] = std::move(req.messages);
  body["stream"] = true;
  net::Request up("POST", *url);
  up.headers = {{"Content-Type", "application/json"}};
  up.body = base::DumpJson(body);

  // start sends the event-stream headers and the 200 at most once: either on the first data, or at
  // the end for a success that sent no data.
  bool started = false;
  auto start = [&] {
    if (started) return;
    started = true;
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.header().Set("X-Accel-Buffering", "no");
    w.WriteHeader(200);
  };
  auto resp = ChatClient().Stream(
      r.context(), up, ChatUpstreamOptions(),
      [&](std::string_view data) -> base::Status {
        start();
        while (!data.empty()) {
          // Each piece is cut into slices of at most kRelayChunkBytes, and each slice is flushed
          // at once so the caller sees events as they come. A failed write or flush is handed back
          // to Stream, which ends the relay.
          const size_t n = std::min(data.size(), kRelayChunkBytes);
          if (auto st = w.Write(data.substr(0, n)); !st) return st;
          if (auto st = w.Flush(); !st) return st;
          data.remove_prefix(n);
        }
        return base::Ok();
      });
  if (!resp) {
    // Once the stream has begun, its end (a caller that went, a read
    // error) is the end of the reply.
    if (!started) net::WriteError(w, 502, "upstream: " + resp.error().text());
    return;
  }
  // A non-2xx answer is passed on by WriteUpstreamAnswer. The tests show its status, body and
  // content type reach the caller, and a redirect is relayed rather than followed.
  if (resp->status < 200 || resp->status > 299) {
    WriteUpstreamAnswer(w, *resp);
    return;
  }
  // A 2xx upstream that sent no data still ends as an empty 200 event stream.
  start();
}

}  // namespace

// POST /chat accepts a body of up to kMaxChatBodyBytes.
void RegisterChatRelayRoutes(RouteTable& t) {
  t.Handle("GET /chat/models", ChatModels);
  t.Handle("POST /chat", ChatStream,
           net::RouteOptions{.max_body_bytes = kMaxChatBodyBytes});
}

}  // namespace kelvo::api
