// Project, integration, sign-on, policy and frontier commands in-process
// against a FakeServer coordinator: the requests they send and the lines
// they print.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cmd_test_util.h"
#include "cli/integrations.h"
#include "cli/policies.h"
#include "cli/projects.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;

class SettingsTest : public CmdTest {
 protected:
  json Body(const net::testkit::RecordedRequest& r) {
    return json::parse(r.body, nullptr, false);
  }
  // Every request target, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(SettingsTest, ProjectSetWords) {
  server_.On("POST /projects/{name}/config", {.status = 204});
  struct Case {
    std::string name;
    Args args;
    std::string want_error;
    std::string want_target;
    json want_body;
  };
  const std::vector<Case> cases = {
      {"no flag sends {}", {"p1"}, "", "/projects/p1/config", json::object()},
      {"the name after the flags, last value kept",
       {"--repo", "r1", "--build", "-x make", "--repo", "r2", "p1", "later"},
       "",
       "/projects/p1/config",
       {{"repoUrl", "r2"}, {"buildTest", "-x make"}}},
      {"an empty value is sent",
       {"p1", "--base", ""},
       "",
       "/projects/p1/config",
       {{"baseRef", ""}}},
      {"escaped as one path segment",
       {"a/b c?", "--base", "dev"},
       "",
       "/projects/a%2Fb%20c%3F/config",
       {{"baseRef", "dev"}}},
      {"a missing value", {"p1", "--repo"}, "--repo requires a value", "", {}},
      {"a flag-like value",
       {"p1", "--repo", "--base", "x"},
       "--repo requires a value, got \"--base\" (which looks like a flag — did "
       "you omit the value?)",
       "",
       {}},
      {"a single-dash flag",
       {"p1", "-repo", "x"},
       "unknown flag \"-repo\" (usage: kelvo project set <name> [--repo URL] "
       "[--base REF] [--build CMD])",
       "",
       {}},
      {"an attached value",
       {"--repo=x", "p1"},
       "unknown flag \"--repo=x\" (usage: kelvo project set <name> [--repo "
       "URL] "
       "[--base REF] [--build CMD])",
       "",
       {}},
      {"no name",
       {"--repo", "x"},
       "usage: kelvo project set <name> [--repo URL] [--base REF] [--build "
       "CMD]",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    CmdRun run = Call(CmdProjectSet, c.args);
    EXPECT_EQ(run.Error(), c.want_error);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(server_.Requests().empty());
      continue;
    }
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].target, c.want_target);
    EXPECT_EQ(Body(server_.Requests()[0]), c.want_body);
    EXPECT_EQ(run.out.rfind("updated config for project \"", 0), 0u);
  }
}

TEST_F(SettingsTest, ProtocolAndProjectList) {
  server_.On("PUT /protocol", {.status = 204});
  WriteConfig(R"({"project":"a/b c?"})");
  CmdRun run = Call(CmdProtocolSet, {"-"}, "");
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "protocol set for project \"a/b c?\" (0 bytes)\n");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/protocol?project=a%2Fb+c%3F");
  EXPECT_EQ(server_.Requests()[0].body, R"({"content":""})");

  server_.On("GET /protocol", {.body = R"({"content":""})"});
  run = Call(CmdProtocol, {});
  EXPECT_EQ(run.out,
            "(no protocol set for project \"a/b c?\" — set one with: kelvo "
            "protocol set <file>)\n");

  run = Call(CmdProtocolSet, {dir_ + "/missing.md"});
  EXPECT_EQ(run.Error().rfind("read protocol: open " + dir_ + "/missing.md", 0),
            0u)
      << run.Error();

  WriteConfig(R"({"project":"old"})");
  server_.On("GET /projects",
             {.body = R"([{"name":"default","status":"active"},)"
                      R"({"name":"old","status":"retired"}])"});
  run = Call(CmdProjects, {});
  EXPECT_EQ(run.out, "  default\n* old  (retired)\n");
}

TEST_F(SettingsTest, TrackerAndNotify) {
  WriteConfig(R"({"project":"web"})");
  server_.On("GET /integrations/tracker",
             {.body = R"({"configured":false,"project":"default",)"
                      R"("supported":["jira","redmine"],"token":"SECRET"})"});
  CmdRun run = Call(CmdTracker, {});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(
      run.out,
      "tracker: not configured for project \"default\"\n         configure "
      "with: kelvo tracker set --provider <jira|redmine> --base-url <url> "
      "--token <tok>\n");
  EXPECT_EQ(Targets(), std::vector<std::string>{
                           "GET /integrations/tracker?project=default"});

  // Without the base URL nothing is sent; without --email all nine keys go,
  // email empty; the token may come from standard input.
  server_.ClearRequests();
  run = Call(CmdTracker, {"set", "--provider", "jira", "--token", "t"});
  EXPECT_EQ(run.Error(), "--provider, --base-url and --token are required");
  EXPECT_TRUE(server_.Requests().empty());
  server_.On("POST /integrations/tracker", {.body = "{}"});
  run = Call(CmdTracker,
             {"set", "--provider", "jira", "--base-url",
              "https://bob:pw@jira.example.com/x", "--token", "-"},
             "SECRET-T\n");
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "tracker configured: project \"default\" → jira "
            "(https://REDACTED@jira.example.com/x)\n");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(
      server_.Requests()[0].body,
      R"({"project":"default","provider":"jira","baseUrl":"https://bob:pw@jira.example.com/x",)"
      R"("email":"","token":"SECRET-T","query":"","label":"","statusStart":"","statusDone":""})");

  // notify alone asks about the current project; the URL is shown reduced
  // whatever the coordinator sent.
  server_.ClearRequests();
  server_.On(
      "GET /integrations/notify",
      {.body =
           R"({"project":"web","supported":["slack","teams"],"targets":[)"
           R"({"target":"slack","url":"https://hooks.slack.com/services/SECRET",)"
           R"("channel":"","minSeverity":"info","hasToken":false},)"
           R"({"target":"webhook-long","url":"http://u:SECRET@h.example:8080",)"
           R"("channel":"#ops","minSeverity":"warn","hasToken":true,"token":"SECRET"}]})"});
  run = Call(CmdNotify, {});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(
      run.out,
      "notify channels (web)\n"
      "  slack     url=https://hooks.slack.com/…  channel=—  min=info  "
      "token=—\n"
      "  webhook-long  url=http://h.example:8080  channel=#ops  min=warn  "
      "token=set\n");
  EXPECT_EQ(Targets(),
            std::vector<std::string>{"GET /integrations/notify?project=web"});

  server_.On("DELETE /integrations/notify", {.status = 204});
  server_.ClearRequests();
  run = Call(CmdNotify, {"rm"});
  EXPECT_EQ(run.out, "removed all notify channels for project \"web\"\n");
  run = Call(CmdNotify, {"rm", "--target", "slack", "--project", "p q"});
  EXPECT_EQ(run.out, "removed notify channel \"slack\" for project \"p q\"\n");
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{
                "DELETE /integrations/notify?project=web",
                "DELETE /integrations/notify?project=p+q&target=slack"}));

  server_.On("POST /integrations/notify/test",
             {.body = R"({"project":"web","sent":0,"results":[]})"});
  run = Call(CmdNotify, {"test"});
  EXPECT_EQ(run.out, "sent test alert to 0 channel(s)\n");
  server_.On(
      "POST /integrations/notify/test",
      {.body =
           R"({"sent":3,"results":[{"target":"slack","status":"ok"},)"
           R"("junk",{"target":"teams","status":"error","error":"status 500"},)"
           R"({"status":"error"}]})"});
  run = Call(CmdNotify, {"test"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "sent test alert to 3 channel(s)\n  ✓ slack\n  ✗ teams — status "
            "500\n  ✗ <nil> — <nil>\n");

  server_.ClearRequests();
  server_.On("POST /integrations/notify", {.body = "{}"});
  run = Call(CmdNotify,
             {"set", "--target", "webhook", "--url", "https://h.example/hook",
              "--token", "-"},
             "SECRET-N\r\n");
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "notify channel set: project \"web\" → webhook\n");
  EXPECT_EQ(Body(server_.Requests()[0]),
            (json{{"project", "web"},
                  {"target", "webhook"},
                  {"url", "https://h.example/hook"},
                  {"token", "SECRET-N"},
                  {"channel", ""},
                  {"recipients", ""},
                  {"minSeverity", "info"}}));

  EXPECT_EQ(
      Call(CmdNotify, {"bogus"}).Error(),
      "unknown notify subcommand \"bogus\" (want targets|show|set|test|rm)");
}

TEST_F(SettingsTest, PolicyKeepsTheCommandPolicy) {
  WriteConfig(R"({"project":"web"})");
  server_.On(
      "GET /runner/policy",
      {.body = R"({"commandMode":"strict","allowedCommands":["make"]})"});
  server_.On("POST /policy", {.body = "{}"});
  CmdRun run = Call(CmdPolicy, {"set"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "policy set: project \"web\" local-only=true\n");
  auto sent = Sent("POST", "/policy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"project":"web","localOnly":true,"commandMode":"strict","allowedCommands":["make"]})");

  // No stored policy: permissive and null, as before.
  server_.ClearRequests();
  server_.On("GET /runner/policy", {.status = 404, .body = "not found\n"});
  run = Call(CmdPolicy, {"set", "--local-only=false", "--project", "p"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(
      Sent("POST", "/policy")[0].body,
      R"({"project":"p","localOnly":false,"commandMode":"","allowedCommands":null})");

  // A failed read sends nothing.
  server_.ClearRequests();
  server_.On("GET /runner/policy", {.status = 500, .body = "db locked\n"});
  run = Call(CmdPolicy, {"set"});
  EXPECT_EQ(run.Error(),
            "read command policy: get command policy: GET "
            "/runner/policy?project=web: 500: db locked");
  EXPECT_TRUE(Sent("POST", "/policy").empty());
}

TEST_F(SettingsTest, LandPolicyAndFrontier) {
  WriteConfig(R"({"project":"web"})");
  server_.On("POST /land-policy", {.body = "{}"});
  CmdRun run = Call(CmdLandPolicy, {"set", "--landers", " alice , , ops ",
                                    "--min-approvers", "0"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "land-policy set: project \"web\" → 0 approver(s), landers=[alice "
            "ops]\n");
  EXPECT_EQ(
      Sent("POST", "/land-policy")[0].body,
      R"({"project":"web","minApprovers":0,"allowedLanders":["alice","ops"]})");
  server_.ClearRequests();
  run = Call(CmdLandPolicy, {"set"});
  EXPECT_EQ(run.out,
            "land-policy set: project \"web\" → 1 approver(s), landers=[]\n");
  EXPECT_EQ(Sent("POST", "/land-policy")[0].body,
            R"({"project":"web","minApprovers":1,"allowedLanders":null})");
  server_.ClearRequests();
  run = Call(CmdLandPolicy, {"set", "--min-approvers", "two"});
  EXPECT_EQ(ExitCodeOf(run.status.error()), 2);
  EXPECT_TRUE(server_.Requests().empty());

  server_.On("GET /frontier", {.body = R"({"mode":"weird"})"});
  run = Call(CmdFrontier, {});
  EXPECT_EQ(run.out, "frontier: weird\n");
  server_.On("POST /frontier", {.body = R"({"mode":"auto"})"});
  run = Call(CmdFrontier, {"auto", "ignored"});
  EXPECT_EQ(
      run.out,
      "frontier: auto\n          auto — frontier tasks dispatch only when "
      "queued (idle = no spend)\n");
  server_.ClearRequests();
  run = Call(CmdFrontier, {"ON"});
  EXPECT_EQ(run.Error(),
            "unknown frontier subcommand \"ON\" (want status|off|on|auto)");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SettingsTest, SingleSignOn) {
  server_.On("GET /sso/config", {.body = R"({"configured":false})"});
  CmdRun run = Call(CmdSSO, {"enable"});
  EXPECT_EQ(run.Error(),
            "sso is not configured yet; run `kelvo sso set` first");
  EXPECT_TRUE(Sent("POST", "/sso/config").empty());
  EXPECT_EQ(Call(CmdSSO, {}).out,
            "sso: not configured\n     set it: kelvo sso set --issuer <url> "
            "--client-id <id> --client-secret <s> --redirect-url <url> "
            "--enabled\n");

  server_.On("POST /sso/config", {.body = "{}"});
  run = Call(CmdSSO, {"set", "--issuer", "https://idp", "--client-id", "c"});
  EXPECT_EQ(run.Error(),
            "--issuer, --client-id and --redirect-url are required");
  EXPECT_TRUE(Sent("POST", "/sso/config").empty());

  // No secret: sent empty so the stored one is kept; no --enabled: off.
  run = Call(CmdSSO, {"set", "--issuer", "https://idp", "--client-id", "c",
                      "--redirect-url", "https://me/sso/callback"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "sso configured (issuer https://idp, enabled=false)\n");
  EXPECT_EQ(
      Sent("POST", "/sso/config")[0].body,
      R"({"issuer":"https://idp","clientId":"c","clientSecret":"","redirectUrl":"https://me/sso/callback",)"
      R"("defaultRole":"user","defaultProject":"","enabled":false})");

  server_.ClearRequests();
  run = Call(CmdSSO,
             {"set", "--issuer", "https://idp", "--client-id", "c",
              "--redirect-url", "r", "--client-secret", "-", "--enabled"},
             "SECRET-S\n");
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "sso configured (issuer https://idp, enabled=true)\n");
  EXPECT_EQ(Body(Sent("POST", "/sso/config")[0])["clientSecret"], "SECRET-S");

  server_.ClearRequests();
  server_.On(
      "GET /sso/config",
      {.body =
           R"({"configured":true,"enabled":true,"issuer":"https://idp",)"
           R"("clientId":"c","redirectUrl":"r","defaultRole":"user",)"
           R"("defaultProject":"","hasSecret":true,"clientSecret":"SECRET"})"});
  run = Call(CmdSSO, {"show"});
  EXPECT_EQ(run.out,
            "sso (ENABLED)\n  issuer:        https://idp\n  client id:     c\n"
            "  client secret: set\n  redirect url:  r\n  default role:  user\n"
            "  default proj:  —\n");
  run = Call(CmdSSO, {"disable", "ignored"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "sso disabled\n");
  EXPECT_EQ(
      Sent("POST", "/sso/config")[0].body,
      R"({"issuer":"https://idp","clientId":"c","clientSecret":"","redirectUrl":"r",)"
      R"("defaultRole":"user","defaultProject":"","enabled":false})");
  EXPECT_EQ(Call(CmdSSO, {"on"}).Error(),
            "unknown sso subcommand \"on\" (want show|set|enable|disable)");
}

TEST_F(SettingsTest, SAML) {
  server_.On("POST /saml/config", {.body = "{}"});
  // The metadata file is read first, before the required flags are checked.
  CmdRun run =
      Call(CmdSAML, {"set", "--idp-metadata-file", dir_ + "/none.xml"});
  EXPECT_EQ(run.Error().rfind(
                "read idp metadata file: open " + dir_ + "/none.xml", 0),
            0u)
      << run.Error();
  run = Call(CmdSAML, {"set", "--sp-entity-id", "https://me/saml/metadata",
                       "--acs-url", "https://me/saml/acs"});
  EXPECT_EQ(run.Error(), "provide --idp-metadata-url or --idp-metadata-file");
  run = Call(CmdSAML, {"set", "--acs-url", "a", "--idp-metadata-url", "u"});
  EXPECT_EQ(run.Error(), "--sp-entity-id and --acs-url are required");
  EXPECT_TRUE(server_.Requests().empty());

  std::ofstream(dir_ + "/idp.xml") << "<md>SECRET-XML</md>";
  run =
      Call(CmdSAML, {"set", "--sp-entity-id", "https://me/saml/metadata",
                     "--acs-url", "https://me/saml/acs", "--idp-metadata-file",
                     dir_ + "/idp.xml", "--allow-idp-initiated", "--enabled"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out,
            "saml configured (sp https://me/saml/metadata, enabled=true)\nhand "
            "your IdP the SP metadata at: <coordinator>/saml/metadata\n");
  EXPECT_EQ(
      Sent("POST", "/saml/config")[0].body,
      R"({"spEntityId":"https://me/saml/metadata","acsUrl":"https://me/saml/acs",)"
      R"("idpMetadataUrl":"","idpMetadataXml":"\u003cmd\u003eSECRET-XML\u003c/md\u003e","spCert":"","spKey":"",)"
      R"("defaultRole":"user","defaultProject":"","allowIdpInitiated":true,"enabled":true})");

  server_.ClearRequests();
  server_.On(
      "GET /saml/config",
      {.body =
           R"({"configured":true,"enabled":true,"spEntityId":"e","acsUrl":"a",)"
           R"("idpMetadataUrl":"","hasIdpMetadataXml":true,"defaultRole":"user",)"
           R"("defaultProject":"web","allowIdpInitiated":true,"hasKeypair":true})"});
  run = Call(CmdSAML, {});
  EXPECT_EQ(run.out,
            "saml (ENABLED)\n  sp entity id:   e\n  acs url:        a\n"
            "  idp metadata:   (pasted XML)\n  sp keypair:     generated\n"
            "  idp-initiated:  true\n  default role:   user\n"
            "  default proj:   web\n  metadata for IdP: "
            "<coordinator>/saml/metadata\n");
  // Toggling sends the pasted document as empty, which keeps it stored.
  run = Call(CmdSAML, {"disable"});
  EXPECT_EQ(run.out, "saml disabled\n");
  EXPECT_EQ(
      Sent("POST", "/saml/config")[0].body,
      R"({"spEntityId":"e","acsUrl":"a","idpMetadataUrl":"","idpMetadataXml":"",)"
      R"("spCert":"","spKey":"","defaultRole":"user","defaultProject":"web",)"
      R"("allowIdpInitiated":true,"enabled":false})");
}

TEST(GoValue, PrintsLikeGo) {
  EXPECT_EQ(GoValue(json(3)), "3");
  EXPECT_EQ(GoValue(json(2.5)), "2.5");
  EXPECT_EQ(GoValue(json(nullptr)), "<nil>");
  EXPECT_EQ(GoValue(json({1, "a"})), "[1 a]");
  EXPECT_EQ(GoValue(json{{"b", true}, {"a", 1}}), "map[a:1 b:true]");
}

}  // namespace
}  // namespace kelvo::cli
