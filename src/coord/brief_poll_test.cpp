/*
 * Drives the brief poll against a scripted connector registry and an integration store. It checks
 * that each issue listed under the needs-brief label on a connected project becomes one "brief"
 * task plus a link row, and that the label is then removed. The fixture registers forgejo_ (a
 * FullForge) and a PlainForge in its own registry_, seeds issue #7 at kURL, and builds poll_ in
 * writing mode. Tests seed forge_config and forge_issue_link with raw SQL and run Tick through
 * Pass. They then read back tasks, the link row, recorded connector calls and log lines. A fresh
 * BriefPoll is built wherever once-per-run logging or dry mode matters.
 */
#include "coord/brief_poll.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coord/integration_test_fixture.h"
#include "forge/registry.h"

namespace kelvo::coord {
namespace {

// A forge connector with no optional abilities.
class PlainForge : public forge::Provider {
 public:
  // Each required Provider method fails. The class implements neither IssueLister nor
  // LabelRemover, so a project bound to it gives the poll nothing to list.
  base::Result<std::string> CreateIssue(
      const base::Context&, const forge::Config&, std::string_view,
      std::string_view, const std::vector<std::string>&) const override {
    return base::Fail("not here");
  }
  base::Result<std::string> MergeBranch(const base::Context&,
                                        const forge::Config&, std::string_view,
                                        std::string_view, std::string_view,
                                        bool) const override {
    return base::Fail("not here");
  }
  base::Status SetIssueState(const base::Context&, const forge::Config&,
                             std::string_view, std::string_view,
                             std::string_view) const override {
    return base::Fail("not here");
  }
};

// Lists scripted issues; removes labels unless told to fail. Records
// "list <repo> <label>" and "unlabel <repo> <number> <label>".
class ListingForge : public PlainForge, public forge::IssueLister {
 public:
  // Records the call before checking list_error, so a failing list still shows up in Take(). On
  // success it returns the scripted issues as they are, with no filtering by label.
  base::Result<std::vector<forge::Issue>> ListIssuesByLabel(
      const base::Context&, const forge::Config& cfg,
      std::string_view label) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("list " + cfg.repo + " " + std::string(label));
    if (list_error) return base::Fail("%s", *list_error);
    return issues;
  }
  // Returns the calls recorded since the last Take and empties the record, so each assertion sees
  // only the passes since then.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // Returned by every successful list; tests edit it between passes.
  std::vector<forge::Issue> issues;
  // When set, every list call fails with this text.
  std::optional<std::string> list_error;

 protected:
  // Mutable because the recording overrides are const; every access to calls_ takes this lock.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// Adds label removal, which the poll needs before it can mark a link as de-labelled (delabel_ok
// 1). A connector without it leaves delabel_ok at 0, as the listing-only test shows.
class FullForge : public ListingForge, public forge::LabelRemover {
 public:
  base::Status RemoveIssueLabel(const base::Context&, const forge::Config& cfg,
                                int64_t number,
                                std::string_view label) const override {
    std::lock_guard lock(mu_);
    calls_.push_back("unlabel " + cfg.repo + " " + std::to_string(number) +
                     " " + std::string(label));
    // As with listing, the call is recorded before remove_error is checked.
    if (remove_error) return base::Fail("%s", *remove_error);
    return base::Ok();
  }
  std::optional<std::string> remove_error;
};

// URL of the seeded issue #7; link rows, context refs and log lines are all keyed by it.
constexpr std::string_view kURL = "https://git.example/acme/web/issues/7";

class BriefPollTest : public testing::IntegrationTest {
 protected:
  void SetUp() override {
    IntegrationTest::SetUp();
    forgejo_ = std::make_shared<FullForge>();
    registry_.Register("forgejo", forgejo_);
    registry_.Register("github", std::make_shared<PlainForge>());
    // Number, title and body of this issue feed the expected brief text "[forge#7] Plan search".
    forgejo_->issues = {
        {7, "Plan search", "We need search.", std::string(kURL), "2026-01-01"}};
    // false selects writing mode; the dry-run test builds its own poll with true.
    poll_ = NewBriefPoll(store_, false, registry_);
  }

  void Connect(const std::string& project, const std::string& provider) {
    // The repo becomes acme/<project>, which is what the recorded list and unlabel calls name.
    Sql("INSERT INTO forge_config (project, provider, server_url, repo, token) "
        "VALUES ('" +
        project + "', '" + provider + "', 'https://git.example', 'acme/" +
        project + "', 't')");
  }
  // An existing link; delabel "NULL", "0" or "1".
  void Link(const std::string& delabel, int attempts) {
    // delabel is spliced in as bare SQL, so "NULL" stores a real NULL rather than text. The task
    // is always 'old', which lets a test see whether a pass re-points the link.
    Sql("INSERT INTO forge_issue_link (issue_url, project, task, created, "
        "delabel_ok, attempts) "
        "VALUES ('" +
        std::string(kURL) + "', 'web', 'old', 0, " + delabel + ", " +
        std::to_string(attempts) + ")");
  }
  // "<task>|<delabel_ok>|<attempts>" of the link; "" when none.
  std::string LinkRow() {
    // COALESCE renders a NULL delabel_ok as the text NULL, since concatenating a SQL NULL would
    // turn the whole row into NULL.
    auto rows = Rows(
        "SELECT task || '|' || COALESCE(delabel_ok, 'NULL') || '|' || attempts "
        "FROM forge_issue_link");
    // Only the first row is read; each test holds at most one link, the one for kURL.
    return rows.empty() ? "" : rows[0];
  }
  void Pass(BriefPoll& p) {
    // A failing Tick counts as a test failure here; only the connection-listing test calls Tick
    // directly to inspect the error.
    auto st = p.Tick(ctx_);
    ASSERT_TRUE(st) << st.error().text();
  }
  void Pass() { Pass(*poll_); }

  forge::Registry registry_;
  std::shared_ptr<FullForge> forgejo_;
  std::unique_ptr<BriefPoll> poll_;
};

TEST_F(BriefPollTest, LabelledIssueBecomesOneBriefTaskAndLosesItsLabel) {
  // The stored provider name is neither registry key and ends in a space. Yet the recorded calls
  // below show the project handled through forgejo_, and the log quotes the stored name as is,
  // hence two spaces before "issue".
  Connect("web", "Gitea ");
  Pass();
  ASSERT_EQ(TaskCount(), 1u);
  const std::string task = Rows("SELECT id FROM tasks")[0];
  record::Task t = Task(task);
  EXPECT_EQ(t.type, "brief");
  EXPECT_EQ(t.priority, 3);
  EXPECT_EQ(t.required_caps, (record::StrList{"is-lead"}));
  EXPECT_EQ(t.context_refs,
            (record::StrList{"forge-issue=" + std::string(kURL)}));
  EXPECT_EQ(t.project, "web");
  EXPECT_EQ(t.brief,
            "Scope and produce a brief for this issue:\n\n[forge#7] Plan "
            "search\n\nWe need search.");
  // One listing, then one unlabel of #7 with the same label, in that order.
  EXPECT_EQ(forgejo_->Take(),
            (std::vector<std::string>{"list acme/web needs-brief",
                                      "unlabel acme/web 7 needs-brief"}));
  // The link points at the new task with delabel_ok 1 and attempts 1.
  EXPECT_EQ(LinkRow(), task + "|1|1");
  EXPECT_EQ(LogCount("brief poll: Gitea  issue " + std::string(kURL) +
                     " -> task " + task),
            1u);
}

TEST_F(BriefPollTest, LinkStates) {
  struct Row {
    std::string name;
    std::string delabel;  // "" for no link
    int attempts;
    bool creates;
    std::string skip_reason;
    int want_attempts;
  };
  // Each row seeds a link state (delabel "" means no row) and gives three expectations: whether
  // one pass creates a task, the skip reason logged otherwise, and the attempts the link ends
  // with. A removed or unknown label adds an attempt. A stale label (0), or attempts already at 3,
  // skips and leaves attempts unchanged. Example: "removed after two" starts at 2, creates, ends
  // at 3.
  const std::vector<Row> rows = {
      {"no link", "", 0, true, "", 1},
      {"stale label", "0", 1, false, "stale label from failed de-label", 1},
      {"removed after one", "1", 1, true, "", 2},
      {"removed after two", "1", 2, true, "", 3},
      {"bound reached", "1", 3, false, "brief attempt bound reached", 3},
      {"state unknown", "NULL", 1, true, "", 2},
      {"state unknown at the bound", "NULL", 3, false,
       "brief attempt bound reached", 3},
  };
  Connect("web", "forgejo");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tables, logs, recorded calls and the poll itself are reset, so once-per-run skip logging
    // starts fresh for each row.
    Sql("DELETE FROM tasks; DELETE FROM forge_issue_link;");
    logs_.Clear();
    forgejo_->Take();
    auto poll = NewBriefPoll(store_, false, registry_);
    if (!row.delabel.empty()) Link(row.delabel, row.attempts);

    Pass(*poll);
    // A second pass on a skipped row shows the skip logged once per run while listing still
    // happens on each pass.
    if (!row.creates) Pass(*poll);
    EXPECT_EQ(TaskCount(), row.creates ? 1u : 0u);
    const std::string link = LinkRow();
    // The text after the last '|' is the attempts count.
    EXPECT_EQ(link.substr(link.rfind('|') + 1),
              std::to_string(row.want_attempts));
    if (row.creates) {
      // A created task re-points the link from 'old' to the new id and sets delabel_ok to 1.
      EXPECT_EQ(link, Rows("SELECT id FROM tasks")[0] + "|1|" +
                          std::to_string(row.want_attempts));
    } else {
      // Logged once per run, not once per pass; the forge is only listed.
      EXPECT_EQ(LogCount("brief poll: skipping " + std::string(kURL) +
                         " (web) — " + row.skip_reason),
                1u);
      EXPECT_EQ(forgejo_->Take(),
                (std::vector<std::string>{"list acme/web needs-brief",
                                          "list acme/web needs-brief"}));
    }
  }
}

TEST_F(BriefPollTest, FailedLabelRemovalKeepsTaskAndLinkAndThenSkips) {
  Connect("web", "forgejo");
  // Unlabel now fails, after the task and link are already written.
  forgejo_->remove_error = "label not found";
  Pass();
  ASSERT_EQ(TaskCount(), 1u);
  const std::string task = Rows("SELECT id FROM tasks")[0];
  // delabel_ok 0 records the failed removal; attempts still counts this run.
  EXPECT_EQ(LinkRow(), task + "|0|1");
  EXPECT_EQ(LogCount("brief poll: DE-LABEL FAIL " + std::string(kURL) +
                     " (issue #7): label not found — task and link exist; "
                     "recoverable on next run"),
            1u);
  EXPECT_EQ(LogCount("brief poll: forgejo issue " + std::string(kURL) +
                     " -> task " + task),
            1u);
  // The same poll_ sees the label again on two passes but skips it as stale, logging once and
  // creating nothing more.
  Pass();
  Pass();
  EXPECT_EQ(TaskCount(), 1u);
  EXPECT_EQ(LogCount("— stale label from failed de-label"), 1u);
}

TEST_F(BriefPollTest, UnknownNumberAndAConnectorThatCannotUnlabel) {
  // A connector that lists but cannot remove labels takes forgejo_'s registry name, so forgejo_
  // records nothing in this test.
  auto lister = std::make_shared<ListingForge>();
  // Number 0 appears as forge#unknown in the brief, while the log still prints #0.
  lister->issues = {{0, "T", "B", std::string(kURL), ""}};
  registry_.Register("forgejo", lister);
  Connect("web", "forgejo");
  Pass();
  ASSERT_EQ(TaskCount(), 1u);
  EXPECT_EQ(
      Task(Rows("SELECT id FROM tasks")[0]).brief,
      "Scope and produce a brief for this issue:\n\n[forge#unknown] T\n\nB");
  EXPECT_EQ(LogCount("brief poll: provider \"forgejo\" does not support "
                     "RemoveIssueLabel — issue "
                     "#0 will keep its label"),
            1u);
  // Drops the task id. Without a remover, the link is stored as not de-labelled (0) after one
  // attempt.
  EXPECT_EQ(LinkRow().substr(LinkRow().find('|')), "|0|1");
}

TEST_F(BriefPollTest, GitHubAndDefaultForgeProjectsAreNotPolled) {
  Connect("gh", "github");
  // The poll reads registry_, so this global entry is never listed.
  forge::Register("forgejo",
                  std::make_shared<PlainForge>());  // the store checks the name
  ASSERT_TRUE(store_->SetDefaultForge(
      ctx_, {"forgejo", "https://git.example", "acme", "t"}));
  // Neither the project on the plain connector nor the default forge is listed, and nothing at all
  // is logged, not even the no-projects line.
  Pass();
  EXPECT_TRUE(forgejo_->Take().empty());
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(BriefPollTest, UnknownProviderAndListingFailureAreLogged) {
  Connect("a", "sourcehut");
  Connect("b", "forgejo");
  forgejo_->list_error = "503 unavailable";
  // Both failures are logged per project, and the pass itself still succeeds.
  Pass();
  // The unknown-provider text embeds the registry's own error, which names the registered
  // providers.
  EXPECT_EQ(
      LogCount("brief poll: unknown provider \"sourcehut\" for project \"a\": "
               "unsupported "
               "forge provider \"sourcehut\" (supported: forgejo, github)"),
      1u);
  EXPECT_EQ(
      LogCount("brief poll: list issues \"b\" (forgejo): 503 unavailable"), 1u);
  EXPECT_EQ(TaskCount(), 0u);
}

TEST_F(BriefPollTest, DryRunWritesNothingAndLogsItsTotal) {
  auto dry = NewBriefPoll(store_, true, registry_);
  // With no forge_config rows, the pass logs the no-projects line and still reports a zero total.
  Pass(*dry);
  EXPECT_EQ(
      LogCount("brief poll: no forge projects configured; nothing to poll"),
      1u);
  EXPECT_EQ(LogCount("brief poll: dry run — would create 0 tasks"), 1u);

  Connect("web", "forgejo");
  forgejo_->issues.push_back(
      {8, "Other", "", "https://git.example/acme/web/issues/8", ""});
  logs_.Clear();
  // Dry mode records no link, so each pass lists again and would create #7 and #8 again. Two
  // passes therefore give two per-issue lines and two totals of 2.
  Pass(*dry);
  Pass(*dry);
  EXPECT_EQ(TaskCount(), 0u);
  EXPECT_EQ(LinkRow(), "");
  EXPECT_EQ(forgejo_->Take(),
            (std::vector<std::string>{"list acme/web needs-brief",
                                      "list acme/web needs-brief"}));
  EXPECT_EQ(
      LogCount("brief poll: would create task for project \"web\" issue #7 (" +
               std::string(kURL) + ")"),
      2u);
  EXPECT_EQ(LogCount("brief poll: dry run — would create 2 tasks"), 2u);
}

TEST_F(BriefPollTest, FailedLinkLeavesNoTaskAndKeepsTheLabel) {
  Connect("web", "forgejo");
  // The trigger makes every link insert fail.
  Sql("CREATE TRIGGER no_links BEFORE INSERT ON forge_issue_link "
      "BEGIN SELECT RAISE(ABORT, 'links refused'); END;");
  Pass();
  EXPECT_EQ(TaskCount(), 0u);
  // No events row either: task, event and link are written together or not at all, and unlabel is
  // never tried.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events"), std::vector<std::string>{"0"});
  EXPECT_EQ(forgejo_->Take(),
            std::vector<std::string>{"list acme/web needs-brief"});
  // The error is logged rather than failing the pass; the matched prefix ends before the trigger's
  // text.
  EXPECT_EQ(LogCount("brief poll: create task for " + std::string(kURL) +
                     ": link forge issue: "),
            1u);

  Sql("DROP TRIGGER no_links;");
  // With the trigger gone, the label is still on the issue, so the next pass creates the task.
  Pass();
  EXPECT_EQ(TaskCount(), 1u);
}

TEST_F(BriefPollTest, ListingConnectionsFailsThePass) {
  // With the connection table gone, Tick returns the error instead of logging it.
  Sql("DROP TABLE forge_config;");
  auto st = poll_->Tick(ctx_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("list forge configs: "), std::string::npos);
}

}  // namespace
}  // namespace kelvo::coord
