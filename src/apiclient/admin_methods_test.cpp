// The administration and reporting methods against a fake coordinator.
#include "apiclient/methods_test_util.h"

namespace kelvo::apiclient::methods_test {
namespace {

// The fixture records are filled before the list. Lambdas capture copies of them, and the expected
// bodies come from Dump(record::ToJson(...)) on the same values, so those cases track the
// serializer rather than a hand-written string.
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
  // Renders a generic map as its JSON dump plus whether "n" decoded as floating point. Every map
  // case expects "true", even for a whole 3, and the dump lists keys sorted, so
  // {"n":3,"hasToken":true} prints hasToken first.
  auto map = [](auto& m) {
    return Sprintf("%s %t", base::DumpJson(m), m["n"].is_number_float());
  };
  // Paths built from esc expect Seg(kId) to produce exactly kEsc. Holding it as std::string lets
  // "/accounts/" + esc concatenate.
  std::string esc = kEsc;
  // Each case gives, in order: the name, the call, the method and path the fake must see, the
  // request body it must receive (nullopt for none), the reply status and body, the expected
  // rendered result, and the prefix any error carries ("" where the method adds none).
  return {
      {"SetGitHub",
       [](auto& c, auto& ctx) {
         // The "{}" reply is never decoded because SetGitHub passes no reply target; Done renders
         // success as "ok".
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
         // The expected body lists keys in the same order as the ordered_json initializer in
         // SetForge.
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
         // The expected body has no project key, matching the DefaultForge record.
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
         // The empty project still goes out as "?project=", unlike the GitHub and forge getters,
         // which drop it.
         return Show(c.GetTracker(ctx, ""), [](auto& t) {
           // %v prints the supported list as space-separated names in brackets, as the expected
           // text shows.
           return Sprintf("%t %s %s %v", t.configured, t.provider,
                          t.status_done, t.supported);
         });
       },
       "GET", "/integrations/tracker?project=", std::nullopt, 200,
       R"({"configured":true,"provider":"jira","statusDone":"Done","supported":["jira","linear"]})",
       "true jira Done [jira linear]", "get tracker: "},
      {"SetTracker token included",
       [tracker](auto& c, auto& ctx) {
         // The expected body is computed from the same record, so the token has to appear in what
         // is posted.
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
         // targets.at(0) relies on the reply holding at least one target; this reply has exactly
         // one.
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
         // With an empty project the query still starts "project=", and the target's space is
         // escaped to '+'.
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
           // %g prints 50.5, 1.25 and 2.5 without trailing zeros. The reply key "spentMTD" maps to
           // spent_mtd.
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
         // The expected body checks that alert_pct goes out as the integer 80 while the limit
         // stays 50.5.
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
           // commandMode is in the reply but not printed, so this case checks only project,
           // configured and local_only.
           return Sprintf("%s %t %t", p.project, p.configured, p.local_only);
         });
       },
       "GET", "/policy?project=p", std::nullopt, 200,
       R"({"project":"p","configured":true,"localOnly":true,"commandMode":"strict"})",
       "p true true", "get policy: "},
      {"SetPolicy",
       [](auto& c, auto& ctx) {
         // The braces build a one-element StrList, which is expected in the body as ["make"].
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
         // An empty StrList must appear in the body as null, not as an empty array.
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
         // The empty display name and project are expected in the body as "" rather than being
         // left out.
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
         // SetAccountDisabled adds no context, so the error prefix is "" and the reply must be 204
         // with an empty body.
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
         // CreateToken renders the returned id and secret; it adds no error prefix.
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
           // The reply's configured key is not printed; only enabled, client_id and has_secret are
           // checked.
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
           // The booleans map from camel-case reply keys such as allowIdpInitiated and hasKeypair.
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
           // frontier_endpoints is reached through ->, then at(0), which relies on the reply
           // listing one endpoint. The api_key from the reply is expected back as sent.
           return Sprintf("%d %s", p.poll_interval_sec,
                          p.frontier_endpoints->at(0).api_key);
         });
       },
       "GET", "/enroll", std::nullopt, 200,
       R"({"pollIntervalSec":7,"frontierEndpoints":[{"provider":"anthropic","apiKey":"sk"}]})",
       "7 sk", "get enroll profile: "},
      {"SetEnrollProfile",
       [profile](auto& c, auto& ctx) {
         // The fake replies 204 with an empty body, matching the PUT and status that
         // SetEnrollProfile expects.
         return Done(c.SetEnrollProfile(ctx, profile));
       },
       "PUT", "/enroll", Dump(record::ToJson(profile)), 204, "", "ok", ""},
      {"CreateReport",
       [report](auto& c, auto& ctx) { return c.CreateReport(ctx, report); },
       "POST", "/reports", Dump(record::ToJson(report)), 200,
       R"({"id":"r1","ghUrl":"https://f/i/1"})", "r1", ""},
      {"ListReports keys sorted",
       [](auto& c, auto& ctx) {
         // The arguments go in as kind, status, project, but the query must list keys
         // alphabetically: kind, project, status.
         return Count(c.ListReports(ctx, "bug", "open", "p"));
       },
       "GET", "/reports?kind=bug&project=p&status=open", std::nullopt, 200,
       "[]", "0", ""},
      {"ListReports no filter",
       [](auto& c, auto& ctx) { return Count(c.ListReports(ctx, "", "", "")); },
       "GET", "/reports", std::nullopt, 200, "[]", "0", ""},
      {"SetReportStatus",
       [](auto& c, auto& ctx) {
         // The status is sent in a JSON body, not in the query.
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
           // A reply with ok false still decodes as a success; the broken position is read from
           // "brokenAt".
           return Sprintf("%t %d %d %d", v.ok, v.entries, v.legacy,
                          v.broken_at);
         });
       },
       "GET", "/audit/verify", std::nullopt, 200,
       R"({"ok":false,"entries":9,"legacy":2,"brokenAt":7})", "false 9 2 7",
       "verify audit: "},
      {"ListDiag keys sorted",
       [](auto& c, auto& ctx) {
         // "t 1" escapes to "t+1", and the keys come out alphabetically (level, limit, since,
         // task) whatever the argument order.
         return Count(c.ListDiag(ctx, "error", "t 1", 100, 5));
       },
       "GET", "/diag?level=error&limit=5&since=100&task=t+1", std::nullopt, 200,
       "[]", "0", "list diag: "},
      {"ListDiag zeros left out",
       [](auto& c, auto& ctx) { return Count(c.ListDiag(ctx, "", "", 0, 0)); },
       "GET", "/diag", std::nullopt, 200, "[]", "0", "list diag: "},
      {"ListWakes role and limit: limit first",
       [](auto& c, auto& ctx) {
         // Zero since and until are left out, and limit precedes role. The reply's capitalised
         // "Role" key still fills role.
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
           // Unlike ListDiag, a zero since is still sent as "since=0". by_day.size() counts the
           // one day in the reply.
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
         // The reply body is not rendered; success alone yields "ok".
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
         // The version string, build suffix included, is expected back unchanged, joined to the
         // update URL with '|'.
         return Show(c.CoordinatorVersion(ctx),
                     [](auto& v) { return v.version + "|" + v.update_url; });
       },
       "GET", "/version", std::nullopt, 200,
       R"({"version":"0.1.0+5.abc","updateUrl":"https://u/update"})",
       "0.1.0+5.abc|https://u/update", "coordinator version: "},
      {"UpdateCheck sends no body",
       [](auto& c, auto& ctx) {
         return Show(c.UpdateCheck(ctx), [](auto& r) {
           // Each boolean is decoded on its own, so status "withheld" can come with available and
           // frozen true and updated false.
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

// A single test runs the whole case table through RunCases.
TEST(MethodsTest, Administration) { RunCases(AdminCases()); }

}  // namespace
}  // namespace kelvo::apiclient::methods_test
