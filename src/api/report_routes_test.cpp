/*
 * Tests the report routes over HTTP against a recording forge provider. IssueForge records every
 * CreateIssue and SetIssueState call under a mutex and returns one fixed issue address, or fails
 * with `error` when that is set. Take hands over the calls and empties the list, so each check
 * sees only the calls made since the last Take. The fixture sends the default logger into a
 * string, so tests can look for the logged cause of a forge failure. A subclass turns
 * authentication off to test the reporter taken from the body.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "base/log.h"
#include "forge/registry.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;

// Records each issue filed and each state set, in full.
class IssueForge : public forge::Provider {
 public:
  // Both calls share one record. CreateIssue fills cfg, title, body and labels and leaves url,
  // state and reason empty. SetIssueState fills cfg, url, state and reason and leaves the rest
  // empty.
  struct Call {
    forge::Config cfg;
    std::string title, body, url, state, reason;
    std::vector<std::string> labels;
  };

  base::Result<std::string> CreateIssue(
      const base::Context&, const forge::Config& cfg, std::string_view title,
      std::string_view body,
      const std::vector<std::string>& labels) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(
        {cfg, std::string(title), std::string(body), "", "", "", labels});
    // The call is recorded before the failure is returned, so a failing forge still shows one call
    // per attempt.
    if (error) return base::Fail("%s", *error);
    // Every filed issue gets this same address, which the status tests later expect back as
    // ghSynced.
    return std::string("https://git.example/acme/web/issues/5");
  }
  // Always fails. The report routes shown call only CreateIssue and SetIssueState.
  base::Result<std::string> MergeBranch(const base::Context&,
                                        const forge::Config&, std::string_view,
                                        std::string_view, std::string_view,
                                        bool) const override {
    return base::Fail("not here");
  }
  base::Status SetIssueState(const base::Context&, const forge::Config& cfg,
                             std::string_view url, std::string_view state,
                             std::string_view reason) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({cfg,
                      "",
                      "",
                      std::string(url),
                      std::string(state),
                      std::string(reason),
                      {}});
    if (error) return base::Fail("%s", *error);
    return base::Ok();
  }
  // std::exchange returns the recorded calls and leaves the list empty, under the same mutex the
  // provider methods take.
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // When set, both CreateIssue and SetIssueState fail with this text after recording the call.
  std::optional<std::string> error;

 private:
  // These are mutable because the provider methods are const overrides that still have to record
  // calls.
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

class ReportRoutesTest : public testing::HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    store_->SetSecretKey(std::string(32, 'k'));
    forge_ = std::make_shared<IssueForge>();
    // One provider instance is registered under all three names, so whichever forge kind a config
    // names, the calls land in forge_.
    for (const char* name : {"forgejo", "github", "gitlab"})
      forge::Register(name, forge_);
    // The sink appends under log_mu_, and Log reads under the same mutex.
    base::DefaultLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The default sink is restored because the lambda captures this fixture, which is gone after
    // teardown.
    base::DefaultLogger().SetSink({});
    HTTPTest::TearDown();
  }
  HTTPReply File(std::string_view token, std::string_view body) {
    return Call("POST", "/reports", token, body);
  }
  // Sets a default forgejo forge on the store. A report's project is then combined with "acme" to
  // form the repository, and the next test expects acme/web.
  void DefaultForge() {
    ASSERT_TRUE(store_->SetDefaultForge(
        ctx_, {"forgejo", "https://git.example", "acme", "t"}));
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::shared_ptr<IssueForge> forge_;
  std::mutex log_mu_;
  std::string log_;
};

// Project "web" under the default forge gives repository acme/web, marked as derived. The returned
// issue address is also stored on the report.
TEST_F(ReportRoutesTest, FilingMirrorsIntoTheDerivedDefaultForgeRepository) {
  DefaultForge();
  HTTPReply reply =
      File(admin_, R"({"kind":"bug","title":"Crash","body":"It crashes.",)"
                   R"("project":"web","reporter":"mallory"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  EXPECT_EQ(reply.json()["ghUrl"], "https://git.example/acme/web/issues/5");

  auto calls = forge_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cfg.repo, "acme/web");
  EXPECT_TRUE(calls[0].cfg.derived);
  EXPECT_EQ(calls[0].title, "[bug] Crash");
  // With authentication on the caller is the reporter, whatever the body says.
  EXPECT_EQ(calls[0].body, "It crashes.\n\n— filed via KelvoVorsk (report `" +
                               id + "`, reporter: bootstrap-admin)");
  EXPECT_EQ(calls[0].labels, std::vector<std::string>{"bug"});
  auto stored = store_->ListReports(ctx_, "", "", "");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].reporter, "bootstrap-admin");
  EXPECT_EQ((*stored)[0].gh_url, "https://git.example/acme/web/issues/5");
}

// The body's id, ghUrl, triage and scoring fields are all dropped, so the stored report gets
// defaults. With no forge set, nothing is mirrored and ghUrl is empty.
TEST_F(ReportRoutesTest, FilingStoresOnlyWhatAReporterMaySet) {
  HTTPReply reply = File(
      admin_, R"({"id":"mine","kind":"feature","title":"Dark mode",)"
              R"("ghUrl":"https://evil.example","triageStatus":"promoted",)"
              R"("autoFixTaskId":"x","detailScore":99,"clusterId":"c"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["ghUrl"], "");
  EXPECT_TRUE(forge_->Take().empty());
  auto list = Call("GET", "/reports", admin_).json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0]["id"], "mine");
  EXPECT_EQ(list[0]["project"], "default");
  EXPECT_EQ(list[0]["status"], "open");
  EXPECT_EQ(list[0]["ghUrl"], "");
  EXPECT_EQ(list[0]["triageStatus"], "new");
  EXPECT_EQ(list[0]["autoFixTaskId"], "");
  EXPECT_EQ(list[0]["detailScore"], 0);
  EXPECT_EQ(list[0]["clusterId"], "");
}

TEST_F(ReportRoutesTest, RefusalsAndListing) {
  // An empty list encodes as [] followed by WriteJSON's line feed.
  EXPECT_EQ(Call("GET", "/reports", admin_).body, "[]\n");
  struct Row {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {R"({"kind":"Bug","title":"t"})", 400,
       "invalid report kind \"Bug\" (want bug|feature)\n"},
      {R"({"kind":"bug","title":""})", 400, "report title is required\n"},
      {"[1", 400, ""},
  };
  for (const Row& row : rows) {
    HTTPReply reply = File(admin_, row.body);
    EXPECT_EQ(reply.status, row.status) << row.body;
    // The malformed "[1" row has no expected text, so only its 400 is checked, because that
    // message comes from the JSON decoder.
    if (!row.text.empty()) { EXPECT_EQ(reply.body, row.text); }
  }
  const std::string user = MakeToken("user");
  ASSERT_EQ(File(user, R"({"kind":"bug","title":"a","project":"p"})").status,
            200);
  // Moving the clock five seconds gives the second report a later time, so the newest-first order
  // is certain.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_EQ(
      File(user, R"({"kind":"feature","title":"b","project":"p"})").status,
      200);
  auto all = Call("GET", "/reports", user).json();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["title"], "b");  // newest first
  auto bugs = Call("GET", "/reports?kind=bug&project=p", user).json();
  ASSERT_EQ(bugs.size(), 1u);
  // The reporter is the authenticated principal's name, user-token for this token, not anything in
  // the body.
  EXPECT_EQ(bugs[0]["reporter"], "user-token");
  EXPECT_EQ(Call("GET", "/reports?project=q", user).body, "[]\n");
  // Status changes are for administrators.
  EXPECT_EQ(Call("POST", "/reports/" + std::string(all[0]["id"]) + "/status",
                 user, R"({"status":"done"})")
                .status,
            403);
}

TEST_F(ReportRoutesTest, StatusMovesTheForgeIssue) {
  DefaultForge();
  const std::string id =
      File(admin_, R"({"kind":"bug","title":"t","project":"web"})")
          .json()["id"];
  // Drops the CreateIssue call made by filing, so each row sees only its own SetIssueState call.
  forge_->Take();
  struct Row {
    std::string status, state, reason;
  };
  const std::vector<Row> rows = {
      {"done", "closed", "completed"},
      {"wontfix", "closed", "not_planned"},
      {"triaged", "open", "reopened"},
      {"open", "open", "reopened"},
  };
  for (const Row& row : rows) {
    HTTPReply reply = Call("POST", "/reports/" + id + "/status", admin_,
                           R"({"status":")" + row.status + "\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // ghSynced echoes the report's stored issue address, because SetIssueState succeeded.
    EXPECT_EQ(reply.body,
              R"({"status":")" + row.status +
                  R"(","ghSynced":"https://git.example/acme/web/issues/5"})"
                  "\n");
    auto calls = forge_->Take();
    ASSERT_EQ(calls.size(), 1u) << row.status;
    EXPECT_EQ(calls[0].url, "https://git.example/acme/web/issues/5");
    EXPECT_EQ(calls[0].state, row.state);
    EXPECT_EQ(calls[0].reason, row.reason);
  }
  EXPECT_EQ(Call("GET", "/reports", admin_).json()[0]["status"], "open");
}

TEST_F(ReportRoutesTest, StatusErrors) {
  const std::string id =
      File(admin_, R"({"kind":"bug","title":"t"})").json()["id"];
  struct Row {
    std::string target, body;
    int status;
    std::string text;
  };
  // The second row shows that status is validated before the id is looked up: an unknown id with
  // an invalid status answers 400, not 404.
  const std::vector<Row> rows = {
      {"/reports/nosuch/status", R"({"status":"done"})", 404,
       "no such report\n"},
      {"/reports/nosuch/status", R"({"status":"closed"})", 400,
       "invalid status \"closed\" (want open|triaged|done|wontfix)\n"},
      {"/reports/" + id + "/status", R"({"status":"Done"})", 400,
       "invalid status \"Done\" (want open|triaged|done|wontfix)\n"},
      {"/reports/" + id + "/status", "nope", 400, ""},
      // No mirrored issue: nothing to sync.
      {"/reports/" + id + "/status", R"({"status":"done"})", 200,
       R"({"status":"done","ghSynced":""})"
       "\n"},
  };
  for (const Row& row : rows) {
    HTTPReply reply = Call("POST", row.target, admin_, row.body);
    EXPECT_EQ(reply.status, row.status)
        << row.target << " " << row.body << ": " << reply.body;
    if (!row.text.empty()) { EXPECT_EQ(reply.body, row.text); }
  }
  // No row reaches the forge, because no forge was configured when the report was filed, so it has
  // no issue address.
  EXPECT_TRUE(forge_->Take().empty());
}

TEST_F(ReportRoutesTest, ForgeFailuresNeverFailTheRequest) {
  DefaultForge();
  // Both forge calls now fail after being recorded. Filing still answers 200 with an empty ghUrl
  // and logs the cause.
  forge_->error = "forge said 500";
  HTTPReply reply =
      File(admin_, R"({"kind":"bug","title":"t","project":"web"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["id"];
  EXPECT_EQ(reply.json()["ghUrl"], "");
  EXPECT_NE(Log().find("forge mirror for report " + id + ": forge said 500"),
            std::string::npos)
      << Log();

  // A mirrored report whose issue cannot be moved answers an empty ghSynced.
  ASSERT_TRUE(store_->SetReportGitHubURL(
      ctx_, id, "https://git.example/acme/web/issues/9"));
  // Setting the address directly lets the status change reach SetIssueState, which fails. The
  // reply and the stored status are unaffected.
  reply = Call("POST", "/reports/" + id + "/status", admin_,
               R"({"status":"done"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["ghSynced"], "");
  EXPECT_NE(Log().find("sync report " + id + " -> forge issue: forge said 500"),
            std::string::npos);
  EXPECT_EQ(Call("GET", "/reports", admin_).json()[0]["status"], "done");
}

class ReportRoutesNoAuthTest : public ReportRoutesTest {
 protected:
  // With authentication off there is no caller name, so the reporter comes from the body.
  void Configure(Server& s) override { s.SetAuth(false); }
};

TEST_F(ReportRoutesNoAuthTest, ReporterComesFromTheBodyOrIsAnonymous) {
  DefaultForge();
  struct Row {
    std::string body, want_reporter, want_in_issue;
  };
  const std::vector<Row> rows = {
      {R"({"kind":"bug","title":"t","project":"web","reporter":"carol"})",
       "carol", "carol"},
      {R"({"kind":"bug","title":"t","project":"web"})", "", "anonymous"},
  };
  for (const Row& row : rows) {
    HTTPReply reply = File("", row.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string id = reply.json()["id"];
    auto calls = forge_->Take();
    ASSERT_EQ(calls.size(), 1u);
    // The report body is empty, so the issue body starts with the two line feeds. A missing
    // reporter is stored empty but printed as anonymous.
    EXPECT_EQ(calls[0].body, "\n\n— filed via KelvoVorsk (report `" + id +
                                 "`, reporter: " + row.want_in_issue + ")");
    auto rep = store_->GetReport(ctx_, id);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->reporter, row.want_reporter);
  }
}

}  // namespace
}  // namespace kelvo::api
