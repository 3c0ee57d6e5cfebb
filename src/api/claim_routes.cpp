// Claiming one named task by hand for a named worker: how an agent seat
// takes a task it chose from the queue.
//
// The checks before the claim only read, without the claim lock; the claim
// itself is one update guarded by the task still being queued, so a task is
// never claimed twice and a seat that loses the race gets 404.
#include <string>

#include "api/reply.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "record/task.h"
#include "record/tier.h"
#include "record/worker.h"

namespace kelvo::api {
namespace {

struct ClaimRequest {
  std::string worker;  // the worker's name, not its id
  std::string model;   // the model the claimant runs; "" to judge the worker
};

base::Status FromJson(const base::Json& j, ClaimRequest* req) {
  return base::JsonReader(j, "claimRequest")
      .Get("worker", &req->worker)
      .Get("model", &req->model)
      .status();
}

// A refusal on the merits, as a JSON object the seat can show.
void WriteClaimRefusal(net::ResponseWriter& w, std::string_view reason) {
  base::OrderedJson body;
  body["error"] = std::string(reason);
  WriteJSON(w, 409, body);
}

void ClaimTask(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  ClaimRequest req;
  if (!ReadJSON(w, r, &req)) return;
  if (base::TrimSpace(req.worker).empty()) {
    net::WriteError(w, 400, "worker is required");
    return;
  }
  // A person signed in claims for their own worker only, or anyone who can
  // sign up could strand the queue on a live runner that never asked for
  // the task. API tokens name whichever worker they serve.
  const Principal caller = PrincipalFrom(r);
  if (IsLoginSession(caller) && req.worker != caller.name) {
    net::WriteError(
        w, 403,
        base::Sprintf(
            "a signed-in session claims only for its own worker %q, not for %q",
            caller.name, req.worker));
    return;
  }
  store::Store& st = s.Store(r);
  auto worker = st.GetWorkerByName(r.context(), req.worker);
  if (!worker) {
    net::WriteError(w, 500, "registry lookup failed");
    return;
  }
  if (!worker->has_value()) {
    net::WriteError(w, 404, "worker " + req.worker + " is not registered");
    return;
  }
  const record::Worker& claimant = **worker;

  int64_t tier = claimant.max_tier;
  std::string label = "worker " + claimant.name;
  if (!base::TrimSpace(req.model).empty()) {
    tier = record::TierForModel(req.model);
    label = "model " + req.model;
  }

  const std::string_view task_id = r.PathValue("id");
  auto task = st.GetTask(r.context(), task_id);
  if (!task) {
    if (store::IsNotFound(task.error())) {
      net::NotFound(w);
      return;
    }
    net::WriteError(w, 500, task.error().text());
    return;
  }
  // No grace period and no strictness flag: a seat chooses its task, so
  // it must be strong enough for it now.
  if (task->complexity > 0 && tier < task->complexity) {
    WriteClaimRefusal(w, base::Sprintf("%s (tier %d) cannot claim a task requiring tier %d", label,
                                       tier, task->complexity));
    return;
  }

  auto verdict = st.WouldClaim(r.context(), claimant.id, task_id);
  if (!verdict) {
    net::WriteError(w, 500, verdict.error().text());
    return;
  }
  if (!verdict->would_claim) {
    WriteClaimRefusal(w, verdict->reason);
    return;
  }

  auto claimed = st.ClaimTaskAsWithTier(r.context(), task_id, claimant.id, tier);
  if (!claimed) {
    if (store::IsNotFound(claimed.error())) {
      net::NotFound(w);
      return;
    }
    net::WriteError(w, 500, claimed.error().text());
    return;
  }
  net::WriteNoContent(w);
}

}  // namespace

void RegisterClaimRoutes(RouteTable& t) { t.Handle("POST /tasks/{id}/claim", ClaimTask); }

}  // namespace kelvo::api
