// Per-project governance on the HTTP interface: the monthly budget, the
// project policy (local-only data and the runners' command policy) and the
// land policy, plus the runners' read of their command policy.
//
// Every route takes its project from the body's or the query's `project`;
// an empty one means "default". Replies built here list their keys in
// alphabetical order.
#include <string>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/json.h"
#include "record/cost.h"
#include "record/project.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// Normalizes a project read from a body: empty becomes "default", and any other value is kept as
// it is.
std::string ProjectOrDefault(std::string_view project) {
  return project.empty() ? std::string("default") : std::string(project);
}

// Answers a removal: 204, or 500 with the store's text.
void WriteRemoved(net::ResponseWriter& w, const base::Status& st) {
  // Unlike WriteNoContentOr404, no error is mapped to 404 here; every failure answers 500.
  if (!st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void SetBudget(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::Budget b;
  if (!ReadJSON(w, r, &b)) return;
  b.project = ProjectOrDefault(b.project);
  // A failed set answers 400 with the store's text, not 500.
  if (auto st = s.Store(r).SetBudget(r.context(), b); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  // The reply echoes only the limit and the normalized project.
  reply["monthlyLimit"] = b.monthly_limit;
  reply["project"] = b.project;
  WriteJSON(w, 200, reply);
}

void GetBudget(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string project = QueryProject(r);
  auto budget = s.Store(r).GetBudget(r.context(), project);
  if (!budget) {
    net::WriteError(w, 500, budget.error().text());
    return;
  }
  base::OrderedJson reply;
  // With no stored budget the reply is short, with configured false, and the month's spend is
  // never read.
  if (!budget->has_value()) {
    reply["configured"] = false;
    reply["project"] = project;
    WriteJSON(w, 200, reply);
    return;
  }
  auto spent = s.Store(r).SpendForProjectMTD(r.context(), project);
  if (!spent) {
    net::WriteError(w, 500, spent.error().text());
    return;
  }
  const record::Budget& b = **budget;
  // pctUsed is spent over limit times 100: 25 spent against a limit of 100 gives 25. A limit of 0
  // or below gives 0 rather than dividing.
  const double pct = b.monthly_limit > 0 ? *spent / b.monthly_limit * 100 : 0;
  reply["alertPct"] = b.alert_pct;
  reply["configured"] = true;
  reply["hardStop"] = b.hard_stop;
  reply["monthlyLimit"] = b.monthly_limit;
  reply["pctUsed"] = pct;
  reply["project"] = project;
  reply["spentMTD"] = *spent;
  WriteJSON(w, 200, reply);
}

void DeleteBudget(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  WriteRemoved(w, s.Store(r).DeleteBudget(r.context(), QueryProject(r)));
}

void SetPolicy(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::ProjectPolicy p;
  if (!ReadJSON(w, r, &p)) return;
  p.project = ProjectOrDefault(p.project);
  if (auto st = s.Store(r).SetProjectPolicy(r.context(), p); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["localOnly"] = p.local_only;
  reply["project"] = p.project;
  WriteJSON(w, 200, reply);
}

// Reports local-only handling only; the command policy is the runners'.
void GetPolicy(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string project = QueryProject(r);
  auto policy = s.Store(r).GetProjectPolicy(r.context(), project);
  if (!policy) {
    net::WriteError(w, 500, policy.error().text());
    return;
  }
  base::OrderedJson reply;
  // configured tells a stored policy from none, and localOnly is false when no policy is stored.
  reply["configured"] = policy->has_value();
  reply["localOnly"] = policy->has_value() && (*policy)->local_only;
  reply["project"] = project;
  WriteJSON(w, 200, reply);
}

void DeletePolicy(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  WriteRemoved(w, s.Store(r).DeleteProjectPolicy(r.context(), QueryProject(r)));
}

// The reply echoes the approver count as sent; the store keeps at least 1.
void SetLandPolicy(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  record::LandPolicy p;
  if (!ReadJSON(w, r, &p)) return;
  p.project = ProjectOrDefault(p.project);
  if (auto st = s.Store(r).SetLandPolicy(r.context(), p); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["minApprovers"] = p.min_approvers;
  reply["project"] = p.project;
  WriteJSON(w, 200, reply);
}

void GetLandPolicy(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  const std::string project = QueryProject(r);
  auto policy = s.Store(r).GetLandPolicy(r.context(), project);
  if (!policy) {
    net::WriteError(w, 500, policy.error().text());
    return;
  }
  record::LandPolicy p;
  // With no stored policy, the fields of a default-constructed LandPolicy are reported, with
  // configured false.
  if (policy->has_value()) p = **policy;
  base::OrderedJson reply;
  // An empty lander list is written as null, not [].
  reply["allowedLanders"] = p.allowed_landers.empty()
                                ? base::OrderedJson(nullptr)
                                : record::ToJson(p.allowed_landers);
  reply["configured"] = policy->has_value();
  reply["minApprovers"] = p.min_approvers;
  reply["project"] = project;
  WriteJSON(w, 200, reply);
}

void DeleteLandPolicy(const Server& s, net::ResponseWriter& w,
                      net::ServerRequest& r) {
  WriteRemoved(w, s.Store(r).DeleteLandPolicy(r.context(), QueryProject(r)));
}

// Without a stored policy: the permissive mode and no list (null); a stored
// policy with no commands answers [].
void RunnerPolicy(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  auto policy = s.Store(r).GetProjectPolicy(r.context(), QueryProject(r));
  if (!policy) {
    net::WriteError(w, 500, policy.error().text());
    return;
  }
  base::OrderedJson reply;
  // An empty commandMode and a null list mark the case where no policy is stored.
  if (!policy->has_value()) {
    reply["commandMode"] = "";
    reply["allowedCommands"] = nullptr;
  } else {
    const record::ProjectPolicy& p = **policy;
    reply["commandMode"] = p.command_mode;
    // A stored policy whose list is nil answers [], which differs from the null of the no-policy
    // case.
    reply["allowedCommands"] = p.allowed_commands.nil()
                                   ? base::OrderedJson::array()
                                   : record::ToJson(p.allowed_commands);
  }
  WriteJSON(w, 200, reply);
}

}  // namespace

// Budget, policy and land policy each take POST, GET and DELETE on one path; the project travels
// in the body or the query, never in the path.
void RegisterPolicyRoutes(RouteTable& t) {
  t.Handle("POST /budget", SetBudget);
  t.Handle("GET /budget", GetBudget);
  t.Handle("DELETE /budget", DeleteBudget);
  t.Handle("POST /policy", SetPolicy);
  t.Handle("GET /policy", GetPolicy);
  t.Handle("DELETE /policy", DeletePolicy);
  t.Handle("POST /land-policy", SetLandPolicy);
  t.Handle("GET /land-policy", GetLandPolicy);
  t.Handle("DELETE /land-policy", DeleteLandPolicy);
  t.Handle("GET /runner/policy", RunnerPolicy);
}

}  // namespace kelvo::api
