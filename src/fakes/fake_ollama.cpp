/*
 * Implements the model-server fake behind one catch-all HTTP handler. A shared State, guarded by
 * one mutex, holds the model catalog, the loaded list, scripted completions and chat turns, and
 * requests recorded by servers that have since stopped. Serve reads the body, lets PathControls
 * answer first, checks route and method, validates the JSON, loads the named model at the
 * requested num_ctx, then writes one JSON object or a two-line stream of JSON lines. GoDown and
 * ComeUp replace only the server object; State and controls outlive it, which is how scripts,
 * loaded models and the request record survive a restart.
 */
#include "fakes/fake_ollama.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/json.h"

namespace kelvo::fakes {

using base::Json;
using net::testkit::RecordedRequest;

struct FakeOllama::State {
  mutable std::mutex mu;
  std::vector<FakeOllamaModel> models;
  std::vector<LoadedModel> loaded;
  // Starts with one default completion, and ScriptCompletions never leaves the list empty, so
  // NextCompletion always has an element to return.
  std::vector<FakeCompletion> completions{FakeCompletion{}};
  // Stops at completions.size(), which makes the last completion repeat.
  size_t next_completion = 0;
  TurnScript chat;
  // Requests served before the last restart; the running server keeps
  // the rest.
  std::vector<RecordedRequest> earlier;

  // Called with mu held.
  const FakeOllamaModel* Find(std::string_view name) const {
    // The pointer returned points into models, so it must be used before mu is released;
    // AddModel's push_back can move the elements.
    for (const auto& m : models) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  // Called with mu held.
  void LoadLocked(const FakeOllamaModel& m, int64_t num_ctx) {
    // Within the fit limit the whole model is on the accelerator, so size_vram equals size.
    LoadedModel l{m.name, num_ctx, m.size, m.size};
    if (m.fit_num_ctx > 0 && num_ctx > m.fit_num_ctx) {
      // Division comes first and drops the remainder: a 4 GiB model (4294967296 bytes) at 95%
      // gives 42949672 × 95 = 4080218840.
      l.size_vram = m.size / 100 * static_cast<uint64_t>(m.spill_percent);
    }
    // A reload overwrites the entry in place, updating num_ctx and sizes while keeping its place
    // in first-load order for /api/ps.
    for (auto& have : loaded) {
      if (have.name == m.name) {
        have = l;
        return;
      }
    }
    loaded.push_back(l);
  }

  // Takes mu itself, unlike Find and LoadLocked, so callers must not already hold it.
  void Unload(std::string_view name) {
    std::lock_guard lock(mu);
    std::erase_if(loaded, [&](const LoadedModel& l) { return l.name == name; });
  }

  FakeCompletion NextCompletion() {
    std::lock_guard lock(mu);
    // With two completions, calls return index 0, 1, 1, 1, and so on; size() - 1 relies on the
    // list never being empty.
    size_t i = std::min(next_completion, completions.size() - 1);
    if (next_completion < completions.size()) ++next_completion;
    return completions[i];
  }
};

namespace {

// A fixed creation time keeps replies the same from run to run.
constexpr std::string_view kCreatedAt =
    "\"created_at\":\"2024-01-01T00:00:00Z\"";

void WriteOllamaError(net::ResponseWriter& w, int status,
                      std::string_view text) {
  // The error text goes through the JSON encoder, so quotes and control characters are escaped.
  net::WriteJSONBody(w, status,
                     "{\"error\":" + base::DumpJson(Json(text)) + "}");
}

// "keep_alive" 0 (the number, or "0" / "0s").
bool UnloadNow(const Json& body) {
  // A number is compared as a double, so 0.0 also unloads; any string other than "0" or "0s" does
  // not.
  const Json* k = base::FindKey(body, "keep_alive");
  if (k == nullptr) return false;
  if (k->is_number()) return k->get<double>() == 0;
  return k->is_string() &&
         (k->get<std::string>() == "0" || k->get<std::string>() == "0s");
}

// Only an explicit false turns streaming off, as on the real server.
bool Streams(const Json& body) {
  const Json* s = base::FindKey(body, "stream");
  // A stream value that is not a boolean, such as the string "false", leaves streaming on.
  return s == nullptr || !s->is_boolean() || s->get<bool>();
}

int64_t NumCtx(const Json& body) {
  // Used whenever the body has no options object.
  int64_t n = 2048;
  if (const Json* opts = base::FindKey(body, "options"); opts != nullptr) {
    (void)base::GetInt64(*opts, "num_ctx", &n);
  }
  return n;
}

std::string Counts(int64_t in, int64_t out) {
  return base::Sprintf("\"prompt_eval_count\":%d,\"eval_count\":%d", in, out);
}

// The final object of a reply: `head` (the members before "done"), then
// "done", the reason and the counts.
std::string Done(const std::string& head, std::string_view reason, int64_t in,
                 int64_t out) {
  // For example, Done("\"model\":\"m\"", "stop", 1, 1) gives
  // {"model":"m","done":true,"done_reason":"stop","prompt_eval_count":1,"eval_count":1}.
  return "{" + head +
         ",\"done\":true,\"done_reason\":" + base::DumpJson(Json(reason)) +
         "," + Counts(in, out) + "}";
}

void WriteStream(net::ResponseWriter& w, const std::string& first,
                 const std::string& last) {
  w.header().Set("Content-Type", "application/x-ndjson");
  // The first line is flushed on its own so a client sees the content before the final line; write
  // results are discarded.
  w.WriteHeader(200);
  (void)w.Write(first + "\n");
  (void)w.Flush();
  (void)w.Write(last + "\n");
}

std::string ChatMessage(const ScriptedTurn& t) {
  std::string msg =
      "{\"role\":\"assistant\",\"content\":" + base::DumpJson(Json(t.text));
  if (!t.calls.empty()) {
    msg += ",\"tool_calls\":[";
    for (size_t i = 0; i < t.calls.size(); ++i) {
      const ScriptedCall& c = t.calls[i];
      if (i > 0) msg += ",";
      msg += "{";
      // The id is written only when set; each function object carries its position in the list as
      // index.
      if (!c.id.empty()) msg += "\"id\":" + base::DumpJson(Json(c.id)) + ",";
      msg += "\"function\":{\"index\":" + std::to_string(i) +
             ",\"name\":" + base::DumpJson(Json(c.name));
      // Arguments are inserted as raw JSON text, not quoted, so they must already be valid JSON;
      // empty arguments leave the field out.
      if (!c.arguments.empty()) msg += ",\"arguments\":" + c.arguments;
      msg += "}}";
    }
    msg += "]";
  }
  return msg + "}";
}

}  // namespace

// Serves one request; runs on the server's request threads.
static void Serve(FakeOllama::State& st, PathControls& controls,
                  net::ResponseWriter& w, net::ServerRequest& r) {
  std::string raw_body;
  if (auto body = r.ReadBody()) raw_body = std::move(*body);
  const std::string& path = r.path();
  // When Apply returns true it has already answered (a scripted failure, for example), and nothing
  // more may be written.
  if (controls.Apply(path, w, r)) return;

  bool get = path == "/api/tags" || path == "/api/ps";
  bool post = path == "/api/generate" || path == "/api/chat";
  // An unknown path is 404 before the method is checked; a wrong method on a known path gets a
  // plain-text 405, not a JSON error.
  if (!get && !post) return net::NotFound(w);
  if (r.method() != (get ? "GET" : "POST")) {
    return net::WriteText(w, 405, "405 method not allowed");
  }
  if (path == "/api/tags" || path == "/api/ps") {
    Json models = Json::array();
    std::lock_guard lock(st.mu);
    // /api/tags lists the catalog; /api/ps lists only what is loaded.
    if (path == "/api/tags") {
      for (const auto& m : st.models) {
        models.push_back(
            {{"name", m.name}, {"model", m.name}, {"size", m.size}});
      }
    } else {
      for (const auto& l : st.loaded) {
        models.push_back({{"name", l.name},
                          {"model", l.name},
                          {"size", l.size},
                          {"size_vram", l.size_vram}});
      }
    }
    return net::WriteJSONBody(w, 200, base::DumpJson(Json{{"models", models}}));
  }

  auto body = base::ParseJson(raw_body);
  if (!body || !body->is_object()) {
    // Malformed JSON reports the parser's own text; valid JSON that is not an object gets a fixed
    // message.
    return WriteOllamaError(
        w, 400,
        body ? "request body must be a JSON object" : body.error().text());
  }
  std::string model;
  // A missing, non-string or empty model is refused alike.
  if (auto s = base::GetString(*body, "model", &model); !s || model.empty()) {
    return WriteOllamaError(w, 400, "model is required");
  }
  if (path == "/api/chat") {
    const Json* messages = base::FindKey(*body, "messages");
    // An absent or null messages field is accepted; only a present value of the wrong type is
    // refused.
    if (messages != nullptr && !messages->is_null() && !messages->is_array()) {
      return WriteOllamaError(w, 400, "messages must be a list");
    }
  }
  {
    // The model is loaded before the route-specific branches, so even a keep_alive 0 unload
    // request loads it first and then removes it.
    std::lock_guard lock(st.mu);
    const FakeOllamaModel* m = st.Find(model);
    if (m == nullptr) {
      return WriteOllamaError(
          w, 404,
          base::Sprintf("model %q not found, try pulling it first", model));
    }
    st.LoadLocked(*m, NumCtx(*body));
  }
  // Shared opening members of every non-raw reply object.
  std::string head = "\"model\":" + base::DumpJson(Json(model)) + "," +
                     std::string(kCreatedAt);

  if (path == "/api/generate") {
    std::string prompt;
    (void)base::GetString(*body, "prompt", &prompt);
    // Unloading needs both keep_alive 0 and an empty prompt; with a prompt, the completion is
    // answered and the model is unloaded afterward.
    if (UnloadNow(*body) && prompt.empty()) {
      st.Unload(model);
      return net::WriteJSONBody(
          w, 200, Done(head + ",\"response\":\"\"", "unload", 0, 0));
    }
    // An empty prompt only loads the model and does not use up a scripted completion.
    if (prompt.empty()) {
      return net::WriteJSONBody(
          w, 200, Done(head + ",\"response\":\"\"", "load", 0, 0));
    }
    FakeCompletion c = st.NextCompletion();
    if (UnloadNow(*body)) st.Unload(model);
    // A raw body is sent as one object even when streaming was asked for.
    if (!c.raw_body.empty()) return net::WriteJSONBody(w, 200, c.raw_body);
    std::string text = base::DumpJson(Json(c.text));
    if (Streams(*body)) {
      // In the stream, the text goes in the first line and the final line carries an empty
      // response with the counts.
      return WriteStream(
          w, "{" + head + ",\"response\":" + text + ",\"done\":false}",
          Done(head + ",\"response\":\"\"", c.done_reason, c.tokens_in,
               c.tokens_out));
    }
    return net::WriteJSONBody(w, 200,
                              Done(head + ",\"response\":" + text,
                                   c.done_reason, c.tokens_in, c.tokens_out));
  }

  // /api/chat
  ScriptedTurn t = st.chat.Next();
  // A raw body replaces the whole reply, without streaming.
  if (!t.raw_body.empty()) return net::WriteJSONBody(w, 200, t.raw_body);
  std::string reason = t.stop_reason.empty() ? "stop" : t.stop_reason;
  std::string message = ",\"message\":" + ChatMessage(t);
  if (Streams(*body)) {
    // Tool calls appear only in the first streamed line; the final line's message is empty.
    return WriteStream(
        w, "{" + head + message + ",\"done\":false}",
        Done(head + ",\"message\":{\"role\":\"assistant\",\"content\":\"\"}",
             reason, t.tokens_in, t.tokens_out));
  }
  net::WriteJSONBody(w, 200,
                     Done(head + message, reason, t.tokens_in, t.tokens_out));
}

// Port 0 lets the server pick a free port; address_ is then set to the real address, so ComeUp
// listens on the same port.
FakeOllama::FakeOllama(std::vector<FakeOllamaModel> models)
    : state_(std::make_shared<State>()),
      controls_(std::make_shared<PathControls>()),
      address_("127.0.0.1:0") {
  state_->models = std::move(models);
  Start();
  address_ = server_->Address();
}

FakeOllama::~FakeOllama() {
  controls_->Shutdown();
  server_.reset();
}

void FakeOllama::Start() {
  server_ = std::make_unique<net::testkit::FakeServer>(net::ServerOptions{},
                                                       address_);
  // The handler holds State only weakly, so the server never keeps it alive; once State is gone,
  // requests get no answer from Serve.
  std::weak_ptr<State> weak = state_;
  std::shared_ptr<PathControls> controls = controls_;
  server_->OnHandler(
      "/", [weak, controls](net::ResponseWriter& w, net::ServerRequest& r) {
        if (auto st = weak.lock()) Serve(*st, *controls, w, r);
      });
}

std::string FakeOllama::URL() const { return "http://" + address_; }

void FakeOllama::AddModel(FakeOllamaModel model) {
  std::lock_guard lock(state_->mu);
  state_->models.push_back(std::move(model));
}

void FakeOllama::ScriptCompletions(std::vector<FakeCompletion> completions) {
  std::lock_guard lock(state_->mu);
  // An empty list is replaced by one default completion, keeping the last-repeats rule and
  // NextCompletion's indexing valid.
  if (completions.empty()) completions.push_back(FakeCompletion{});
  state_->completions = std::move(completions);
  // A new script starts from its first completion.
  state_->next_completion = 0;
}

void FakeOllama::ScriptChat(std::vector<ScriptedTurn> turns) {
  state_->chat.Set(std::move(turns));
}

// Uses the same lookup and load path a request takes, including the fit and spill rule.
bool FakeOllama::Load(const std::string& name, int64_t num_ctx) {
  std::lock_guard lock(state_->mu);
  const FakeOllamaModel* m = state_->Find(name);
  if (m == nullptr) return false;
  state_->LoadLocked(*m, num_ctx);
  return true;
}

std::vector<LoadedModel> FakeOllama::Loaded() const {
  std::lock_guard lock(state_->mu);
  return state_->loaded;
}

void FakeOllama::GoDown() {
  // Calling GoDown again while down does nothing.
  if (!server_) return;
  server_->Stop();
  // Stop comes first so no request is recorded after the copy; the copy is needed because the
  // server's own record is destroyed with it.
  auto served = server_->Requests();
  {
    std::lock_guard lock(state_->mu);
    state_->earlier.insert(state_->earlier.end(), served.begin(), served.end());
  }
  server_.reset();
}

void FakeOllama::ComeUp() {
  // Starts a new server on the saved address only when down; calling it while up does nothing.
  if (!server_) Start();
}

std::vector<RecordedRequest> FakeOllama::Requests() const {
  std::vector<RecordedRequest> all;
  {
    std::lock_guard lock(state_->mu);
    // Requests from earlier servers come first, then the current server's, which keeps arrival
    // order across restarts.
    all = state_->earlier;
  }
  if (server_) {
    auto served = server_->Requests();
    all.insert(all.end(), served.begin(), served.end());
  }
  return all;
}

std::vector<RecordedRequest> FakeOllama::RequestsTo(
    std::string_view path) const {
  auto all = Requests();
  // Keeps only requests whose path is exactly `path`.
  std::erase_if(all, [&](const RecordedRequest& r) { return r.path != path; });
  return all;
}

void FakeOllama::ClearRequests() {
  {
    // Both records are cleared: earlier servers' and the running one's.
    std::lock_guard lock(state_->mu);
    state_->earlier.clear();
  }
  if (server_) server_->ClearRequests();
}

}  // namespace kelvo::fakes
