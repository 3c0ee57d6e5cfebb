// Every route method against a fake coordinator: the request as sent (method,
// raw target, body bytes), the decoded result, and the refused call's text
// with the method's own prefix.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/json.h"
#include "net/testkit.h"

namespace kelvo::apiclient {
namespace {

using base::Context;
using base::Sprintf;
using net::testkit::FakeServer;
using Call =
    std::function<base::Result<std::string>(const Client&, const Context&)>;

// An id a person might type: it has to stay one path segment.
constexpr char kId[] = "a/b c";
constexpr char kEsc[] = "a%2Fb%20c";

base::Result<std::string> Done(const base::Status& st) {
  if (!st) return base::Unexpected(st.error());
  return std::string("ok");
}

template <typename T>
base::Result<std::string> Done(const base::Result<T>& r) {
  if (!r) return base::Unexpected(r.error());
  return std::string("ok");
}

template <typename T, typename F>
base::Result<std::string> Show(const base::Result<T>& r, F f) {
  if (!r) return base::Unexpected(r.error());
  return f(*r);
}

template <typename T>
base::Result<std::string> Count(const base::Result<std::vector<T>>& r) {
  return Show(r, [](const auto& v) { return Sprintf("%d", v.size()); });
}

std::string Dump(const nlohmann::ordered_json& j) { return base::DumpJson(j); }

struct Case {
  std::string name;
  Call call;
  std::string method;
  std::string target;
  std::optional<std::string> body;  // nullopt: none sent
  int status;                       // the answer that counts as success
  std::string reply;
  std::string want;    // the decoded result, as the call's summary
  std::string prefix;  // put before the request core's error
};

std::string P(std::string_view suffix) { return "/" + std::string(suffix); }

std::vector<Case> TaskCases() {
  record::Task task;
  task.brief = "do it";
  task.priority = 2;
  task.deps = record::StrList::Empty();
  record::Message msg;
  msg.sender = "al";
  msg.recipient = "bob";
  msg.body = "hi";
  record::Claim claim;
  claim.project = "p";
  claim.worker = "w";
  claim.paths = {"src/a.cpp"};
  record::Endpoint ep;
  ep.provider = "ollama";
  ep.address = "http://gpu:11434";
  ep.model = "m";
  ep.cost_in_per_mtok = 0.25;
  record::Job job;
  job.name = "nightly";
  job.host = "h";
  std::string esc = kEsc;
  return {
      {"CreateTask",
       [task](auto& c, auto& ctx) { return c.CreateTask(ctx, task); }, "POST",
       "/tasks", Dump(record::ToJson(task)), 200, R"({"id":"t1"})", "t1",
       "create task: "},
      {"ListTasks keys sorted",
       [](auto& c, auto& ctx) {
         return Show(c.ListTasks(ctx, "queued", "my proj"), [](auto& v) {
           return Sprintf("%t %d %s", v.nil(), v.size(), v[1].id);
         });
       },
       "GET", "/tasks?project=my+proj&status=queued", std::nullopt, 200,
       R"([{"id":"t1"},{"id":"t2"}])", "false 2 t2", "list tasks: "},
      {"ListTasks empty filters left out, null kept apart",
       [](auto& c, auto& ctx) {
         return Show(c.ListTasks(ctx, "", ""), [](auto& v) {
           return Sprintf("%t %d", v.nil(), v.size());
         });
       },
       "GET", "/tasks", std::nullopt, 200, "null", "true 0", "list tasks: "},
      {"ListTasks [] is not null",
       [](auto& c, auto& ctx) {
         return Show(c.ListTasks(ctx, "", "p"), [](auto& v) {
           return Sprintf("%t %d", v.nil(), v.size());
         });
       },
       "GET", "/tasks?project=p", std::nullopt, 200, "[]", "false 0",
       "list tasks: "},
      {"ClaimTask",
       [](auto& c, auto& ctx) {
         return Done(c.ClaimTask(ctx, kId, "seat one"));
       },
       "POST", "/tasks/" + esc + "/claim", R"({"worker":"seat one"})", 204, "",
       "ok", ""},
      {"CompleteTask",
       [](auto& c, auto& ctx) {
         return Done(c.CompleteTask(ctx, kId, "branch=x"));
       },
       "POST", "/tasks/" + esc + "/complete", R"({"resultRef":"branch=x"})",
       204, "", "ok", ""},
      {"ReviewTask",
       [](auto& c, auto& ctx) {
         return Done(c.ReviewTask(ctx, kId, "approve"));
       },
       "POST", "/tasks/" + esc + "/review", R"({"verdict":"approve"})", 204, "",
       "ok", ""},
      {"SetTaskProject",
       [](auto& c, auto& ctx) { return Done(c.SetTaskProject(ctx, kId, "p")); },
       "POST", "/tasks/" + esc + "/project", R"({"project":"p"})", 204, "",
       "ok", ""},
      {"LandTask defaults: no body",
       [](auto& c, auto& ctx) {
         return Show(c.LandTask(ctx, kId, "", "", false, false),
                     [](auto& r) { return r.result + "|" + r.merged; });
       },
       "POST", "/tasks/" + esc + "/land", std::nullopt, 200,
       R"({"result":"branch=b\nlanded-branch=b","merged":"merged #4","branch":"b","mergeError":""})",
       "branch=b\nlanded-branch=b|merged #4", ""},
      {"LandTask base main alone: no body",
       [](auto& c, auto& ctx) {
         return Done(c.LandTask(ctx, kId, "", "main", false, false));
       },
       "POST", "/tasks/" + esc + "/land", std::nullopt, 200, "{}", "ok", ""},
      {"LandTask base develop alone still sends it",
       [](auto& c, auto& ctx) {
         return Done(c.LandTask(ctx, kId, "", "develop", false, false));
       },
       "POST", "/tasks/" + esc + "/land",
       R"({"branch":"","base":"develop","force":false,"squash":false})", 200,
       "{}", "ok", ""},
      {"LandTask force with an empty branch",
       [](auto& c, auto& ctx) {
         return Done(c.LandTask(ctx, kId, "", "", true, false));
       },
       "POST", "/tasks/" + esc + "/land",
       R"({"branch":"","base":"","force":true,"squash":false})", 200, "{}",
       "ok", ""},
      {"LandTask branch and squash",
       [](auto& c, auto& ctx) {
         return Done(c.LandTask(ctx, kId, "feat", "", false, true));
       },
       "POST", "/tasks/" + esc + "/land",
       R"({"branch":"feat","base":"","force":false,"squash":true})", 200, "{}",
       "ok", ""},
      {"CancelPipeline",
       [](auto& c, auto& ctx) {
         return Show(c.CancelPipeline(ctx, kId), [](auto& r) {
           return Sprintf("%t %s", r.cancelled, r.previous);
         });
       },
       "POST", "/tasks/" + esc + "/cancel", std::nullopt, 200,
       R"({"cancelled":true,"previous":"running"})", "true running", ""},
      {"RevalidateTask",
       [](auto& c, auto& ctx) {
         return Show(c.RevalidateTask(ctx, kId), [](auto& r) {
           return Sprintf("%s %s %s %s %t", r.task, r.pipeline, r.draft,
                          r.branch, r.passed);
         });
       },
       "POST", "/tasks/" + esc + "/revalidate", std::nullopt, 200,
       R"({"task":"t","pipeline":"p","draft":"d","branch":"b","passed":true})",
       "t p d b true", "revalidate task a/b c: "},
      {"ListPipelines status always sent",
       [](auto& c, auto& ctx) { return Count(c.ListPipelines(ctx, "")); },
       "GET", "/pipelines?status=", std::nullopt, 200,
       R"([{"parentTask":"p"}])", "1", "list pipelines: "},
      {"ListPipelines status escaped",
       [](auto& c, auto& ctx) { return Count(c.ListPipelines(ctx, "a b&c")); },
       "GET", "/pipelines?status=a+b%26c", std::nullopt, 200, "[]", "0",
       "list pipelines: "},
      {"PipelineByTaskID",
       [](auto& c, auto& ctx) {
         return Show(c.PipelineByTaskID(ctx, kId),
                     [](auto& p) { return p.parent_task; });
       },
       "GET", "/pipelines/by-task/" + esc, std::nullopt, 200,
       R"({"parentTask":"p1"})", "p1", "pipeline by task a/b c: "},
      {"ListTaskFiles",
       [](auto& c, auto& ctx) { return Count(c.ListTaskFiles(ctx, kId)); },
       "GET", "/tasks/" + esc + "/files", std::nullopt, 200, R"([{"id":"f1"}])",
       "1", ""},
      {"GetFileMeta",
       [](auto& c, auto& ctx) {
         return Show(c.GetFileMeta(ctx, kId), [](auto& f) { return f.name; });
       },
       "GET", "/files/" + esc + "/meta", std::nullopt, 200,
       R"({"id":"f1","name":"a.txt"})", "a.txt", ""},
      {"SendMessage",
       [msg](auto& c, auto& ctx) { return c.SendMessage(ctx, msg); }, "POST",
       "/messages", Dump(record::ToJson(msg)), 200, R"({"id":"m1"})", "m1",
       "send message: "},
      {"Inbox plain",
       [](auto& c, auto& ctx) { return Count(c.Inbox(ctx, "", "", false)); },
       "GET", "/messages", std::nullopt, 200, "[]", "0", "inbox: "},
      {"Inbox every filter",
       [](auto& c, auto& ctx) { return Count(c.Inbox(ctx, "p", "bob", true)); },
       "GET", "/messages?project=p&to=bob&unacked=1", std::nullopt, 200,
       R"([{"id":"m"}])", "1", "inbox: "},
      {"OpenMessage",
       [](auto& c, auto& ctx) {
         return Show(c.OpenMessage(ctx, kId, "bob"),
                     [](auto& m) { return m.body; });
       },
       "POST", "/messages/" + esc + "/open?to=bob", std::nullopt, 200,
       R"({"body":"hi"})", "hi", "msg show: "},
      {"MarkReadMessage empty recipient still sent",
       [](auto& c, auto& ctx) { return Done(c.MarkReadMessage(ctx, kId, "")); },
       "POST", "/messages/" + esc + "/read?to=", std::nullopt, 204, "", "ok",
       ""},
      {"UnreadMessage",
       [](auto& c, auto& ctx) {
         return Done(c.UnreadMessage(ctx, kId, "bob"));
       },
       "DELETE", "/messages/" + esc + "/read?to=bob", std::nullopt, 204, "",
       "ok", ""},
      {"AckMessage",
       [](auto& c, auto& ctx) { return Done(c.AckMessage(ctx, kId, "b b")); },
       "POST", "/messages/" + esc + "/ack?to=b+b", std::nullopt, 204, "", "ok",
       ""},
      {"MessageStatus",
       [](auto& c, auto& ctx) {
         return Show(c.MessageStatus(ctx, kId, "al"), [](auto& s) {
           return Sprintf("%s %d", s.message.id, s.deliveries.size());
         });
       },
       "GET", "/messages/" + esc + "/status?from=al", std::nullopt, 200,
       R"({"message":{"id":"m1"},"deliveries":[{"recipient":"bob"}]})", "m1 1",
       "msg status: "},
      {"CreateClaim",
       [claim](auto& c, auto& ctx) { return c.CreateClaim(ctx, claim); },
       "POST", "/claims", Dump(record::ToJson(claim)), 200, R"({"id":"c1"})",
       "c1", "create claim: "},
      {"ListClaims all",
       [](auto& c, auto& ctx) { return Count(c.ListClaims(ctx, "")); }, "GET",
       "/claims", std::nullopt, 200, "[]", "0", "list claims: "},
      {"ListClaims project",
       [](auto& c, auto& ctx) { return Count(c.ListClaims(ctx, "p q")); },
       "GET", "/claims?project=p+q", std::nullopt, 200, "[]", "0",
       "list claims: "},
      {"ReleaseClaim empty worker still sent",
       [](auto& c, auto& ctx) { return Done(c.ReleaseClaim(ctx, kId, "")); },
       "DELETE", "/claims/" + esc + "?worker=", std::nullopt, 204, "", "ok",
       ""},
      {"RegisterWorkerScoped",
       [](auto& c, auto& ctx) {
         return c.RegisterWorkerScoped(ctx, "w", {"can-execute"},
                                       record::JSONMap{{"role", "dev"}},
                                       record::StrList());
       },
       "POST", "/workers/register",
       R"({"name":"w","capabilities":["can-execute"],"pipelines":null,"metadata":{"role":"dev"}})",
       200, R"({"id":"w1","name":"w"})", "w1", "register worker: "},
      {"Heartbeat status alone",
       [](auto& c, auto& ctx) {
         return Done(c.Heartbeat(ctx, kId, "idle", std::nullopt, ""));
       },
       "POST", "/workers/" + esc + "/heartbeat", R"({"status":"idle"})", 204,
       "", "ok", ""},
      {"Heartbeat every key, tier 0 included",
       [](auto& c, auto& ctx) {
         return Done(c.Heartbeat(ctx, kId, "working", 0, "seat"));
       },
       "POST", "/workers/" + esc + "/heartbeat",
       R"({"status":"working","maxTier":0,"expectedName":"seat"})", 204, "",
       "ok", ""},
      {"ListWorkers",
       [](auto& c, auto& ctx) { return Count(c.ListWorkers(ctx)); }, "GET",
       "/workers", std::nullopt, 200, R"([{"id":"w"},{"id":"x"}])", "2",
       "list workers: "},
      {"DeleteWorker",
       [](auto& c, auto& ctx) { return Done(c.DeleteWorker(ctx, kId)); },
       "DELETE", "/workers/" + esc, std::nullopt, 204, "", "ok", ""},
      {"ListEndpoints",
       [](auto& c, auto& ctx) { return Count(c.ListEndpoints(ctx)); }, "GET",
       "/endpoints", std::nullopt, 200, "null", "0", "list endpoints: "},
      {"AddEndpoint",
       [ep](auto& c, auto& ctx) { return c.AddEndpoint(ctx, ep); }, "POST",
       "/endpoints", Dump(record::ToJson(ep)), 200, R"({"id":"e1"})", "e1",
       "add endpoint: "},
      {"DeleteEndpoint",
       [](auto& c, auto& ctx) { return Done(c.DeleteEndpoint(ctx, kId)); },
       "DELETE", "/endpoints/" + esc, std::nullopt, 204, "", "ok", ""},
      {"RunnerVersion", [](auto& c, auto& ctx) { return c.RunnerVersion(ctx); },
       "GET", "/runner/version", std::nullopt, 200,
       R"({"version":"v","sha256":"abc"})", "abc", "runner version: "},
      {"ListProjects",
       [](auto& c, auto& ctx) { return Count(c.ListProjects(ctx)); }, "GET",
       "/projects", std::nullopt, 200, R"([{"name":"p"}])", "1",
       "list projects: "},
      {"CreateProject",
       [](auto& c, auto& ctx) { return Done(c.CreateProject(ctx, "my proj")); },
       "POST", "/projects", R"({"name":"my proj"})", 204, "", "ok", ""},
      {"RetireProject",
       [](auto& c, auto& ctx) { return Done(c.RetireProject(ctx, kId)); },
       "POST", "/projects/" + esc + "/retire", std::nullopt, 204, "", "ok", ""},
      {"ReactivateProject",
       [](auto& c, auto& ctx) { return Done(c.ReactivateProject(ctx, kId)); },
       "POST", "/projects/" + esc + "/reactivate", std::nullopt, 204, "", "ok",
       ""},
      {"DeleteProject",
       [](auto& c, auto& ctx) { return Done(c.DeleteProject(ctx, kId)); },
       "DELETE", "/projects/" + esc, std::nullopt, 204, "", "ok", ""},
      {"SetProjectConfig only the given keys, empty ones kept",
       [](auto& c, auto& ctx) {
         ProjectConfig cfg;
         cfg.repo_url = "git@h:r";
         cfg.build_test = "";
         return Done(c.SetProjectConfig(ctx, kId, cfg));
       },
       "POST", "/projects/" + esc + "/config",
       R"({"repoUrl":"git@h:r","buildTest":""})", 204, "", "ok", ""},
      {"SetProjectConfig nothing given",
       [](auto& c, auto& ctx) {
         return Done(c.SetProjectConfig(ctx, "p", ProjectConfig{}));
       },
       "POST", "/projects/p/config", "{}", 204, "", "ok", ""},
      {"GetProjectConfig missing keys read empty",
       [](auto& c, auto& ctx) {
         return Show(c.GetProjectConfig(ctx, "p"), [](auto& r) {
           return *r.repo_url + "|" + *r.base_ref + "|" + *r.build_test;
         });
       },
       "GET", "/projects/p/config", std::nullopt, 200,
       R"({"repoUrl":"u","other":"x"})", "u||", "get project config: "},
      {"GetProtocol empty project still sent",
       [](auto& c, auto& ctx) { return c.GetProtocol(ctx, ""); }, "GET",
       "/protocol?project=", std::nullopt, 200,
       R"({"project":"default","content":"be kind"})", "be kind",
       "get protocol: "},
      {"SetProtocol",
       [](auto& c, auto& ctx) { return Done(c.SetProtocol(ctx, "p", "text")); },
       "PUT", "/protocol?project=p", R"({"content":"text"})", 204, "", "ok",
       ""},
      {"SetFact",
       [](auto& c, auto& ctx) { return Done(c.SetFact(ctx, "p", "k", "v")); },
       "PUT", "/facts", R"({"project":"p","key":"k","value":"v"})", 204, "",
       "ok", ""},
      {"GetFact empty key still sent",
       [](auto& c, auto& ctx) { return c.GetFact(ctx, "", ""); }, "GET",
       "/facts?key=", std::nullopt, 200, R"({"value":"v"})", "v", "get fact: "},
      {"GetFact key and project",
       [](auto& c, auto& ctx) { return c.GetFact(ctx, "p", "k"); }, "GET",
       "/facts?key=k&project=p", std::nullopt, 200, R"({"value":"v"})", "v",
       "get fact: "},
      {"ListFacts",
       [](auto& c, auto& ctx) { return Count(c.ListFacts(ctx, "")); }, "GET",
       "/facts", std::nullopt, 200, R"([{"key":"k"}])", "1", "list facts: "},
      {"ListFacts project",
       [](auto& c, auto& ctx) { return Count(c.ListFacts(ctx, "p")); }, "GET",
       "/facts?project=p", std::nullopt, 200, "[]", "0", "list facts: "},
      {"ListJobs",
       [](auto& c, auto& ctx) { return Count(c.ListJobs(ctx, "h", "p")); },
       "GET", "/jobs?host=h&project=p", std::nullopt, 200, "[]", "0",
       "list jobs: "},
      {"SetJob", [job](auto& c, auto& ctx) { return Done(c.SetJob(ctx, job)); },
       "POST", "/jobs", Dump(record::ToJson(job)), 204, "", "ok", ""},
      {"DeleteJob",
       [](auto& c, auto& ctx) {
         return Done(c.DeleteJob(ctx, "nightly build"));
       },
       "DELETE", "/jobs/nightly%20build", std::nullopt, 204, "", "ok", ""},
  };
}

std::vector<Case> AdminCases() {
  record::TrackerConfig tracker;
  tracker.project = "p";
  tracker.provider = "jira";
  tracker.token = "tk";
  record::NotifyTarget target;
  target.project = "p";
  target.target = "slack";
  target.url = "https://hooks/x";
  record::SSOConfig sso;
  sso.issuer = "https://id";
  record::SAMLConfig saml;
  record::EnrollProfile profile;
  profile.poll_interval_sec = 3;
  record::Report report;
  report.kind = "bug";
  report.title = "t";
  auto map = [](auto& m) {
    return Sprintf("%s %t", base::DumpJson(m), m["n"].is_number_float());
  };
  std::string esc = kEsc;
  return {
      {"SetGitHub",
       [](auto& c, auto& ctx) {
         return Done(c.SetGitHub(ctx, "p", "o/r", "tk"));
       },
       "POST", "/integrations/github",
       R"({"project":"p","repo":"o/r","token":"tk"})", 200, "{}", "ok", ""},
      {"GetGitHub no project: no query",
       [map](auto& c, auto& ctx) { return Show(c.GetGitHub(ctx, ""), map); },
       "GET", "/integrations/github", std::nullopt, 200,
       R"({"n":3,"hasToken":true})", R"({"hasToken":true,"n":3} true)", ""},
      {"GetGitHub project",
       [map](auto& c, auto& ctx) { return Show(c.GetGitHub(ctx, "p"), map); },
       "GET", "/integrations/github?project=p", std::nullopt, 200, R"({"n":1})",
       R"({"n":1} true)", ""},
      {"SetForge",
       [](auto& c, auto& ctx) {
         return Done(c.SetForge(ctx, "p", "forgejo", "https://f", "o/r", "tk"));
       },
       "POST", "/integrations/forge",
       R"({"project":"p","provider":"forgejo","serverUrl":"https://f","repo":"o/r","token":"tk"})",
       200, "{}", "ok", ""},
      {"GetForge empty project: no query",
       [map](auto& c, auto& ctx) { return Show(c.GetForge(ctx, ""), map); },
       "GET", "/integrations/forge", std::nullopt, 200, R"({"n":2})",
       R"({"n":2} true)", ""},
      {"DeleteForge",
       [](auto& c, auto& ctx) { return Done(c.DeleteForge(ctx, "p")); },
       "DELETE", "/integrations/forge?project=p", std::nullopt, 204, "", "ok",
       ""},
      {"SetForgeDefault",
       [](auto& c, auto& ctx) {
         return Done(
             c.SetForgeDefault(ctx, "forgejo", "https://f", "org", "tk"));
       },
       "POST", "/integrations/forge/default",
       R"({"provider":"forgejo","serverUrl":"https://f","owner":"org","token":"tk"})",
       200, "{}", "ok", ""},
      {"GetForgeDefault",
       [map](auto& c, auto& ctx) { return Show(c.GetForgeDefault(ctx), map); },
       "GET", "/integrations/forge/default", std::nullopt, 200, R"({"n":0.5})",
       R"({"n":0.5} true)", ""},
      {"GetTracker empty project still sent",
       [](auto& c, auto& ctx) {
         return Show(c.GetTracker(ctx, ""), [](auto& t) {
           return Sprintf("%t %s %s %v", t.configured, t.provider,
                          t.status_done, t.supported);
         });
       },
       "GET", "/integrations/tracker?project=", std::nullopt, 200,
       R"({"configured":true,"provider":"jira","statusDone":"Done","supported":["jira","linear"]})",
       "true jira Done [jira linear]", "get tracker: "},
      {"SetTracker token included",
       [tracker](auto& c, auto& ctx) {
         return Done(c.SetTracker(ctx, tracker));
       },
       "POST", "/integrations/tracker", Dump(record::ToJson(tracker)), 200,
       "{}", "ok", "set tracker: "},
      {"DeleteTracker",
       [](auto& c, auto& ctx) { return Done(c.DeleteTracker(ctx, "p")); },
       "DELETE", "/integrations/tracker?project=p", std::nullopt, 204, "", "ok",
       "delete tracker: "},
      {"GetNotify",
       [](auto& c, auto& ctx) {
         return Show(c.GetNotify(ctx, "p"), [](auto& n) {
           return Sprintf("%s %s %t %v", n.project, n.targets.at(0).target,
                          n.targets.at(0).has_token, n.supported);
         });
       },
       "GET", "/integrations/notify?project=p", std::nullopt, 200,
       R"({"project":"p","targets":[{"target":"slack","hasToken":true}],"supported":["slack"]})",
       "p slack true [slack]", "get notify: "},
      {"SetNotify",
       [target](auto& c, auto& ctx) { return Done(c.SetNotify(ctx, target)); },
       "POST", "/integrations/notify", Dump(record::ToJson(target)), 200, "{}",
       "ok", "set notify: "},
      {"DeleteNotify every target",
       [](auto& c, auto& ctx) { return Done(c.DeleteNotify(ctx, "p", "")); },
       "DELETE", "/integrations/notify?project=p", std::nullopt, 204, "", "ok",
       "delete notify: "},
      {"DeleteNotify one target",
       [](auto& c, auto& ctx) {
         return Done(c.DeleteNotify(ctx, "", "slack chan"));
       },
       "DELETE", "/integrations/notify?project=&target=slack+chan",
       std::nullopt, 204, "", "ok", "delete notify: "},
      {"TestNotify",
       [map](auto& c, auto& ctx) { return Show(c.TestNotify(ctx, "p"), map); },
       "POST", "/integrations/notify/test?project=p", std::nullopt, 200,
       R"({"n":1,"sent":2})", R"({"n":1,"sent":2} true)", "test notify: "},
      {"GetBudget",
       [](auto& c, auto& ctx) {
         return Show(c.GetBudget(ctx, "p"), [](auto& b) {
           return Sprintf("%t %s %g %d %t %g %g", b.configured, b.project,
                          b.monthly_limit, b.alert_pct, b.hard_stop,
                          b.spent_mtd, b.pct_used);
         });
       },
       "GET", "/budget?project=p", std::nullopt, 200,
       R"({"configured":true,"project":"p","monthlyLimit":50.5,"alertPct":80,"hardStop":true,"spentMTD":1.25,"pctUsed":2.5})",
       "true p 50.5 80 true 1.25 2.5", "get budget: "},
      {"SetBudget",
       [](auto& c, auto& ctx) {
         return Done(c.SetBudget(ctx, "p", 50.5, 80, true));
       },
       "POST", "/budget",
       R"({"project":"p","monthlyLimit":50.5,"alertPct":80,"hardStop":true})",
       200, "{}", "ok", "set budget: "},
      {"DeleteBudget",
       [](auto& c, auto& ctx) { return Done(c.DeleteBudget(ctx, "")); },
       "DELETE", "/budget?project=", std::nullopt, 204, "", "ok",
       "delete budget: "},
      {"GetPolicy",
       [](auto& c, auto& ctx) {
         return Show(c.GetPolicy(ctx, "p"), [](auto& p) {
           return Sprintf("%s %t %t", p.project, p.configured, p.local_only);
         });
       },
       "GET", "/policy?project=p", std::nullopt, 200,
       R"({"project":"p","configured":true,"localOnly":true,"commandMode":"strict"})",
       "p true true", "get policy: "},
      {"SetPolicy",
       [](auto& c, auto& ctx) {
         return Done(c.SetPolicy(ctx, "p", true, "strict", {"make"}));
       },
       "POST", "/policy",
       R"({"project":"p","localOnly":true,"commandMode":"strict","allowedCommands":["make"]})",
       200, "{}", "ok", "set policy: "},
      {"DeletePolicy",
       [](auto& c, auto& ctx) { return Done(c.DeletePolicy(ctx, "p")); },
       "DELETE", "/policy?project=p", std::nullopt, 204, "", "ok",
       "delete policy: "},
      {"GetLandPolicy",
       [](auto& c, auto& ctx) {
         return Show(c.GetLandPolicy(ctx, "p"), [](auto& p) {
           return Sprintf("%t %d %v", p.configured, p.min_approvers,
                          p.allowed_landers);
         });
       },
       "GET", "/land-policy?project=p", std::nullopt, 200,
       R"({"project":"p","configured":true,"minApprovers":2,"allowedLanders":["admin"]})",
       "true 2 [admin]", "get land policy: "},
      {"SetLandPolicy",
       [](auto& c, auto& ctx) {
         return Done(c.SetLandPolicy(ctx, "p", 2, record::StrList()));
       },
       "POST", "/land-policy",
       R"({"project":"p","minApprovers":2,"allowedLanders":null})", 200, "{}",
       "ok", "set land policy: "},
      {"DeleteLandPolicy",
       [](auto& c, auto& ctx) { return Done(c.DeleteLandPolicy(ctx, "p")); },
       "DELETE", "/land-policy?project=p", std::nullopt, 204, "", "ok",
       "delete land policy: "},
      {"GetFrontier", [](auto& c, auto& ctx) { return c.GetFrontier(ctx); },
       "GET", "/frontier", std::nullopt, 200, R"({"mode":"local-first"})",
       "local-first", "get frontier: "},
      {"SetFrontier returns the stored mode",
       [](auto& c, auto& ctx) { return c.SetFrontier(ctx, "LOCAL"); }, "POST",
       "/frontier", R"({"mode":"LOCAL"})", 200, R"({"mode":"local"})", "local",
       "set frontier: "},
      {"CreateAccount",
       [](auto& c, auto& ctx) {
         return Show(c.CreateAccount(ctx, "ann", "pw", "", "user", ""),
                     [](auto& a) { return a.id + " " + a.username; });
       },
       "POST", "/accounts",
       R"({"username":"ann","password":"pw","displayName":"","role":"user","project":""})",
       200, R"({"id":"a1","username":"ann"})", "a1 ann", "create account: "},
      {"ListAccounts",
       [](auto& c, auto& ctx) { return Count(c.ListAccounts(ctx)); }, "GET",
       "/accounts", std::nullopt, 200, R"([{"id":"a1"}])", "1",
       "list accounts: "},
      {"SetAccountDisabled",
       [](auto& c, auto& ctx) {
         return Done(c.SetAccountDisabled(ctx, kId, true));
       },
       "POST", "/accounts/" + esc + "/disable", R"({"disabled":true})", 204, "",
       "ok", ""},
      {"SetAccountRole",
       [](auto& c, auto& ctx) {
         return Done(c.SetAccountRole(ctx, kId, "admin"));
       },
       "POST", "/accounts/" + esc + "/role", R"({"role":"admin"})", 204, "",
       "ok", ""},
      {"DeleteAccount",
       [](auto& c, auto& ctx) { return Done(c.DeleteAccount(ctx, kId)); },
       "DELETE", "/accounts/" + esc, std::nullopt, 204, "", "ok", ""},
      {"CreateToken",
       [](auto& c, auto& ctx) {
         return Show(c.CreateToken(ctx, "ci", "runner", "p"),
                     [](auto& r) { return r.id + " " + r.secret; });
       },
       "POST", "/tokens", R"({"name":"ci","role":"runner","project":"p"})", 200,
       R"({"id":"t1","secret":"kv_s"})", "t1 kv_s", ""},
      {"ListTokens",
       [](auto& c, auto& ctx) { return Count(c.ListTokens(ctx)); }, "GET",
       "/tokens", std::nullopt, 200, R"([{"id":"t1"}])", "1", ""},
      {"RevokeToken",
       [](auto& c, auto& ctx) { return Done(c.RevokeToken(ctx, kId)); },
       "DELETE", "/tokens/" + esc, std::nullopt, 204, "", "ok", ""},
      {"GetSSO",
       [](auto& c, auto& ctx) {
         return Show(c.GetSSO(ctx), [](auto& s) {
           return Sprintf("%t %s %t", s.enabled, s.client_id, s.has_secret);
         });
       },
       "GET", "/sso/config", std::nullopt, 200,
       R"({"configured":true,"enabled":true,"clientId":"cid","hasSecret":true})",
       "true cid true", "get sso: "},
      {"SetSSO", [sso](auto& c, auto& ctx) { return Done(c.SetSSO(ctx, sso)); },
       "POST", "/sso/config", Dump(record::ToJson(sso)), 200, "{}", "ok",
       "set sso: "},
      {"GetSAML",
       [](auto& c, auto& ctx) {
         return Show(c.GetSAML(ctx), [](auto& s) {
           return Sprintf("%s %t %t", s.sp_entity_id, s.allow_idp_initiated,
                          s.has_keypair);
         });
       },
       "GET", "/saml/config", std::nullopt, 200,
       R"({"spEntityId":"sp","allowIdpInitiated":true,"hasKeypair":true})",
       "sp true true", "get saml: "},
      {"SetSAML",
       [saml](auto& c, auto& ctx) { return Done(c.SetSAML(ctx, saml)); },
       "POST", "/saml/config", Dump(record::ToJson(saml)), 200, "{}", "ok",
       "set saml: "},
      {"GetEnrollProfile",
       [](auto& c, auto& ctx) {
         return Show(c.GetEnrollProfile(ctx), [](auto& p) {
           return Sprintf("%d %s", p.poll_interval_sec,
                          p.frontier_endpoints->at(0).api_key);
         });
       },
       "GET", "/enroll", std::nullopt, 200,
       R"({"pollIntervalSec":7,"frontierEndpoints":[{"provider":"anthropic","apiKey":"sk"}]})",
       "7 sk", "get enroll profile: "},
      {"SetEnrollProfile",
       [profile](auto& c, auto& ctx) {
         return Done(c.SetEnrollProfile(ctx, profile));
       },
       "PUT", "/enroll", Dump(record::ToJson(profile)), 204, "", "ok", ""},
      {"CreateReport",
       [report](auto& c, auto& ctx) { return c.CreateReport(ctx, report); },
       "POST", "/reports", Dump(record::ToJson(report)), 200,
       R"({"id":"r1","ghUrl":"https://f/i/1"})", "r1", ""},
      {"ListReports keys sorted",
       [](auto& c, auto& ctx) {
         return Count(c.ListReports(ctx, "bug", "open", "p"));
       },
       "GET", "/reports?kind=bug&project=p&status=open", std::nullopt, 200,
       "[]", "0", ""},
      {"ListReports no filter",
       [](auto& c, auto& ctx) { return Count(c.ListReports(ctx, "", "", "")); },
       "GET", "/reports", std::nullopt, 200, "[]", "0", ""},
      {"SetReportStatus",
       [](auto& c, auto& ctx) {
         return Done(c.SetReportStatus(ctx, kId, "closed"));
       },
       "POST", "/reports/" + esc + "/status", R"({"status":"closed"})", 200,
       "{}", "ok", ""},
      {"ListAudit limit 0: no query",
       [](auto& c, auto& ctx) { return Count(c.ListAudit(ctx, 0)); }, "GET",
       "/audit", std::nullopt, 200, R"([{"id":1}])", "1", "list audit: "},
      {"ListAudit limit",
       [](auto& c, auto& ctx) { return Count(c.ListAudit(ctx, 5)); }, "GET",
       "/audit?limit=5", std::nullopt, 200, "[]", "0", "list audit: "},
      {"AuditVerify",
       [](auto& c, auto& ctx) {
         return Show(c.AuditVerify(ctx), [](auto& v) {
           return Sprintf("%t %d %d %d", v.ok, v.entries, v.legacy,
                          v.broken_at);
         });
       },
       "GET", "/audit/verify", std::nullopt, 200,
       R"({"ok":false,"entries":9,"legacy":2,"brokenAt":7})", "false 9 2 7",
       "verify audit: "},
      {"ListDiag keys sorted",
       [](auto& c, auto& ctx) {
         return Count(c.ListDiag(ctx, "error", "t 1", 100, 5));
       },
       "GET", "/diag?level=error&limit=5&since=100&task=t+1", std::nullopt, 200,
       "[]", "0", "list diag: "},
      {"ListDiag zeros left out",
       [](auto& c, auto& ctx) { return Count(c.ListDiag(ctx, "", "", 0, 0)); },
       "GET", "/diag", std::nullopt, 200, "[]", "0", "list diag: "},
      {"ListWakes role and limit: limit first",
       [](auto& c, auto& ctx) {
         return Show(c.ListWakes(ctx, "mgr", 0, 0, 10),
                     [](auto& v) { return v.at(0).role; });
       },
       "GET", "/wakes?limit=10&role=mgr", std::nullopt, 200,
       R"([{"Role":"mgr","Ts":5}])", "mgr", "list wakes: "},
      {"ListWakes every key",
       [](auto& c, auto& ctx) { return Count(c.ListWakes(ctx, "r", 1, 2, 3)); },
       "GET", "/wakes?limit=3&role=r&since=1&until=2", std::nullopt, 200, "[]",
       "0", "list wakes: "},
      {"Cost since 0 still sent",
       [](auto& c, auto& ctx) {
         return Show(c.Cost(ctx, 0), [](auto& s) {
           return Sprintf("%d %g %g", s.by_day.size(), s.frontier_avoided,
                          s.frontier_spent);
         });
       },
       "GET", "/cost?since=0", std::nullopt, 200,
       R"({"byDay":[{"day":"2026-12-01","avoided":1,"spent":2}],"frontierAvoided":1.5,"frontierSpent":2.5})",
       "1 1.5 2.5", "get cost: "},
      {"Runs",
       [](auto& c, auto& ctx) { return Count(c.Runs(ctx, "p", "", 0)); }, "GET",
       "/runs?project=p", std::nullopt, 200, "[]", "0", "get runs: "},
      {"Runs every key",
       [](auto& c, auto& ctx) { return Count(c.Runs(ctx, "p", "t", 9)); },
       "GET", "/runs?project=p&since=9&task=t", std::nullopt, 200, "[]", "0",
       "get runs: "},
      {"Stats empty keys still sent, in their order",
       [](auto& c, auto& ctx) { return Count(c.Stats(ctx, "", 0, "")); }, "GET",
       "/stats?since=0&project=&worker=", std::nullopt, 200,
       R"([{"worker":"w"}])", "1", ""},
      {"Stats escaped",
       [](auto& c, auto& ctx) { return Count(c.Stats(ctx, "a b", 5, "w&x")); },
       "GET", "/stats?since=5&project=a+b&worker=w%26x", std::nullopt, 200,
       "[]", "0", ""},
      {"SetModelCapability",
       [](auto& c, auto& ctx) {
         return Done(c.SetModelCapability(ctx, "m", 0.5));
       },
       "POST", "/models/capability", R"({"model":"m","score":0.5})", 200,
       R"({"model":"m"})", "ok", "set model capability: "},
      {"ListModelCapability",
       [](auto& c, auto& ctx) { return Count(c.ListModelCapability(ctx)); },
       "GET", "/models/capability", std::nullopt, 200,
       R"([{"model":"m","score":3}])", "1", "list model capability: "},
      {"CoordinatorVersion",
       [](auto& c, auto& ctx) {
         return Show(c.CoordinatorVersion(ctx),
                     [](auto& v) { return v.version + "|" + v.update_url; });
       },
       "GET", "/version", std::nullopt, 200,
       R"({"version":"0.1.0+5.abc","updateUrl":"https://u/update"})",
       "0.1.0+5.abc|https://u/update", "coordinator version: "},
      {"UpdateCheck sends no body",
       [](auto& c, auto& ctx) {
         return Show(c.UpdateCheck(ctx), [](auto& r) {
           return Sprintf("%s %t %t %t", r.status, r.available, r.frozen,
                          r.updated);
         });
       },
       "POST", "/update/check", std::nullopt, 200,
       R"({"status":"withheld","available":true,"frozen":true,"updated":false})",
       "withheld true true false", "update check: "},
      {"Backup", [](auto& c, auto& ctx) { return c.Backup(ctx); }, "POST",
       "/backup", std::nullopt, 200, R"({"path":"/var/backups/k.db"})",
       "/var/backups/k.db", "backup: "},
  };
}

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault({.status = c.status, .body = c.reply});
    Client client = NewClient(server.URL(), "tok");
    auto got = c.call(client, Context());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    ASSERT_EQ(server.RequestCount(), 1u);
    auto req = server.Requests()[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    if (c.body) {
      EXPECT_EQ(req.body, *c.body);
      EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.headers.Has("Content-Type"));
    }
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");

    // Refused: the method's own prefix, then the request core's text with
    // the path as sent.
    server.SetDefault({.status = 409, .body = "nope\n"});
    auto refused = c.call(client, Context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              c.prefix + c.method + " " + c.target + ": 409: nope");

    // Not found keeps its identity through the prefix.
    server.SetDefault({.status = 404});
    auto missing = c.call(client, Context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              c.prefix + c.method + " " + c.target + ": not found");
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  }
}

TEST(MethodsTest, TasksMessagesWorkersProjects) { RunCases(TaskCases()); }

TEST(MethodsTest, Administration) { RunCases(AdminCases()); }

// A typed id stays one segment of its own route. The coordinator's router
// resolves dot segments after decoding and answers with a redirect to the
// cleaned path; that redirect turns any method into a GET without a body,
// so a typed id can never write to another route.
TEST(MethodsTest, PathValuesStayOneSegment) {
  struct Case {
    const char* name;
    Call call;
    std::string want_method;
    std::string want_target;
  };
  const Case cases[] = {
      {"slashes and dot segments",
       [](auto& c, auto& ctx) {
         return Done(c.RevokeToken(ctx, "x/../../tasks"));
       },
       "DELETE", "/tokens/x%2F..%2F..%2Ftasks"},
      {"a query and a fragment",
       [](auto& c, auto& ctx) { return Done(c.RevokeToken(ctx, "a?b#c")); },
       "DELETE", "/tokens/a%3Fb%23c"},
      // Sent as literal dots, the transport itself would resolve them and
      // post to /claim.
      {"a dot-dot id",
       [](auto& c, auto& ctx) { return Done(c.ClaimTask(ctx, "..", "w")); },
       "POST", "/tasks/%2E%2E/claim"},
      {"a dot id",
       [](auto& c, auto& ctx) { return Done(c.DeleteWorker(ctx, ".")); },
       "DELETE", "/workers/%2E"},
      {"a heartbeat id",
       [](auto& c, auto& ctx) {
         return Done(c.Heartbeat(ctx, "../tasks", "idle", std::nullopt, ""));
       },
       "POST", "/workers/..%2Ftasks/heartbeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault({.status = 204});
    auto got = c.call(NewClient(server.URL(), "tok"), Context());
    auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.want_method);
    EXPECT_EQ(reqs[0].target, c.want_target);
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "GET") << reqs[i].target;
      EXPECT_EQ(reqs[i].body, "");
    }
  }
}

TEST(MethodsTest, GetTaskSearchesTheListing) {
  FakeServer server;
  server.SetDefault(
      {.status = 200,
       .body =
           R"([{"id":"abc","status":"queued"},{"id":"ABCD","status":"done"}])"});
  Client client = NewClient(server.URL(), "tok");
  auto t = client.GetTask(Context(), "abc");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->status, "queued");
  EXPECT_EQ(server.Requests().at(0).target, "/tasks");

  // Case-sensitive: "ABC" matches neither row, and this not-found is the
  // client's own, not a 404.
  auto missing = client.GetTask(Context(), "ABC");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task ABC not found");
  EXPECT_FALSE(base::Is(missing.error(), ErrNotFound));

  server.SetDefault({.status = 500, .body = "db locked"});
  auto failed = client.GetTask(Context(), "abc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "list tasks: GET /tasks: 500: db locked");
}

TEST(MethodsTest, DecodeFailuresNameTheCall) {
  struct Case {
    const char* name;
    Call call;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      // The facts route answers a list for an empty key.
      {"GetFact with an empty key",
       [](auto& c, auto& ctx) { return c.GetFact(ctx, "", ""); },
       R"([{"key":"k","value":"v"}])",
       "get fact: decode GET /facts?key= response: json: cannot unmarshal "
       "array into Go value "
       "of type Fact"},
      {"a list route answering an object",
       [](auto& c, auto& ctx) { return Count(c.ListWorkers(ctx)); },
       R"({"id":"w"})",
       "list workers: decode GET /workers response: json: cannot unmarshal "
       "object into Go value "
       "of type []Worker"},
      {"a free map answered with a list",
       [](auto& c, auto& ctx) {
         return Show(c.GetForge(ctx, ""), [](auto&) { return std::string(); });
       },
       "[]",
       "decode GET /integrations/forge response: json: cannot unmarshal array "
       "into Go value of "
       "type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault({.status = 200, .body = c.reply});
    auto got = c.call(NewClient(server.URL(), ""), Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kelvo::apiclient
