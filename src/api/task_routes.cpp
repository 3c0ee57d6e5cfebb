// The task queue on the HTTP interface: creating and listing tasks, the
// work poll, a worker's reports, returning a claim, moving a task between
// projects, the cancellation probe, and the token-and-cost ledger.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/page_views.h"
#include "api/reply.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "record/cost.h"
#include "record/ledger.h"
#include "record/pipeline.h"
#include "record/task.h"

namespace kelvo::api {
namespace {

struct CompleteRequest {
  std::string result_ref;
};

base::Status FromJson(const base::Json& j, CompleteRequest* req) {
  return base::JsonReader(j, "completeRequest").Get("resultRef", &req->result_ref).status();
}

struct FailRequest {
  std::string reason;
};

base::Status FromJson(const base::Json& j, FailRequest* req) {
  return base::JsonReader(j, "failRequest").Get("reason", &req->reason).status();
}

struct ProjectRequest {
  std::string project;
};

base::Status FromJson(const base::Json& j, ProjectRequest* req) {
  return base::JsonReader(j, "projectRequest").Get("project", &req->project).status();
}

// Work that needs the agentic executor, which a shared host never runs.
// Templates other than "execute-review" that hold execute stages do not
// count: their stages are refused when they are created.
bool IsExecutorWork(const record::Task& t) {
  return t.type == "execute" || t.type == "review" || t.pipeline == "execute-review";
}

// Checks the named project of a new task. False when the request was
// answered.
bool CheckTaskProject(store::Store& st, net::ResponseWriter& w, net::ServerRequest& r,
                      const std::string& name) {
  auto project = st.GetProject(r.context(), name);
  if (!project) {
    net::WriteError(w, 500, project.error().text());
    return false;
  }
  if (!project->has_value()) {
    auto all = st.ListProjects(r.context());
    if (!all || all->empty()) {
      net::WriteError(w, 400, base::Sprintf("project %q does not exist", name));
      return false;
    }
    std::vector<std::string> names;
    for (const record::Project& p : *all) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    std::string known;
    for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
    net::WriteError(w, 400,
                    base::Sprintf("project %q does not exist -- known projects: %s", name, known));
    return false;
  }
  if ((*project)->status == "retired") {
    net::WriteError(w, 409,
                    base::Sprintf("project %q is retired — reactivate it before adding work", name));
    return false;
  }
  return true;
}

// The store's refusals of a task (capabilities, schedule, local-only
// frontier work) answer 500 like its other failures.
void CreateTask(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::Task task;
  if (!ReadJSON(w, r, &task)) return;
  store::Store& st = s.Store(r);
  if (!task.project.empty() && !CheckTaskProject(st, w, r, task.project)) return;
  if (s.shared_host() && IsExecutorWork(task)) {
    net::WriteError(w, 403,
                    "the agentic executor is not available on the shared host — self-host to "
                    "run code");
    return;
  }
  auto id = st.CreateTask(r.context(), task);
  if (!id) {
    net::WriteError(w, 500, id.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["id"] = *id;
  WriteJSON(w, 200, reply);
}

constexpr std::string_view kTaskQueryKeys[] = {"project", "status", "worker"};

// The listing refuses what it would otherwise silently ignore: an empty
// filter and a key it does not know.
void ListTasks(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const net::Query& query = r.query();
  for (std::string_view key : kTaskQueryKeys) {
    if (query.Has(key) && base::TrimSpace(query.Get(key)).empty()) {
      net::WriteError(w, 400,
                      base::Sprintf("%s query parameter is present but empty; omit it to match "
                                    "every %s",
                                    key, key));
      return;
    }
  }
  std::vector<std::string> unknown;
  for (const auto& [key, value] : query.pairs()) {
    if (std::find(std::begin(kTaskQueryKeys), std::end(kTaskQueryKeys), key) ==
        std::end(kTaskQueryKeys)) {
      unknown.push_back(key);
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    net::WriteError(w, 400,
                    base::Sprintf("unknown query parameter %q — accepted: project, status, worker",
                                  unknown.front()));
    return;
  }

  store::Store& st = s.Store(r);
  record::TaskFilter filter;
  filter.project = std::string(query.Get("project"));
  filter.status = std::string(query.Get("status"));
  filter.worker = std::string(query.Get("worker"));
  if (!filter.project.empty()) {
    auto projects = st.ListProjects(r.context());
    if (!projects) {
      net::WriteError(w, 500, base::Sprintf("list projects: %v", projects.error()));
      return;
    }
    const bool known = std::any_of(projects->begin(), projects->end(),
                                   [&](const record::Project& p) { return p.name == filter.project; });
    if (!known) {
      net::WriteError(w, 404, base::Sprintf("unknown project %q", filter.project));
      return;
    }
  }
  auto tasks = st.ListTasks(r.context(), filter);
  if (!tasks) {
    net::WriteError(w, 500, tasks.error().text());
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::Task& t : *tasks) list.push_back(record::ToJson(t));
  WriteJSON(w, 200, list);
}

// A person signed in reports only on tasks their own worker holds, by the
// rule the my-work board lists a task as theirs (AssignedTo): the assignee
// is the username itself or the id of the worker of that name. API tokens
// report for whichever worker they serve. `verb` names the report in the
// refusal. False when the request was answered: 404 for an unknown task,
// 403 for a task held by another or by nobody, 500 for a store failure.
bool SessionHoldsTask(const Server& s, net::ResponseWriter& w,
                      net::ServerRequest& r, std::string_view verb) {
  const Principal caller = PrincipalFrom(r);
  if (!IsLoginSession(caller)) return true;
  store::Store& st = s.Store(r);
  auto task = st.GetTask(r.context(), r.PathValue("id"));
  if (!task) {
    WriteNoContentOr404(w, base::Unexpected(task.error()));
    return false;
  }
  auto worker = st.GetWorkerByName(r.context(), caller.name);
  if (!worker) {
    net::WriteError(w, 500, "registry lookup failed");
    return false;
  }
  std::map<std::string, std::string> names_by_id;
  if (worker->has_value()) names_by_id.emplace((*worker)->id, (*worker)->name);
  if (AssignedTo(*task, caller.name, names_by_id)) return true;
  std::string why = base::Sprintf(
      "a signed-in session %s only tasks claimed by its own worker %q", verb,
      caller.name);
  if (!worker->has_value()) why += ", and no worker of that name is registered";
  net::WriteError(w, 403, why);
  return false;
}

void CompleteTask(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  CompleteRequest req;
  if (!ReadJSON(w, r, &req)) return;
  if (!SessionHoldsTask(s, w, r, "completes")) return;
  WriteNoContentOr404(w, s.Store(r).CompleteTask(r.context(), r.PathValue("id"), req.result_ref));
}

// Failing a done task is refused by the store and answers 500.
void FailTask(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  FailRequest req;
  if (!ReadJSON(w, r, &req)) return;
  if (!SessionHoldsTask(s, w, r, "fails")) return;
  WriteNoContentOr404(w, s.Store(r).FailTask(r.context(), r.PathValue("id"), req.reason));
}

// The work poll: 200 with the claimed task, or 204 when nothing is
// claimable for this worker now.
void Next(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string_view worker = r.QueryValue("worker");
  if (worker.empty()) {
    net::WriteError(w, 400, "missing worker");
    return;
  }
  // Owned text: an absent value must reach the store as "", not as a
  // view with no data, which would bind as NULL.
  const std::string project(r.QueryValue("project"));
  auto task = s.Store(r).ClaimNext(r.context(), worker, project);
  if (!task) {
    if (store::IsNotFound(task.error())) {
      net::WriteError(w, 404, "unknown worker");
      return;
    }
    net::WriteError(w, 500, task.error().text());
    return;
  }
  if (!task->has_value()) {
    net::WriteNoContent(w);
    return;
  }
  WriteJSON(w, 200, record::ToJson(**task));
}

void ReleaseTask(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string_view worker = r.QueryValue("worker");
  if (worker.empty()) {
    net::WriteError(w, 400, "missing worker");
    return;
  }
  auto st = s.Store(r).Release(r.context(), r.PathValue("id"), worker);
  if (!st && base::Is(st.error(), record::ErrTaskTerminal)) {
    net::WriteError(w, 409, st.error().text());
    return;
  }
  WriteNoContentOr404(w, st);
}

// The target project is taken as sent: moving work is an operator's act.
void SetTaskProject(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  ProjectRequest req;
  if (!ReadJSON(w, r, &req)) return;
  WriteNoContentOr404(w,
                      s.Store(r).UpdateTaskProject(r.context(), r.PathValue("id"), req.project));
}

// A task id as it may appear in a log line: quoted when it holds anything
// that could break the line or pass for other text.
std::string LoggableID(std::string_view id) {
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  return plain && !id.empty() ? std::string(id) : base::Quote(id);
}

// Runners poll this while they work on a draft or a review. It never
// fails: a lookup fault is logged and reported as unknown.
void TaskCancelled(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  store::Store& st = s.Store(r);
  const std::string_view id = r.PathValue("id");
  bool cancelled = false;
  bool known = true;
  auto draft = st.PipelineByDraftTask(r.context(), id);
  if (draft) {
    cancelled = draft->status == "cancelled";
  } else {
    const bool draft_missing = store::IsNotFound(draft.error());
    auto review = st.PipelineByReviewTask(r.context(), id);
    if (review) {
      cancelled = review->status == "cancelled";
      if (!draft_missing) {
        known = false;
        base::Logf("cancel check %s: review lookup answered but draft lookup faulted: %v",
                   LoggableID(id), draft.error());
      }
    } else if (!draft_missing || !store::IsNotFound(review.error())) {
      known = false;
      base::Logf("cancel check %s: lookup failed, reporting unknown (draft: %v; review: %v)",
                 LoggableID(id), draft.error(), review.error());
    }
  }
  base::OrderedJson reply;
  reply["cancelled"] = cancelled;
  reply["known"] = known;
  WriteJSON(w, 200, reply);
}

void AddLedger(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::LedgerEntry entry;
  if (!ReadJSON(w, r, &entry)) return;
  if (auto st = s.Store(r).AddLedger(r.context(), entry); !st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

// The `since` query value: absent or empty is 0. False when the request was
// answered.
bool ReadSince(net::ResponseWriter& w, const net::ServerRequest& r, int64_t* since) {
  const std::string_view text = r.QueryValue("since");
  *since = 0;
  if (text.empty()) return true;
  auto parsed = base::ParseInt(text, 10, 64);
  if (!parsed) {
    net::WriteError(w, 400, "invalid 'since' parameter");
    return false;
  }
  *since = *parsed;
  return true;
}

void Cost(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  int64_t since = 0;
  if (!ReadSince(w, r, &since)) return;
  auto summary = s.Store(r).CostSince(r.context(), since);
  if (!summary) {
    net::WriteError(w, 500, summary.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*summary));
}

void Runs(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::RunsQueryParams q;
  if (!ReadSince(w, r, &q.since)) return;
  q.project = std::string(r.QueryValue("project"));
  q.task_id = std::string(r.QueryValue("task"));
  auto rows = s.Store(r).LedgerRuns(r.context(), q);
  if (!rows) {
    net::WriteError(w, 500, rows.error().text());
    return;
  }
  if (rows->empty()) {
    WriteJSON(w, 200, base::OrderedJson(nullptr));
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::RunRow& row : *rows) list.push_back(record::ToJson(row));
  WriteJSON(w, 200, list);
}

}  // namespace

void RegisterTaskRoutes(RouteTable& t) {
  t.Handle("POST /tasks", CreateTask);
  t.Handle("GET /tasks", ListTasks);
  t.Handle("POST /tasks/{id}/complete", CompleteTask);
  t.Handle("POST /tasks/{id}/fail", FailTask);
  t.Handle("GET /next", Next);
  t.Handle("POST /tasks/{id}/release", ReleaseTask);
  t.Handle("POST /tasks/{id}/project", SetTaskProject);
  t.Handle("GET /tasks/{id}/cancelled", TaskCancelled);
  t.Handle("POST /ledger", AddLedger);
  t.Handle("GET /cost", Cost);
  t.Handle("GET /runs", Runs);
}

}  // namespace kelvo::api
