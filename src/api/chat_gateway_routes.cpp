// The OpenAI-compatible gateway: any OpenAI chat client pointed at
// <coordinator>/v1 with a user token talks to the fleet's local models.
// The capability scores that steer the choice live here too.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/chat_gateway.h"
#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "net/line_splitter.h"
#include "record/model_capability.h"

namespace kelvo::api {
namespace {

// The usage an upstream answer carries, when the body decodes as one.
std::optional<ChatUsage> BodyUsage(std::string_view body) {
  // The whole body must parse and hold a "usage" member whose two counts read as integers;
  // otherwise the result is nullopt. A 0-and-0 usage is returned here and then skipped by
  // LedgerChat.
  auto j = base::ParseJson(body);
  if (!j) return std::nullopt;
  base::Json usage;
  base::JsonReader reader(*j);
  reader.Get("usage", &usage);
  if (!reader.ok()) return std::nullopt;
  ChatUsage out;
  if (!base::JsonReader(usage)
           .Get("prompt_tokens", &out.prompt_tokens)
           .Get("completion_tokens", &out.completion_tokens)
           .ok()) {
    return std::nullopt;
  }
  return out;
}

// The handler reads the body, chooses an endpoint, swaps in the endpoint's model and forwards the
// request. A whole answer is relayed in one piece. A streamed answer is relayed line by line, and
// the last usage line seen is booked.
void ChatCompletions(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  auto text = r.ReadBody();
  if (!text) {
    WriteReadError(w, text.error());
    return;
  }
  // Ordered JSON keeps the caller's member order in the forwarded body. A missing or non-string
  // model leaves "", which is routed as an alias.
  auto parsed = base::ParseOrderedJson(*text);
  if (!parsed || !parsed->is_object()) {
    net::WriteError(w, 400, "invalid JSON body");
    return;
  }
  base::OrderedJson& body = *parsed;
  std::string model;
  if (auto it = body.find("model"); it != body.end() && it->is_string()) {
    model = it->get<std::string>();
  }
  bool streaming = false;
  // Only a JSON boolean turns streaming on. The string "true" gives a whole-answer call.
  if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) {
    streaming = it->get<bool>();
  }

  store::Store& st = s.Store(r);
  auto chosen = RouteChatEndpoint(r.context(), st, model);
  if (!chosen) {
    net::WriteError(w, 503, "no reachable model in the pool");
    return;
  }
  body["model"] = chosen->model;
  // include_usage is forced on so the upstream sends a usage line that can be booked. A
  // stream_options that is not an object is replaced rather than merged.
  if (streaming) {
    auto it = body.find("stream_options");
    if (it == body.end() || !it->is_object()) {
      body["stream_options"] = base::OrderedJson::object();
    }
    body["stream_options"]["include_usage"] = true;
  }

  auto url = ChatUpstreamURL(chosen->address);
  if (!url) {
    net::WriteError(w, 500, url.error().text());
    return;
  }
  // Only the body and its type travel: none of the caller's headers (its
  // token above all) reach the model server.
  net::Request req("POST", *url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::DumpJson(body);
  auto routed = [&] { w.header().Set("X-Kelvo-Routed-Model", chosen->model); };

  if (!streaming) {
    auto resp = ChatClient().Do(r.context(), req, ChatUpstreamOptions());
    if (!resp) {
      net::WriteError(w, 502, "upstream: " + resp.error().text());
      return;
    }
    // The routed-model header must be set before WriteUpstreamAnswer writes the status line.
    routed();
    WriteUpstreamAnswer(w, *resp);
    if (auto usage = BodyUsage(resp->body)) {
      LedgerChat(st, usage->prompt_tokens, usage->completion_tokens, *chosen);
    }
    return;
  }

  // The 200 is committed only when the first line arrives or the stream ends cleanly. Until then,
  // a connection failure can still become a 502.
  bool started = false;
  auto start = [&] {
    if (started) return;
    started = true;
    routed();
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
  };
  ChatUsage last;
  auto resp = ChatClient().StreamLines(
      r.context(), req, ChatUpstreamOptions(), kMaxChatLineBytes,
      [&](std::string_view line) -> base::Status {
        start();
        // A caller that has gone fails these writes and cancels the
        // request's context, which ends the upstream call.
        (void)w.Write(line);
        (void)w.Write("\n");
        (void)w.Flush();
        // Each usage line overwrites the last one. ParseUsageLine ignores 0-and-0 lines, so they
        // never replace real counts.
        if (auto usage = ParseUsageLine(line)) last = *usage;
        return base::Ok();
      });
  if (!resp) {
    if (!started) {
      // An over-long first line still commits a 200, and the caller gets an empty stream instead
      // of a 502.
      if (!base::Is(resp.error(), net::ErrLineTooLong)) {
        net::WriteError(w, 502, "upstream: " + resp.error().text());
        return;
      }
      start();
    }
    // An over-long line, a read error or a caller that went: the relay
    // ends quietly and what was seen is booked.
  } else if (resp->status < 200 || resp->status > 299) {
    routed();
    WriteUpstreamAnswer(w, *resp);
    if (auto usage = BodyUsage(resp->body)) last = *usage;
  } else {
    start();
  }
  // Every streaming path that gets this far books here. A stream with no usage line leaves 0 and
  // 0, which LedgerChat skips.
  LedgerChat(st, last.prompt_tokens, last.completion_tokens, *chosen);
}

void OpenaiModels(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  auto endpoints = s.Store(r).ListEndpoints(r.context());
  if (!endpoints) {
    net::WriteError(w, 500, endpoints.error().text());
    return;
  }
  base::OrderedJson data = base::OrderedJson::array();
  std::vector<std::string> names = {"auto", "kelvo-smart", "kelvo-fast"};
  for (const record::Endpoint& e : *endpoints) {
    if (!IsPoolCandidate(e)) continue;
    // Searching from the fourth name onward dedupes pool models only, keeping the order in which
    // they were first seen.
    if (std::find(names.begin() + 3, names.end(), e.model) == names.end()) {
      names.push_back(e.model);
    }
  }
  for (const std::string& name : names) {
    data.push_back(
        {{"id", name}, {"object", "model"}, {"owned_by", "kelvovorsk"}});
  }
  base::OrderedJson reply;
  reply["object"] = "list";
  reply["data"] = std::move(data);
  WriteJSON(w, 200, reply);
}

struct CapabilityRequest {
  std::string model;
  double score = 0;
};

// A wrong-typed member, such as a string score, fails this read, and the caller gets 400.
base::Status FromJson(const base::Json& j, CapabilityRequest* req) {
  return base::JsonReader(j, "capabilityRequest")
      .Get("model", &req->model)
      .Get("score", &req->score)
      .status();
}

void SetModelCapability(const Server& s, net::ResponseWriter& w,
                        net::ServerRequest& r) {
  CapabilityRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // Store refusals, such as an empty model ("model is required"), are answered with 400.
  if (auto set =
          s.Store(r).SetModelCapability(r.context(), req.model, req.score);
      !set) {
    net::WriteError(w, 400, set.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["model"] = req.model;
  reply["score"] = req.score;
  WriteJSON(w, 200, reply);
}

void ListModelCapability(const Server& s, net::ResponseWriter& w,
                         net::ServerRequest& r) {
  auto rows = s.Store(r).ListModelCapability(r.context());
  if (!rows) {
    net::WriteError(w, 500, rows.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::ModelCapability& row : *rows)
    list.push_back(record::ToJson(row));
  WriteJSON(w, 200, list);
}

}  // namespace

void RegisterChatGatewayRoutes(RouteTable& t) {
  // Only the chat route raises its body limit, to kMaxChatBodyBytes, so large conversations with
  // images fit.
  t.Handle("POST /v1/chat/completions", ChatCompletions,
           net::RouteOptions{.max_body_bytes = kMaxChatBodyBytes});
  t.Handle("GET /v1/models", OpenaiModels);
  t.Handle("POST /models/capability", SetModelCapability);
  t.Handle("GET /models/capability", ListModelCapability);
}

}  // namespace kelvo::api
