/*
 * Implements an in-process HTTP coordinator for worker tests. The constructor binds each route
 * pattern to a member of State through a FakeServer handler. Each handler first consumes any
 * scripted reply queued for its pattern, then checks the bearer token, and only then runs the
 * member. All mutable data lives in State behind mu: handlers and test-side accessors lock, change
 * or copy, unlock, and then notify cv so that WaitForTask re-checks its condition. Ids for
 * workers, endpoints, tasks and files come from one shared counter.
 */
#include "fakes/fake_coordinator.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "fakes/scripted.h"
#include "net/json_response.h"
#include "record/strlist.h"

namespace kelvo::fakes {
namespace {

using base::Json;
using net::ResponseWriter;
using net::ServerRequest;

// Download serves bytes only when meta.mode is inline; for any other mode it answers 409.
struct StoredFile {
  record::File meta;
  std::string bytes;
};

// A default-constructed Policy, with an empty mode and an empty list, is what RunnerPolicy reports
// for a project that has none set.
struct Policy {
  std::string command_mode;
  record::StrList allowed_commands;
};

// Reads the body as one JSON value; on failure answers 400 with the
// decoder's text.
std::optional<Json> ReadJson(ResponseWriter& w, ServerRequest& r) {
  // A body that fails to read and a body that fails to parse both get a 400. A nullopt result
  // means the reply is already written, so the caller must return without writing.
  auto body = r.ReadBody();
  if (!body) {
    net::WriteError(w, 400, body.error().text());
    return std::nullopt;
  }
  auto doc = base::ParseJson(*body);
  if (!doc) {
    net::WriteError(w, 400, doc.error().text());
    return std::nullopt;
  }
  return std::move(*doc);
}

// Answers 400 with `st`'s text when it failed.
bool DecodeOk(ResponseWriter& w, const base::Status& st) {
  // A successful base::Status tests true; otherwise its error text becomes the 400 body.
  if (st) return true;
  net::WriteError(w, 400, st.error().text());
  return false;
}

}  // namespace

struct FakeCoordinator::State {
  std::string token;
  // Never null once the constructor has run, because it falls back to the system clock.
  const base::Clock* clock = nullptr;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Pre-incremented before each use, so the first id issued is "0000000000000001". The counter is
  // shared across record kinds, so no two records of any kind get the same id.
  uint64_t next_id = 0;
  std::vector<record::Worker> workers;
  std::vector<HeartbeatRecord> heartbeats;
  std::vector<record::Endpoint> endpoints;
  std::vector<record::Task> tasks;  // in the order added
  // The transparent comparator lets lookups take a string_view path value without building a
  // std::string.
  std::set<std::string, std::less<>> cancelled;
  std::vector<record::LedgerEntry> ledger;
  std::vector<record::DiagEntry> diag;
  std::map<std::string, Policy, std::less<>> policies;
  std::vector<StoredFile> files;
  // Consulted by every route handler before authorization, keyed by the k* pattern string.
  ScriptedFailures failures;

  // Called with mu held.
  std::string NewId() { return base::Sprintf("%016x", ++next_id); }
  int64_t Now() const { return clock->Unix(); }

  // Linear scan that returns the first worker whose id matches, or null.
  record::Worker* FindWorker(std::string_view id) {
    for (auto& w : workers) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
  record::Task* FindTask(std::string_view id) {
    for (auto& t : tasks) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  StoredFile* FindFile(std::string_view id) {
    for (auto& f : files) {
      if (f.meta.id == id) return &f;
    }
    return nullptr;
  }

  // The request pipeline's bearer-token check; false when it answered.
  bool Authorized(ResponseWriter& w, const ServerRequest& r) const {
    // An empty token turns the check off for every route.
    if (token.empty()) return true;
    std::string_view auth = r.Header("Authorization");
    if (auth.empty()) {
      net::WriteError(w, 401, "unauthorized: bearer token required");
      return false;
    }
    // An exact byte comparison, so a different scheme case such as "bearer t" is rejected as an
    // invalid token.
    if (auth != "Bearer " + token) {
      net::WriteError(w, 401, "unauthorized: invalid token");
      return false;
    }
    return true;
  }

  // Upserts a worker by name, so re-registering the same name keeps its id.
  void Register(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    std::string name;
    record::StrList caps, pipelines;
    record::JSONMap metadata;
    if (!DecodeOk(w, base::JsonReader(*doc, "registerRequest")
                         .Get("name", &name)
                         .Get("capabilities", &caps)
                         .Get("pipelines", &pipelines)
                         .Get("metadata", &metadata)
                         .status())) {
      return;
    }
    record::Worker out;
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(
          workers.begin(), workers.end(),
          [&](const record::Worker& wk) { return wk.name == name; });
      // Metadata is set only when the worker is created. A later register with the same name keeps
      // the stored metadata, even when the body carries new metadata.
      if (it == workers.end()) {
        record::Worker wk;
        wk.id = NewId();
        wk.name = name;
        wk.metadata = metadata.nil() ? record::JSONMap::Empty() : metadata;
        workers.push_back(std::move(wk));
        it = workers.end() - 1;
      }
      // Capabilities are overwritten even when the body omits them, while pipelines keep their old
      // value when absent.
      it->capabilities = caps;
      if (!pipelines.nil()) it->pipelines = pipelines;
      // Every register resets the worker to idle and stamps a heartbeat, as a heartbeat would.
      it->status = "idle";
      it->last_heartbeat = Now();
      // The record is copied under the lock so that the JSON reply can be built after the lock is
      // released.
      out = *it;
    }
    cv.notify_all();
    net::WriteJSON(w, 200, record::ToJson(out));
  }

  // The body is the metadata map itself, not wrapped in an object, and it replaces the whole
  // stored map.
  void Metadata(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    record::JSONMap metadata;
    if (!DecodeOk(w, record::FromJson(*doc, &metadata))) return;
    {
      std::lock_guard lock(mu);
      record::Worker* wk = FindWorker(r.PathValue("id"));
      if (wk == nullptr) {
        net::WriteError(w, 404, "not found");
        return;
      }
      wk->metadata = metadata;
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  void Heartbeat(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    HeartbeatRecord hb;
    hb.worker_id = std::string(r.PathValue("id"));
    std::string expected_name;
    int max_tier = 0;
    if (!DecodeOk(w, base::JsonReader(*doc, "heartbeatRequest")
                         .Get("status", &hb.status)
                         .Get("maxTier", &max_tier)
                         .Get("expectedName", &expected_name)
                         .status())) {
      return;
    }
    // JsonReader leaves max_tier at 0 for both a missing and a null key, so the key is looked up
    // directly. With {"maxTier":null} the worker's tier is left unchanged, while {"maxTier":0}
    // sets it to 0.
    if (const Json* t =
            doc->is_object() ? base::FindKey(*doc, "maxTier") : nullptr;
        t != nullptr && !t->is_null()) {
      hb.max_tier = max_tier;
    }
    {
      std::lock_guard lock(mu);
      record::Worker* wk = FindWorker(hb.worker_id);
      if (wk == nullptr) {
        net::WriteError(w, 404, "not found");
        return;
      }
      // An empty expectedName skips the check. On a mismatch the reply is 409, and neither the
      // worker nor the heartbeat log changes.
      if (!expected_name.empty() && expected_name != wk->name) {
        net::WriteError(w, 409, record::ErrWorkerNameMismatch.text());
        return;
      }
      // The status is copied as sent, so a heartbeat that omits it stores an empty status.
      wk->status = hb.status;
      wk->last_heartbeat = Now();
      if (hb.max_tier) wk->max_tier = *hb.max_tier;
      // Only heartbeats that pass both checks are logged for Heartbeats().
      heartbeats.push_back(hb);
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  // Upserts by the four-field key provider, address, model and machine. On a match the whole
  // record is replaced from the body, including its availability, but the earlier id is kept, so
  // repeated posts reply with the same id.
  void AddEndpoint(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    record::Endpoint ep;
    if (!DecodeOk(w, record::FromJson(*doc, &ep))) return;
    std::string id;
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(
          endpoints.begin(), endpoints.end(), [&](const record::Endpoint& e) {
            return e.provider == ep.provider && e.address == ep.address &&
                   e.model == ep.model && e.machine == ep.machine;
          });
      if (it == endpoints.end()) {
        ep.id = NewId();
        endpoints.push_back(ep);
        id = ep.id;
      } else {
        ep.id = it->id;
        *it = ep;
        id = ep.id;
      }
    }
    cv.notify_all();
    net::WriteJSON(w, 200, Json{{"id", id}});
  }

  // An unknown endpoint id is not an error: nothing changes and the reply is still 204.
  void Available(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    bool available = false;
    if (!DecodeOk(w, base::JsonReader(*doc, "availableRequest")
                         .Get("available", &available)
                         .status())) {
      return;
    }
    {
      std::lock_guard lock(mu);
      for (auto& e : endpoints) {
        if (e.id == r.PathValue("id")) e.available = available;
      }
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  // The claiming worker must be registered, but any registered worker may claim any queued task.
  void Next(ResponseWriter& w, ServerRequest& r) {
    std::string_view worker = r.QueryValue("worker");
    if (worker.empty()) {
      net::WriteError(w, 400, "missing worker");
      return;
    }
    record::Task claimed;
    {
      std::lock_guard lock(mu);
      if (FindWorker(worker) == nullptr) {
        net::WriteError(w, 404, "unknown worker");
        return;
      }
      // Takes the earliest-added queued task; priority plays no part here, unlike in ListTasks.
      auto it = std::find_if(
          tasks.begin(), tasks.end(),
          [](const record::Task& t) { return t.status == "queued"; });
      if (it == tasks.end()) {
        // An empty queue answers 204 with no body rather than 404.
        net::WriteNoContent(w);
        return;
      }
      it->status = "claimed";
      it->assigned_worker = std::string(worker);
      it->updated = Now();
      claimed = *it;
    }
    cv.notify_all();
    net::WriteJSON(w, 200, record::ToJson(claimed));
  }

  void ListTasks(ResponseWriter& w, ServerRequest& r) {
    // Query validation runs before the lock: an unrecognised parameter or an empty value is a 400,
    // even when the other parameters are valid.
    for (const auto& [key, value] : r.query().pairs()) {
      if (key != "project" && key != "status" && key != "worker") {
        net::WriteError(
            w, 400,
            base::Sprintf(
                "unknown query parameter %q — accepted: project, status, "
                "worker",
                key));
        return;
      }
      if (value.empty()) {
        net::WriteError(
            w, 400,
            base::Sprintf("%s query parameter is present but empty; omit it to "
                          "match every %s",
                          key, key));
        return;
      }
    }
    std::string_view project = r.QueryValue("project");
    std::string_view status = r.QueryValue("status");
    std::string_view worker = r.QueryValue("worker");
    std::vector<record::Task> out;
    {
      std::lock_guard lock(mu);
      // "default" is always accepted, even when no task has it yet. Any other project needs at
      // least one task before it stops giving 404.
      if (!project.empty() && project != "default" &&
          std::none_of(tasks.begin(), tasks.end(), [&](const record::Task& t) {
            return t.project == project;
          })) {
        net::WriteError(w, 404, base::Sprintf("unknown project %q", project));
        return;
      }
      for (const auto& t : tasks) {
        if ((project.empty() || t.project == project) &&
            (status.empty() || t.status == status) &&
            (worker.empty() || t.assigned_worker == worker)) {
          out.push_back(t);
        }
      }
    }
    // Sorts by ascending priority, then by creation time; the stable sort keeps insertion order
    // for full ties. For example, tasks added with priorities 2 and 1 are listed with the priority
    // 1 task first.
    std::stable_sort(out.begin(), out.end(),
                     [](const record::Task& a, const record::Task& b) {
                       return a.priority != b.priority ? a.priority < b.priority
                                                       : a.created < b.created;
                     });
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& t : out) list.push_back(record::ToJson(t));
    net::WriteJSON(w, 200, list);
  }

  // There is no status check, so a queued, claimed or failed task all become "done".
  void Complete(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    std::string ref;
    if (!DecodeOk(w, base::JsonReader(*doc, "completeRequest")
                         .Get("resultRef", &ref)
                         .status())) {
      return;
    }
    {
      std::lock_guard lock(mu);
      record::Task* t = FindTask(r.PathValue("id"));
      if (t == nullptr) {
        net::WriteError(w, 404, "not found");
        return;
      }
      t->status = "done";
      // The stored result_ref is combined with the new one through mergeResultRef instead of being
      // overwritten.
      t->result_ref = record::mergeResultRef(t->result_ref, ref);
      t->updated = Now();
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  // Only a "done" task is refused, with 500. A failed task can be failed again, and each call
  // overwrites result_ref with the new reason.
  void Fail(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    std::string reason;
    if (!DecodeOk(w, base::JsonReader(*doc, "failRequest")
                         .Get("reason", &reason)
                         .status())) {
      return;
    }
    std::string id(r.PathValue("id"));
    {
      std::lock_guard lock(mu);
      record::Task* t = FindTask(id);
      if (t == nullptr) {
        net::WriteError(w, 404, "not found");
        return;
      }
      if (t->status == "done") {
        net::WriteError(
            w, 500,
            base::Errorf("fail task %q: %w", id, record::ErrTaskTerminal)
                .text());
        return;
      }
      t->status = "failed";
      t->result_ref = reason;
      t->updated = Now();
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  // "known" is always true, even for an id no task has; "cancelled" reflects only what
  // SetCancelled stored.
  void Cancelled(ResponseWriter& w, ServerRequest& r) {
    bool flag;
    {
      std::lock_guard lock(mu);
      flag = cancelled.contains(r.PathValue("id"));
    }
    base::OrderedJson reply = base::OrderedJson::object();
    reply["known"] = true;
    reply["cancelled"] = flag;
    net::WriteJSON(w, 200, reply);
  }

  void AddLedger(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    record::LedgerEntry e;
    if (!DecodeOk(w, record::FromJson(*doc, &e))) return;
    {
      std::lock_guard lock(mu);
      // Ids run 1, 2, 3 in arrival order and overwrite any id in the body. A zero ts is stamped
      // with the current time.
      e.id = static_cast<int64_t>(ledger.size()) + 1;
      if (e.ts == 0) e.ts = Now();
      ledger.push_back(std::move(e));
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  void AppendDiag(ResponseWriter& w, ServerRequest& r) {
    auto doc = ReadJson(w, r);
    if (!doc) return;
    record::DiagEntry e;
    if (!DecodeOk(w, record::FromJson(*doc, &e))) return;
    {
      std::lock_guard lock(mu);
      // Uses the same numbering and time stamping as the ledger. In addition, an empty level
      // becomes "info" and detail passes through ScrubDetail before it is stored.
      e.id = static_cast<int64_t>(diag.size()) + 1;
      if (e.ts == 0) e.ts = Now();
      if (e.level.empty()) e.level = "info";
      e.detail = record::ScrubDetail(e.detail);
      diag.push_back(std::move(e));
    }
    cv.notify_all();
    net::WriteNoContent(w);
  }

  void RunnerPolicy(ResponseWriter& w, ServerRequest& r) {
    // A missing or empty project reads as "default", matching SetRunnerPolicy.
    std::string project(r.QueryValue("project"));
    if (project.empty()) project = "default";
    Policy p;
    {
      std::lock_guard lock(mu);
      if (auto it = policies.find(project); it != policies.end())
        p = it->second;
    }
    base::OrderedJson reply = base::OrderedJson::object();
    reply["commandMode"] = p.command_mode;
    reply["allowedCommands"] = record::ToJson(p.allowed_commands);
    net::WriteJSON(w, 200, reply);
  }

  void Upload(ResponseWriter& w, ServerRequest& r) {
    std::string name(r.QueryValue("name"));
    // The name is checked before the body is read, so a missing name is a 400 whatever the body
    // is.
    if (name.empty()) {
      net::WriteError(w, 400, "name is required");
      return;
    }
    auto body = r.ReadBody();
    if (!body) {
      net::WriteError(w, 400, body.error().text());
      return;
    }
    // Mode is left empty, so StoreFile makes every upload inline and computes its size and digest.
    record::File f;
    f.task_id = std::string(r.QueryValue("task"));
    f.name = std::move(name);
    f.kind = std::string(r.QueryValue("kind"));
    f.src = std::string(r.QueryValue("src"));
    record::File stored;
    {
      std::lock_guard lock(mu);
      stored = StoreFile(std::move(f), std::move(*body));
    }
    cv.notify_all();
    net::WriteJSON(w, 200, record::ToJson(stored));
  }

  // Called with mu held.
  record::File StoreFile(record::File f, std::string bytes) {
    if (f.id.empty()) f.id = NewId();
    if (f.mode.empty()) f.mode = record::kFileModeInline;
    if (f.kind.empty()) f.kind = "input";
    if (f.mode == record::kFileModeInline) {
      f.size = static_cast<int64_t>(bytes.size());
      f.sha256 = base::Sha256Hex(bytes);
    }
    if (f.created == 0) f.created = Now();
    files.push_back({f, std::move(bytes)});
    return f;
  }

  void Download(ResponseWriter& w, ServerRequest& r) {
    std::optional<StoredFile> f;
    {
      std::lock_guard lock(mu);
      // The file, bytes included, is copied under the lock so the response can be written without
      // holding mu.
      if (StoredFile* found = FindFile(r.PathValue("id"))) f = *found;
    }
    if (!f) {
      net::WriteError(w, 404, "no such file");
      return;
    }
    // A non-inline file has no content to serve, so the reply names its src instead.
    if (f->meta.mode != record::kFileModeInline) {
      net::WriteError(
          w, 409,
          base::Sprintf(
              "file %s is recorded by reference (%s); its content is not "
              "held by the coordinator",
              f->meta.id, f->meta.src));
      return;
    }
    // The name and digest travel in headers because the body carries only the raw bytes.
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(f->bytes.size()));
    w.header().Set("X-File-Name", f->meta.name);
    w.header().Set("X-File-Sha256", f->meta.sha256);
    w.WriteHeader(200);
    (void)w.Write(f->bytes);
  }

  void FileMeta(ResponseWriter& w, ServerRequest& r) {
    std::optional<record::File> meta;
    {
      std::lock_guard lock(mu);
      if (StoredFile* found = FindFile(r.PathValue("id"))) meta = found->meta;
    }
    if (!meta) {
      net::WriteError(w, 404, "no such file");
      return;
    }
    net::WriteJSON(w, 200, record::ToJson(*meta));
  }

  // An unknown task id yields an empty array, not 404. Without a kind, files of every kind are
  // listed in the order they were stored.
  void TaskFiles(ResponseWriter& w, ServerRequest& r) {
    std::string_view kind = r.QueryValue("kind");
    base::OrderedJson list = base::OrderedJson::array();
    {
      std::lock_guard lock(mu);
      for (const auto& f : files) {
        if (f.meta.task_id == r.PathValue("id") &&
            (kind.empty() || f.meta.kind == kind)) {
          list.push_back(record::ToJson(f.meta));
        }
      }
    }
    net::WriteJSON(w, 200, list);
  }
};

FakeCoordinator::FakeCoordinator(FakeCoordinatorOptions opts)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<net::testkit::FakeServer>()) {
  state_->token = std::move(opts.token);
  // The clock must outlive this object, because State keeps only the pointer.
  state_->clock = opts.clock != nullptr ? opts.clock : &base::SystemClock();
  using Method = void (State::*)(ResponseWriter&, ServerRequest&);
  // Handlers hold only a weak reference, so a request handled after State is gone returns without
  // writing anything.
  std::weak_ptr<State> weak = state_;
  // Capturing by reference is fine because route is called only within this constructor. The
  // pattern pointers refer to static constexpr arrays, so they stay valid inside the handlers.
  auto route = [&](const char* pattern, Method method) {
    server_->OnHandler(
        pattern, [weak, pattern, method](ResponseWriter& w, ServerRequest& r) {
          auto st = weak.lock();
          if (!st) return;
          net::testkit::Reply scripted;
          // Scripted replies are served before the token check, so they reach even unauthenticated
          // requests.
          if (st->failures.Take(pattern, &scripted)) {
            PlayReply(scripted, w, r);
            return;
          }
          if (!st->Authorized(w, r)) return;
          ((*st).*method)(w, r);
        });
  };
  route(kRegister, &State::Register);
  route(kMetadata, &State::Metadata);
  route(kHeartbeat, &State::Heartbeat);
  route(kEndpoints, &State::AddEndpoint);
  route(kAvailable, &State::Available);
  route(kNext, &State::Next);
  route(kTasks, &State::ListTasks);
  route(kComplete, &State::Complete);
  route(kFail, &State::Fail);
  route(kCancelled, &State::Cancelled);
  route(kLedger, &State::AddLedger);
  route(kDiag, &State::AppendDiag);
  route(kPolicy, &State::RunnerPolicy);
  route(kUpload, &State::Upload);
  route(kDownload, &State::Download);
  route(kFileMeta, &State::FileMeta);
  route(kTaskFiles, &State::TaskFiles);
}

// Stops the server before the members are destroyed, so no handler is still running against State.
FakeCoordinator::~FakeCoordinator() { server_->Stop(); }

std::string FakeCoordinator::URL() const { return server_->URL(); }

// A zero updated time copies created, so a new task starts with both times equal.
std::string FakeCoordinator::AddTask(record::Task task) {
  std::string id;
  {
    std::lock_guard lock(state_->mu);
    if (task.id.empty()) task.id = state_->NewId();
    if (task.status.empty()) task.status = "queued";
    if (task.project.empty()) task.project = "default";
    if (task.created == 0) task.created = state_->Now();
    if (task.updated == 0) task.updated = task.created;
    id = task.id;
    state_->tasks.push_back(std::move(task));
  }
  // Notifies waiters, because a task added with a status a waiter is watching satisfies it at
  // once.
  state_->cv.notify_all();
  return id;
}

std::optional<record::Task> FakeCoordinator::GetTask(
    std::string_view id) const {
  std::lock_guard lock(state_->mu);
  if (record::Task* t = state_->FindTask(id)) return *t;
  return std::nullopt;
}

std::vector<record::Task> FakeCoordinator::Tasks() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks;
}

// The predicate is checked right away, and again after each notification. It returns true at once
// if the task already has the status, and waits for the full timeout on an id that never appears.
bool FakeCoordinator::WaitForTask(std::string_view id, std::string_view status,
                                  base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    record::Task* t = state_->FindTask(id);
    return t != nullptr && t->status == status;
  });
}

// Clearing an id that was never set does nothing. No notification is sent, because waiters watch
// only task status.
void FakeCoordinator::SetCancelled(std::string_view task_id, bool cancelled) {
  std::lock_guard lock(state_->mu);
  if (cancelled) {
    state_->cancelled.emplace(task_id);
  } else if (auto it = state_->cancelled.find(task_id);
             it != state_->cancelled.end()) {
    state_->cancelled.erase(it);
  }
}

std::vector<record::Worker> FakeCoordinator::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

std::optional<record::Worker> FakeCoordinator::WorkerByName(
    std::string_view name) const {
  std::lock_guard lock(state_->mu);
  for (const auto& w : state_->workers) {
    if (w.name == name) return w;
  }
  return std::nullopt;
}

std::vector<HeartbeatRecord> FakeCoordinator::Heartbeats() const {
  std::lock_guard lock(state_->mu);
  return state_->heartbeats;
}

std::vector<record::Endpoint> FakeCoordinator::Endpoints() const {
  std::lock_guard lock(state_->mu);
  return state_->endpoints;
}

std::vector<record::LedgerEntry> FakeCoordinator::Ledger() const {
  std::lock_guard lock(state_->mu);
  return state_->ledger;
}

std::vector<record::DiagEntry> FakeCoordinator::Diag() const {
  std::lock_guard lock(state_->mu);
  return state_->diag;
}

// A later call for the same project replaces the earlier policy in full.
void FakeCoordinator::SetRunnerPolicy(
    std::string project, std::string command_mode,
    std::vector<std::string> allowed_commands) {
  if (project.empty()) project = "default";
  std::lock_guard lock(state_->mu);
  state_->policies[project] = {std::move(command_mode),
                               record::StrList(std::move(allowed_commands))};
}

// Applies the same defaults as POST /files through StoreFile, but here the caller may supply mode,
// kind, id and times.
std::string FakeCoordinator::AddFile(record::File file, std::string bytes) {
  std::lock_guard lock(state_->mu);
  return state_->StoreFile(std::move(file), std::move(bytes)).id;
}

std::vector<record::File> FakeCoordinator::Files() const {
  std::lock_guard lock(state_->mu);
  std::vector<record::File> out;
  for (const auto& f : state_->files) out.push_back(f.meta);
  return out;
}

std::optional<std::string> FakeCoordinator::FileBytes(
    std::string_view id) const {
  std::lock_guard lock(state_->mu);
  if (StoredFile* f = state_->FindFile(id)) return f->bytes;
  return std::nullopt;
}

// `times` is passed through unchanged; per the header, a negative value scripts every later
// request to the route.
void FakeCoordinator::FailNext(std::string_view route,
                               net::testkit::Reply reply, int times) {
  state_->failures.Add(route, std::move(reply), times);
}

std::vector<net::testkit::RecordedRequest> FakeCoordinator::Requests() const {
  return server_->Requests();
}

bool FakeCoordinator::WaitForRequests(size_t n, base::Duration timeout) const {
  return server_->WaitForRequests(n, timeout);
}

void FakeCoordinator::ClearRequests() { server_->ClearRequests(); }

}  // namespace kelvo::fakes
