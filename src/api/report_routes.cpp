// Bug and feature reports: filing (mirrored at once as an issue on the
// project's forge when it has one), listing, and an administrator's status
// change, which opens or closes the mirrored issue.
//
// A forge that is missing or fails never changes the answer: the report is
// stored first, and the cause is logged.
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/log.h"
#include "forge/registry.h"
#include "record/report.h"

namespace kelvo::api {
namespace {

struct ReportStatusRequest {
  std::string status;
};

base::Status FromJson(const base::Json& j, ReportStatusRequest* req) {
  return base::JsonReader(j, "reportStatusRequest")
      .Get("status", &req->status)
      .status();
}

struct CreateReportReply {
  std::string id;
  std::string gh_url;
};

base::OrderedJson ToJson(const CreateReportReply& v) {
  base::OrderedJson j;
  j["id"] = v.id;
  j["ghUrl"] = v.gh_url;
  return j;
}

struct ReportStatusReply {
  std::string status;
  std::string gh_synced;
};

base::OrderedJson ToJson(const ReportStatusReply& v) {
  base::OrderedJson j;
  j["status"] = v.status;
  j["ghSynced"] = v.gh_synced;
  return j;
}

// Files the report as a forge issue of its project; the issue's address,
// or "" when the project has no forge or the forge failed (logged).
std::string mirrorReport(const Server& s, const net::ServerRequest& r,
                         const record::Report& rep) {
  auto cfg = s.Store(r).GetForgeConfig(r.context(), rep.project);
  if (!cfg || !cfg->has_value()) return "";
  const std::string title = "[" + rep.kind + "] " + rep.title;
  const std::string body =
      rep.body + "\n\n— filed via KelvoVorsk (report `" + rep.id +
      "`, reporter: " + (rep.reporter.empty() ? "anonymous" : rep.reporter) +
      ")";
  auto url = forge::CreateIssue(r.context(), **cfg, title, body, {rep.kind});
  if (!url) {
    base::Logf("forge mirror for report %s: %v", rep.id, url.error());
    return "";
  }
  if (auto st = s.Store(r).SetReportGitHubURL(r.context(), rep.id, *url); !st) {
    base::Logf("link report %s to forge issue: %v", rep.id, st.error());
  }
  return *url;
}

void createReport(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  record::Report in;
  if (!ReadJSON(w, r, &in)) return;
  // Only what a reporter may set is taken from the body.
  record::Report rep;
  rep.kind = in.kind;
  rep.title = in.title;
  rep.body = in.body;
  rep.status = in.status;
  rep.reporter = in.reporter;
  rep.project = in.project.empty() ? "default" : in.project;
  const Principal caller = PrincipalFrom(r);
  if (!caller.name.empty()) rep.reporter = caller.name;

  auto id = s.Store(r).CreateReport(r.context(), rep);
  if (!id) {
    net::WriteError(w, 400, id.error().text());
    return;
  }
  rep.id = *id;
  WriteJSON(w, 200, ToJson(CreateReportReply{rep.id, mirrorReport(s, r, rep)}));
}

void listReports(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  auto reports =
      s.Store(r).ListReports(r.context(), r.QueryValue("kind"),
                             r.QueryValue("status"), r.QueryValue("project"));
  if (!reports) {
    net::WriteError(w, 500, reports.error().text());
    return;
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const record::Report& rep : *reports) out.push_back(record::ToJson(rep));
  WriteJSON(w, 200, out);
}

// Opens or closes the report's forge issue to match `status`; the issue's
// address when its state was set, else "" (a failure is logged).
std::string syncReportToGitHub(const Server& s, const net::ServerRequest& r,
                               const std::string& id,
                               const std::string& status) {
  auto rep = s.Store(r).GetReport(r.context(), id);
  if (!rep || rep->gh_url.empty()) return "";
  auto cfg = s.Store(r).GetForgeConfig(r.context(), rep->project);
  if (!cfg || !cfg->has_value()) return "";
  std::string state = "open";
  std::string reason = "reopened";
  if (status == "done") {
    state = "closed";
    reason = "completed";
  } else if (status == "wontfix") {
    state = "closed";
    reason = "not_planned";
  }
  if (auto st =
          forge::SetIssueState(r.context(), **cfg, rep->gh_url, state, reason);
      !st) {
    base::Logf("sync report %s -> forge issue: %v", id, st.error());
    return "";
  }
  return rep->gh_url;
}

void setReportStatus(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  ReportStatusRequest req;
  if (!ReadJSON(w, r, &req)) return;
  const std::string id(r.PathValue("id"));
  if (auto st = s.Store(r).SetReportStatus(r.context(), id, req.status); !st) {
    if (store::IsNotFound(st.error())) {
      net::WriteError(w, 404, "no such report");
    } else {
      net::WriteError(w, 400, st.error().text());
    }
    return;
  }
  WriteJSON(w, 200,
            ToJson(ReportStatusReply{
                req.status, syncReportToGitHub(s, r, id, req.status)}));
}

}  // namespace

void RegisterReportRoutes(RouteTable& t) {
  t.Handle("POST /reports", createReport);
  t.Handle("GET /reports", listReports);
  t.Handle("POST /reports/{id}/status", setReportStatus);
}

}  // namespace kelvo::api
