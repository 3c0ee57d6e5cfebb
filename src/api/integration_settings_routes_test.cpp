/*
 * Exercises the admin routes that store, read back, delete and test-fire per-project tracker and
 * notification settings, through the shared HTTP test fixture. The suite registers one stub
 * tracker provider and three recording notify targets once. Before each test the fixture gives the
 * store a 32-byte secret key, empties the recorded deliveries and routes the default logger into a
 * buffer the test can search. The table-driven tests send their rows in order, so later rows see
 * the settings earlier rows left behind. Other tests check that non-admins are refused and that no
 * reply or log line repeats a token or a secret-bearing URL.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "base/log.h"
#include "notify/registry.h"
#include "tracker/registry.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;

// A tracker provider under the name "jira" whose search returns no items and whose comment and
// status calls succeed without doing anything, so the settings routes have exactly one known
// provider to accept.
class NullTracker : public tracker::Provider {
 public:
  std::string Name() const override { return "jira"; }
  base::Result<std::vector<tracker::Item>> Search(
      const base::Context&, const tracker::Config&) const override {
    return std::vector<tracker::Item>{};
  }
  base::Status AddComment(const base::Context&, const tracker::Config&,
                          std::string_view, std::string_view) const override {
    return base::Ok();
  }
  base::Status SetStatus(const base::Context&, const tracker::Config&,
                         std::string_view, std::string_view) const override {
    return base::Ok();
  }
};

// Records "<name> <url> <title>" for each delivery; a URL holding "refuse"
// fails with a text that names the URL and the token, as a careless
// receiver's error might.
class RecordingTarget : public notify::Target {
 public:
  // The name given here is the one the notify registry lists, and it starts each recorded line.
  explicit RecordingTarget(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Status Send(const base::Context&, const notify::Config& cfg,
                    const notify::Event& ev) const override {
    // The refusal returns before the lock is taken, so a refused send records nothing, and its
    // text carries the raw URL and token so the tests can check what the routes show of it.
    if (cfg.url.find("refuse") != std::string::npos) {
      return base::Fail("post %s (token %s): status 403", cfg.url, cfg.token);
    }
    // Sends may run on server threads, and the recorded list is shared, so every access holds the
    // one static mutex.
    std::lock_guard lock(mu);
    sent.push_back(name_ + " " + cfg.url + " " + ev.title + " " + ev.project +
                   " " + ev.severity);
    return base::Ok();
  }

  // Static, so the three registered instances share one record, which tests read and empty through
  // TakeSent.
  static std::mutex mu;
  static std::vector<std::string> sent;

 private:
  std::string name_;
};
std::mutex RecordingTarget::mu;
std::vector<std::string> RecordingTarget::sent;

// Swaps the list for an empty one under the lock, so no send can land between reading and
// clearing.
std::vector<std::string> TakeSent() {
  std::lock_guard lock(RecordingTarget::mu);
  return std::exchange(RecordingTarget::sent, {});
}

class IntegrationSettingsTest : public testing::HTTPTest {
 protected:
  // Registration happens once for the whole suite, before its first test, rather than again in
  // each test's SetUp.
  static void SetUpTestSuite() {
    tracker::Register(std::make_shared<NullTracker>());
    for (const char* name : {"slack", "teams", "webhook"}) {
      notify::Register(std::make_shared<RecordingTarget>(name));
    }
  }
  void SetUp() override {
    HTTPTest::SetUp();
    // A 32-byte key lets the store seal tokens and URLs before writing them;
    // NoReplyOrLogLineCarriesASecret looks for them in the database file.
    store_->SetSecretKey(std::string(32, 'k'));
    // The recorded list is static and outlives each test, so deliveries from an earlier test are
    // dropped here.
    TakeSent();
    // The sink captures this and appends under log_mu_, since the server may log from other
    // threads while the test reads Log().
    base::DefaultLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // Detaches the sink, which holds this, before the fixture is torn down and the test object
    // goes away.
    base::DefaultLogger().SetSink({});
    HTTPTest::TearDown();
  }
  // Every call goes out with the fixture's admin credential; OnlyAdministrators uses Call directly
  // to send other credentials.
  HTTPReply Admin(std::string_view method, std::string_view target,
                  std::string_view body = "") {
    return Call(method, target, admin_, body);
  }
  // Returns a copy taken under the lock, so the caller can search it while the server keeps
  // logging.
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::mutex log_mu_;
  std::string log_;
};

// Rows run in order against one store: "read back without the token" depends on "stored", and
// "gone" depends on "deleted".
TEST_F(IntegrationSettingsTest, TrackerSettings) {
  struct Row {
    std::string name, method, target, body;
    int want_status;
    std::string want_body;  // exact, line feed included
  };
  // A full "web" config; the POST reply echoes only project, provider and baseUrl, and the later
  // GET returns every field except the token.
  const std::string full =
      R"({"project":"web","provider":"jira","baseUrl":"https://jira.example","email":"a@b.c",)"
      R"("token":"tok","query":"project = WEB","label":"kelvo","statusStart":"Doing","statusDone":"Shipped"})";
  const std::vector<Row> rows = {
      {"capital J is refused", "POST", "/integrations/tracker",
       R"({"provider":"Jira","baseUrl":"u","token":"t"})", 400,
       "unknown tracker provider; supported: jira\n"},
      {"unknown provider wins over missing fields", "POST",
       "/integrations/tracker", R"({"provider":"nosuch"})", 400,
       "unknown tracker provider; supported: jira\n"},
      {"no token", "POST", "/integrations/tracker",
       R"({"provider":"jira","baseUrl":"u"})", 400,
       "project, provider, baseUrl and token are required\n"},
      {"not JSON", "POST", "/integrations/tracker", "{", 400, ""},
      {"nothing stored yet", "GET", "/integrations/tracker?project=web", "",
       200,
       R"({"configured":false,"project":"web","supported":["jira"]})"
       "\n"},
      {"stored", "POST", "/integrations/tracker", full, 200,
       R"({"project":"web","provider":"jira","baseUrl":"https://jira.example"})"
       "\n"},
      {"read back without the token", "GET",
       "/integrations/tracker?project=web", "", 200,
       R"({"configured":true,"project":"web","provider":"jira","baseUrl":"https://jira.example",)"
       R"("email":"a@b.c","query":"project = WEB","label":"kelvo","statusStart":"Doing",)"
       R"("statusDone":"Shipped","supported":["jira"]})"
       "\n"},
      {"re-sent without its token", "POST", "/integrations/tracker",
       R"({"project":"web","provider":"jira","baseUrl":"https://jira.example"})",
       400, "project, provider, baseUrl and token are required\n"},
      {"empty project means default", "POST", "/integrations/tracker",
       R"({"provider":"jira","baseUrl":"u","token":"t"})", 200,
       R"({"project":"default","provider":"jira","baseUrl":"u"})"
       "\n"},
      {"deleted", "DELETE", "/integrations/tracker?project=web", "", 204, ""},
      {"gone", "GET", "/integrations/tracker?project=web", "", 200,
       R"({"configured":false,"project":"web","supported":["jira"]})"
       "\n"},
      {"deleting nothing", "DELETE", "/integrations/tracker?project=web", "",
       204, ""},
  };
  // Rows with an empty want_body check only the status, as in "not JSON", whose error text is not
  // pinned.
  for (const Row& row : rows) {
    HTTPReply reply = Admin(row.method, row.target, row.body);
    EXPECT_EQ(reply.status, row.want_status) << row.name << ": " << reply.body;
    if (!row.want_body.empty()) {
      EXPECT_EQ(reply.body, row.want_body) << row.name;
    }
  }
  // The "empty project means default" row stored its config under "default"; its token "t" must be
  // kept although no reply shows it.
  auto def = store_->GetTrackerConfig(ctx_, "default");
  // The result must succeed and also hold a config, since an absent config still reads back
  // without error.
  ASSERT_TRUE(def && def->has_value());
  EXPECT_EQ((*def)->token, "t");
}

TEST_F(IntegrationSettingsTest, NotifySettings) {
  struct Row {
    std::string name, method, target, body;
    int want_status;
    std::string want_body;
  };
  const std::vector<Row> rows = {
      {"nothing yet", "GET", "/integrations/notify?project=web", "", 200,
       R"({"project":"web","targets":[],"supported":["slack","teams","webhook"]})"
       "\n"},
      {"capital S is refused", "POST", "/integrations/notify",
       R"({"project":"web","target":"Slack","url":"https://h.example/x"})", 400,
       "unknown notify target; supported: slack, teams, webhook\n"},
      {"no url", "POST", "/integrations/notify",
       R"({"project":"web","target":"slack"})", 400,
       "project, target and url are required\n"},
      {"slack without token", "POST", "/integrations/notify",
       R"({"project":"web","target":"slack","url":"https://hooks.example/services/T/B/x"})",
       200,
       R"({"project":"web","target":"slack","url":"https://hooks.example/…"})"
       "\n"},
      {"teams", "POST", "/integrations/notify",
       R"({"project":"web","target":"teams","url":"https://teams.example:8443","minSeverity":"warn"})",
       200,
       R"({"project":"web","target":"teams","url":"https://teams.example:8443"})"
       "\n"},
      {"webhook with token", "POST", "/integrations/notify",
       R"({"project":"web","target":"webhook","url":"http://127.0.0.1:9/hook?k=v","token":"tok",)"
       R"("channel":"#ops","recipients":"a,b","minSeverity":"error"})",
       200,
       R"({"project":"web","target":"webhook","url":"http://127.0.0.1:9/…"})"
       "\n"},
      {"listed in name order", "GET", "/integrations/notify?project=web", "",
       200,
       R"({"project":"web","targets":[)"
       R"({"target":"slack","url":"https://hooks.example/…","channel":"","recipients":"","minSeverity":"info","hasToken":false},)"
       R"({"target":"teams","url":"https://teams.example:8443","channel":"","recipients":"","minSeverity":"warn","hasToken":false},)"
       R"({"target":"webhook","url":"http://127.0.0.1:9/…","channel":"#ops","recipients":"a,b","minSeverity":"error","hasToken":true}],)"
       R"("supported":["slack","teams","webhook"]})"
       "\n"},
      {"delete one", "DELETE", "/integrations/notify?project=web&target=teams",
       "", 204, ""},
      {"two left", "GET", "/integrations/notify?project=web", "", 200, ""},
  };
  // The "two left" row has no body to compare; the target count is checked on its own afterwards.
  for (const Row& row : rows) {
    HTTPReply reply = Admin(row.method, row.target, row.body);
    EXPECT_EQ(reply.status, row.want_status) << row.name << ": " << reply.body;
    if (!row.want_body.empty()) {
      EXPECT_EQ(reply.body, row.want_body) << row.name;
    }
  }
  // Deleting "teams" leaves slack and webhook.
  EXPECT_EQ(
      Admin("GET", "/integrations/notify?project=web").json()["targets"].size(),
      2u);
  // A DELETE naming no target removes every target of the project, as the following count of 0
  // shows.
  EXPECT_EQ(Admin("DELETE", "/integrations/notify?project=web").status, 204);
  EXPECT_EQ(
      Admin("GET", "/integrations/notify?project=web").json()["targets"].size(),
      0u);
  // An empty project is "default".
  EXPECT_EQ(Admin("POST", "/integrations/notify",
                  R"({"target":"slack","url":"https://x.example"})")
                .json()["project"],
            "default");
}

// Three targets for "web": slack accepts, teams with minSeverity "warn" skips the "info" test
// alert, and the webhook URL holds "refuse", so RecordingTarget fails it.
TEST_F(IntegrationSettingsTest, TestAlertReportsEachTarget) {
  for (
      const char* body : {
          R"({"project":"web","target":"slack","url":"https://hooks.example/ok"})",
          R"({"project":"web","target":"teams","url":"https://teams.example/quiet","minSeverity":"warn"})",
          R"({"project":"web","target":"webhook","url":"https://refuse.example/hook","token":"tk"})",
      }) {
    // Each target must be stored before the test alert can reach it.
    ASSERT_EQ(Admin("POST", "/integrations/notify", body).status, 200);
  }
  // The reply reports each target in name order; sent is 3 because the skipped teams target still
  // counts and reports "ok", and the webhook error shows the shortened URL with the token replaced
  // by "***".
  HTTPReply reply = Admin("POST", "/integrations/notify/test?project=web");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(
      reply.body,
      R"({"project":"web","sent":3,"results":[{"status":"ok","target":"slack"},)"
      R"({"status":"ok","target":"teams"},)"
      R"({"status":"error","target":"webhook","error":"post https://refuse.example/… (token ***): status 403"}]})"
      "\n");
  // The "warn" target dropped the "info" alert without a call.
  EXPECT_EQ(
      TakeSent(),
      std::vector<std::string>{
          "slack https://hooks.example/ok KelvoVorsk test alert web info"});

  // A project with no targets answers sent 0 and an empty results list rather than an error.
  reply = Admin("POST", "/integrations/notify/test?project=empty");
  EXPECT_EQ(reply.body, R"({"project":"empty","sent":0,"results":[]})"
                        "\n");
}

// A non-admin token gets 403 and no credential gets 401 on both settings routes.
TEST_F(IntegrationSettingsTest, OnlyAdministrators) {
  const std::string user = MakeToken("user");
  for (const char* target : {"/integrations/tracker", "/integrations/notify"}) {
    EXPECT_EQ(Call("GET", target, user).status, 403) << target;
    EXPECT_EQ(Call("GET", target, "").status, 401) << target;
  }
  // The test-alert route is held to the same rule, since it sends to every stored target.
  EXPECT_EQ(Call("POST", "/integrations/notify/test", user).status, 403);
}

// Secrets sit in a tracker token, a URL path, a URL query and a webhook token; the webhook fails,
// so its error text, which names both URL and token, passes through the test route and whatever it
// logs.
TEST_F(IntegrationSettingsTest, NoReplyOrLogLineCarriesASecret) {
  std::vector<HTTPReply> replies = {
      Admin(
          "POST", "/integrations/tracker",
          R"({"project":"web","provider":"jira","baseUrl":"https://jira.example","token":"SECRET-T"})"),
      Admin(
          "POST", "/integrations/notify",
          R"({"project":"web","target":"slack","url":"https://hooks.example/services/SECRET/x"})"),
      Admin(
          "POST", "/integrations/notify",
          R"({"project":"web","target":"webhook","url":"https://refuse.example/SECRET?sig=SECRET","token":"SECRET-W"})"),
      Admin("GET", "/integrations/tracker?project=web"),
      Admin("GET", "/integrations/notify?project=web"),
      Admin("POST", "/integrations/notify/test?project=web"),
  };
  for (const HTTPReply& r : replies) {
    // Every call must succeed, or the check for "SECRET" below would pass on an error reply that
    // never touched the secret.
    EXPECT_LT(r.status, 300) << r.body;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
  }
  // The log is everything the default logger wrote through the sink during this test.
  EXPECT_EQ(Log().find("SECRET"), std::string::npos) << Log();
  // The stored rows keep them sealed, and the store opens them.
  auto targets = store_->ListNotifyTargets(ctx_, "web");
  ASSERT_TRUE(targets);
  EXPECT_EQ((*targets)[1].token, "SECRET-W");
  // Reads the database file directly: no notify_target row may hold "SECRET" in its url or token
  // column, so both are stored sealed.
  EXPECT_TRUE(store::testing::Rows(
                  dir_.File("kelvo.db"),
                  "SELECT project FROM notify_target WHERE url LIKE '%SECRET%' "
                  "OR token LIKE '%SECRET%'")
                  .empty());
}

}  // namespace
}  // namespace kelvo::api
