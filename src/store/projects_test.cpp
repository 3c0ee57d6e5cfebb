/*
 * Exercises the project-level parts of Store against a real SQLite file in a scratch directory:
 * creating, listing, configuring and deleting projects, protocols, project and land policies,
 * approvals and the land gate. Each test gets a fresh fixture whose fake clock starts at
 * 1700000000, so stored timestamps can be compared exactly. Tests seed rows with raw SQL through
 * RunSql, compare whole-database Dump snapshots to prove that a call changed nothing or only what
 * it should, and read single values back through a separate connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;
using testing::ScratchDir;

class ProjectsTest : public ::testing::Test {
 protected:
  // The clock is set before the store opens, so every write in a test is stamped 1700000000 until
  // the test moves the clock. A failed open stops the test and prints the store's error text.
  void SetUp() override {
    clock_.SetUnix(1700000000);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  // Runs sql on its own connection and returns the first column of the first row as an integer. A
  // missing row records a failure and yields -1, which no count or timestamp checked here can
  // equal.
  int64_t Scalar(const std::string& sql) {
    sqlite::Conn db(path_);
    auto row = db.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? (*row)[0].AsInt() : -1;
  }

  // GetProject nests two levels: the outer result carries a query error and the inner optional
  // carries presence. Both must hold; otherwise a failure is recorded and a default Project with
  // an empty name is returned.
  record::Project MustGet(const std::string& name) {
    auto p = store_->GetProject(ctx_, name);
    EXPECT_TRUE(p.has_value() && p->has_value()) << name;
    return p && *p ? **p : record::Project{};
  }

  ScratchDir dir_;
  // Built from dir_, so dir_ must stay declared above it, because members are initialized in
  // declaration order.
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(ProjectsTest, CreateListGetAndConfigure) {
  ASSERT_TRUE(store_->CreateProject(ctx_, "beta"));
  // Status and config are set before the clock moves, so the repeated create below at 1700000500
  // must leave created at 1700000000 and status at retired.
  ASSERT_TRUE(store_->SetProjectStatus(ctx_, "beta", "retired"));
  ASSERT_TRUE(store_->SetProjectConfig(ctx_, "beta", "https://forge/r.git", "", "make test"));
  clock_.SetUnix(1700000500);
  // Creating again changes nothing, also for a retired project.
  ASSERT_TRUE(store_->CreateProject(ctx_, "beta"));
  // Names that differ only in letter case are distinct projects, so three rows result rather than
  // two.
  ASSERT_TRUE(store_->CreateProject(ctx_, "Alpha"));
  ASSERT_TRUE(store_->CreateProject(ctx_, "alpha"));

  record::Project beta = MustGet("beta");
  EXPECT_EQ(beta.created, 1700000000);
  EXPECT_EQ(beta.status, "retired");
  EXPECT_EQ(beta.repo_url, "https://forge/r.git");
  EXPECT_EQ(beta.base_ref, "");
  EXPECT_EQ(beta.build_test, "make test");

  auto missing = store_->GetProject(ctx_, "gamma");
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  // In byte order "A" is 65 and "a" is 97, so the capitalized name comes first.
  auto list = store_->ListProjects(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Alpha");  // byte order
  EXPECT_EQ((*list)[1].name, "alpha");
  // This row was created after the clock moved, so it carries the later stamp and the default
  // status.
  EXPECT_EQ((*list)[1].status, "active");
  EXPECT_EQ((*list)[1].created, 1700000500);
  EXPECT_EQ((*list)[2].name, "beta");

  // Empty values never clear; all empty only checks the project exists.
  ASSERT_TRUE(store_->SetProjectConfig(ctx_, "beta", "", "develop", ""));
  // Succeeds because the project exists; the same all-empty call on an unknown project fails
  // below.
  ASSERT_TRUE(store_->SetProjectConfig(ctx_, "beta", "", "", ""));
  beta = MustGet("beta");
  EXPECT_EQ(beta.repo_url, "https://forge/r.git");
  EXPECT_EQ(beta.base_ref, "develop");
  EXPECT_EQ(beta.build_test, "make test");

  struct Case {
    base::Status got;
  };
  // Each call runs while the array is built, in order. Every one targets a project that never
  // existed, so all four, including the all-empty config call and the delete, must fail with the
  // same not-found text.
  const Case unknown[] = {
      {store_->SetProjectConfig(ctx_, "gamma", "", "", "")},
      {store_->SetProjectConfig(ctx_, "gamma", "u", "b", "t")},
      {store_->SetProjectStatus(ctx_, "gamma", "active")},
      {store_->DeleteProject(ctx_, "gamma")},
  };
  for (const Case& c : unknown) {
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().text(), "project \"gamma\" not found");
  }
  // None of the failed calls removed or renamed anything: the configured project is still present
  // and the table still holds the three created projects.
  EXPECT_FALSE(MustGet("beta").name.empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM projects"), 3);
}

TEST_F(ProjectsTest, Protocols) {
  // A project without a protocol reads as an empty string, not as an error.
  auto none = store_->GetProtocol(ctx_, "p");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(*none, "");

  // A protocol for an unknown project creates it, active.
  ASSERT_TRUE(store_->SetProtocol(ctx_, "p", "first"));
  EXPECT_EQ(MustGet("p").status, "active");
  // The second write comes after the clock moves and the project is retired. It replaces the
  // content and refreshes updated but leaves status and created alone, and the table keeps one row
  // per project.
  clock_.SetUnix(1700000100);
  ASSERT_TRUE(store_->SetProjectStatus(ctx_, "p", "retired"));
  ASSERT_TRUE(store_->SetProtocol(ctx_, "p", "second"));
  EXPECT_EQ(MustGet("p").status, "retired");
  EXPECT_EQ(MustGet("p").created, 1700000000);
  EXPECT_EQ(*store_->GetProtocol(ctx_, "p"), "second");
  EXPECT_EQ(Scalar("SELECT updated FROM protocols WHERE project = 'p'"), 1700000100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM protocols"), 1);
}

// `sql` with every "@" replaced by the project name.
std::string WithProject(const std::string& p, std::string_view sql) {
  // The name is spliced in without quoting or escaping, so the names passed here contain no single
  // quote.
  std::string out;
  for (char c : sql) {
    if (c == '@') {
      out += p;
    } else {
      out += c;
    }
  }
  return out;
}

// One row in every table that belongs to `project` or hangs off its tasks,
// messages and roadmaps. Ids carry the project name.
std::string OwnedRows(const std::string& p) {
  // For example, "gone" yields task ids "gone-t1" and "gone-t2". Both projects also get a
  // tracker_link row with item id "12", which holds no project name, so the deletion has to select
  // rows by project and not by id.
  return WithProject(p, R"sql(
INSERT INTO projects (name, created) VALUES ('@', 1);
INSERT INTO tasks (id, type, status, project) VALUES ('@-t1', 'execute', 'done', '@');
INSERT INTO tasks (id, type, status, project) VALUES ('@-t2', 'review', 'done', '@');
INSERT INTO pipelines (parent_task, template, draft_task, review_task)
  VALUES ('@-t1', 'draft-review', '@-t1', '@-t2');
INSERT INTO approval (parent_task, approver, ts) VALUES ('@-t1', 'alice', 1);
INSERT INTO files (id, task_id, name) VALUES ('@-f1', '@-t1', 'a.txt');
INSERT INTO protocols (project, content) VALUES ('@', 'be kind');
INSERT INTO claims (id, project, worker, paths) VALUES ('@-c1', '@', 'w', '[]');
INSERT INTO messages (id, project, sender, recipient, body) VALUES ('@-m1', '@', 'a', 'b', 'hi');
INSERT INTO message_delivery (message_id, recipient) VALUES ('@-m1', 'b');
INSERT INTO message_ack (message_id, recipient) VALUES ('@-m1', 'b');
INSERT INTO jobs (name, project) VALUES ('@-j1', '@');
INSERT INTO facts (project, key, value) VALUES ('@', 'k', 'v');
INSERT INTO reports (id, kind, title, project) VALUES ('@-r1', 'bug', 't', '@');
INSERT INTO github_config (project, repo) VALUES ('@', 'o/r');
INSERT INTO forge_config (project, repo) VALUES ('@', 'o/r');
INSERT INTO jira_config (project) VALUES ('@');
INSERT INTO jira_link (issue_key, project) VALUES ('@-J-1', '@');
INSERT INTO tracker_config (project) VALUES ('@');
INSERT INTO tracker_link (item_id, project) VALUES ('@-i1', '@');
INSERT INTO tracker_link (item_id, project) VALUES ('12', '@');
INSERT INTO forge_issue_link (issue_url, project, task) VALUES ('https://forge/@/1', '@', '@-t1');
INSERT INTO notify_target (project, target) VALUES ('@', 'chat');
INSERT INTO budget (project, monthly_limit) VALUES ('@', 10);
INSERT INTO project_policy (project, local_only) VALUES ('@', 1);
INSERT INTO land_policy (project, min_approvers) VALUES ('@', 2);
INSERT INTO roadmaps (id, project) VALUES ('@-rm1', '@');
INSERT INTO roadmap_items (id, roadmap_id, title, position) VALUES ('@-ri1', '@-rm1', 'x', 1);
INSERT INTO recurring (id, project, cadence) VALUES ('@-rc1', '@', 'daily');
)sql");
}

// Rows that stay when their project goes: logs, identities, dedupe keys.
std::string HistoryRows(const std::string& p) {
  // These rows point at the project or its tasks, yet DeleteProject must keep them; the
  // notify_sent key holds the name only inside a text value.
  return WithProject(p, R"sql(
INSERT INTO events (kind, task_id, ts) VALUES ('task.created', '@-t1', 1);
INSERT INTO ledger (task_id, cost, ts) VALUES ('@-t1', 0.5, 1);
INSERT INTO audit_log (ts, actor, action, project) VALUES (1, 'a', 'delete', '@');
INSERT INTO diag_log (ts, task_id, project) VALUES (1, '@-t1', '@');
INSERT INTO accounts (id, username, project) VALUES ('@-a1', '@-user', '@');
INSERT INTO auth_tokens (id, hash, project) VALUES ('@-k1', '@-hash', '@');
INSERT INTO notify_sent (key) VALUES ('@:budget:80');
)sql");
}

TEST_F(ProjectsTest, DeleteRemovesEveryOwnedRowAndNothingElse) {
  // The snapshot is taken once the kept project's rows and both projects' history rows exist, but
  // before the deleted project's owned rows are added. A matching dump after the delete therefore
  // shows every owned row removed and every other row intact, and ASSERT_NE shows that the owned
  // rows really did change the dump.
  RunSql(path_, OwnedRows("keep") + HistoryRows("keep") + HistoryRows("gone"));
  const std::string before = Dump(path_);
  RunSql(path_, OwnedRows("gone"));
  ASSERT_NE(Dump(path_), before);

  auto st = store_->DeleteProject(ctx_, "gone");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(Dump(path_), before);

  // Created again: a fresh row.
  clock_.SetUnix(1700000900);
  ASSERT_TRUE(store_->CreateProject(ctx_, "gone"));
  EXPECT_EQ(MustGet("gone").created, 1700000900);
}

// A statement failing part-way through the deletion leaves every table as
// it was, whether the trigger aborts the statement or the transaction.
TEST_F(ProjectsTest, DeleteFailingMidwayChangesNothing) {
  RunSql(path_, OwnedRows("keep") + OwnedRows("gone") + HistoryRows("gone"));
  // Six rounds, each of three RAISE kinds on each of two tables. In SQLite, ABORT undoes the
  // statement, ROLLBACK ends the whole transaction, and FAIL stops the statement but keeps its
  // earlier changes. The dump must stay equal in every round, so DeleteProject itself has to undo
  // deletions already made in other tables. The error names the table whose delete was refused.
  for (const char* raise : {"ABORT", "ROLLBACK", "FAIL"}) {
    for (const char* table : {"facts", "recurring"}) {
      SCOPED_TRACE(base::Sprintf("%s on %s", raise, table));
      RunSql(path_, base::Sprintf("CREATE TRIGGER pinned BEFORE DELETE ON %s "
                                  "BEGIN SELECT RAISE(%s, 'rows are pinned'); END;",
                                  table, raise));
      const std::string before = Dump(path_);
      auto st = store_->DeleteProject(ctx_, "gone");
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(),
                base::Sprintf("delete project data from %s: rows are pinned", table));
      EXPECT_EQ(Dump(path_), before);
      // Dropping the trigger lets the next round create one with the same name and lets the final
      // delete run unhindered.
      RunSql(path_, "DROP TRIGGER pinned;");
    }
  }
  // The connection is free and usable afterwards.
  ASSERT_TRUE(store_->DeleteProject(ctx_, "gone"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM projects"), 1);
}

// Concurrent deletions of one project: exactly one removes it, the others
// find nothing to delete.
TEST_F(ProjectsTest, ConcurrentDeletesRemoveOnce) {
  RunSql(path_, OwnedRows("gone"));
  // All eight threads share one store and context, and the counters are atomic because they are
  // incremented concurrently. Any error other than not-found adds to neither counter, so the sums
  // would fall short.
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, not_found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto st = store_->DeleteProject(ctx_, "gone");
      if (st) {
        ++ok;
      } else if (st.error().text() == "project \"gone\" not found") {
        ++not_found;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(not_found.load(), kThreads - 1);
  // Every task of the deleted project is gone, and none was left behind by a race.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(ProjectsTest, DeleteUnknownTouchesNothing) {
  // A facts row names the project, but there is no projects row for it. DeleteProject refuses with
  // not-found and leaves this orphan row untouched.
  RunSql(path_, "INSERT INTO facts (project, key, value) VALUES ('ghost', 'k', 'v');");
  const std::string before = Dump(path_);
  auto st = store_->DeleteProject(ctx_, "ghost");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "project \"ghost\" not found");
  EXPECT_EQ(Dump(path_), before);
}

TEST_F(ProjectsTest, ProjectPolicy) {
  struct Case {
    record::ProjectPolicy policy;
    const char* want_err;  // nullptr: stored
  };
  // Policy fields are project, local_only, command_mode and allowed_commands. An empty project is
  // refused before any other check and without the "set project policy:" prefix. The mode is
  // matched by exact case, strict needs at least one command, and permissive mode keeps whatever
  // list it is given. Three cases succeed, which the row count checks.
  const Case cases[] = {
      {{"", false, "", {}}, "project is required"},
      {{"p", false, "Strict", {"go"}},
       "set project policy: unknown command mode \"Strict\" (want \"strict\" or empty for "
       "permissive)"},
      {{"p", false, "strict", record::StrList::Empty()},
       "set project policy: strict mode with an empty allowlist would refuse every command for "
       "project \"p\" — pass --allow-command, or leave the mode permissive"},
      {{"p", true, "strict", {"go", "make"}}, nullptr},
      {{"q", false, "", {"ls"}}, nullptr},  // permissive keeps its list
      {{"r", false, "", record::StrList::Empty()}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.project + "/" + c.policy.command_mode);
    auto st = store_->SetProjectPolicy(ctx_, c.policy);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto got = store_->GetProjectPolicy(ctx_, c.policy.project);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->local_only, c.policy.local_only);
    EXPECT_EQ((*got)->command_mode, c.policy.command_mode);
    EXPECT_EQ((*got)->allowed_commands, c.policy.allowed_commands);
    // A stored list always reads back as present, even when empty, as in the last case.
    EXPECT_FALSE((*got)->allowed_commands.nil());
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM project_policy"), 3);

  // An upsert overwrites all three columns.
  ASSERT_TRUE(store_->SetProjectPolicy(ctx_, {"p", false, "", record::StrList::Empty()}));
  auto p = store_->GetProjectPolicy(ctx_, "p");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_FALSE((*p)->local_only);
  EXPECT_EQ((*p)->command_mode, "");
  EXPECT_TRUE((*p)->allowed_commands.empty());

  // NULL columns read as the permissive mode and an empty, present list.
  RunSql(path_, "INSERT INTO project_policy (project, local_only) VALUES ('n', 7);");
  auto n = store_->GetProjectPolicy(ctx_, "n");
  ASSERT_TRUE(n.has_value() && n->has_value());
  EXPECT_TRUE((*n)->local_only);
  EXPECT_EQ((*n)->command_mode, "");
  EXPECT_TRUE((*n)->allowed_commands.empty());
  EXPECT_FALSE((*n)->allowed_commands.nil());

  auto none = store_->GetProjectPolicy(ctx_, "none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Deleting a policy that does not exist succeeds; deleting n makes the next read find nothing.
  ASSERT_TRUE(store_->DeleteProjectPolicy(ctx_, "none"));
  ASSERT_TRUE(store_->DeleteProjectPolicy(ctx_, "n"));
  EXPECT_FALSE(store_->GetProjectPolicy(ctx_, "n")->has_value());
}

TEST_F(ProjectsTest, LocalOnlyFailsClosedToFalse) {
  // LocalOnly is a plain bool that is true only when a stored policy says so. A missing policy and
  // a failed read both give false, while GetProjectPolicy still reports the read error.
  ASSERT_TRUE(store_->SetProjectPolicy(ctx_, {"local", true, "", {}}));
  ASSERT_TRUE(store_->SetProjectPolicy(ctx_, {"cloud", false, "", {}}));
  EXPECT_TRUE(store_->LocalOnly(ctx_, "local"));
  EXPECT_FALSE(store_->LocalOnly(ctx_, "cloud"));
  EXPECT_FALSE(store_->LocalOnly(ctx_, "none"));

  RunSql(path_, "DROP TABLE project_policy;");
  auto broken = store_->GetProjectPolicy(ctx_, "local");
  ASSERT_FALSE(broken.has_value());
  // rfind at position 0 tests that the text starts with the prefix.
  EXPECT_EQ(broken.error().text().rfind("get project policy: ", 0), 0u) << broken.error().text();
  EXPECT_FALSE(store_->LocalOnly(ctx_, "local"));
}

TEST_F(ProjectsTest, LandPolicyStorage) {
  struct Case {
    record::LandPolicy in;
    int64_t want_min;
    record::StrList want_landers;
  };
  // A minimum below 1 (0 or -3) reads back as 1. On reading, landers are split on commas, trimmed
  // of spaces, and empty entries are dropped. For example, "alice ", " bob" and "" are joined to
  // "alice , bob," and read back as two names, and the single entry "ops,admin" reads back as two
  // entries.
  const Case cases[] = {
      {{"a", 0, {}}, 1, {}},
      {{"b", -3, {"alice "}}, 1, {"alice"}},
      {{"c", 2, {"alice ", " bob", ""}}, 2, {"alice", "bob"}},
      {{"d", 5, {"ops,admin"}}, 5, {"ops", "admin"}},  // a comma splits on reading
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->SetLandPolicy(ctx_, c.in)) << c.in.project;
    auto got = store_->GetLandPolicy(ctx_, c.in.project);
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.in.project;
    EXPECT_EQ((*got)->min_approvers, c.want_min) << c.in.project;
    EXPECT_EQ((*got)->allowed_landers, c.want_landers) << c.in.project;
  }
  // Stored joined, entries unchanged.
  sqlite::Conn db(path_);
  auto text = db.QueryRow("SELECT allowed_landers FROM land_policy WHERE project = 'c'");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ((*text)[0].AsText(), "alice , bob,");

  // A value of spaces only reads back as an empty list.
  RunSql(path_, "UPDATE land_policy SET allowed_landers = '  ' WHERE project = 'c';");
  auto blank = store_->GetLandPolicy(ctx_, "c");
  ASSERT_TRUE(blank.has_value() && blank->has_value());
  EXPECT_TRUE((*blank)->allowed_landers.empty());

  auto empty = store_->SetLandPolicy(ctx_, {"", 1, {}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "project is required");

  // Deleting a land policy twice succeeds both times.
  ASSERT_TRUE(store_->DeleteLandPolicy(ctx_, "a"));
  ASSERT_TRUE(store_->DeleteLandPolicy(ctx_, "a"));
  EXPECT_FALSE(store_->GetLandPolicy(ctx_, "a")->has_value());
}

// The second approval by the same approver at 1700000700 keeps the first stamp. An empty approver
// is stored as "anon" and counted once however often it is given, so t1 has two distinct
// approvers. A task that was never approved counts 0.
TEST_F(ProjectsTest, ApprovalsCountOncePerApprover) {
  ASSERT_TRUE(store_->RecordApproval(ctx_, "t1", "alice"));
  clock_.SetUnix(1700000700);
  ASSERT_TRUE(store_->RecordApproval(ctx_, "t1", "alice"));
  ASSERT_TRUE(store_->RecordApproval(ctx_, "t1", ""));
  ASSERT_TRUE(store_->RecordApproval(ctx_, "t1", ""));
  ASSERT_TRUE(store_->RecordApproval(ctx_, "t2", "alice"));
  EXPECT_EQ(*store_->CountApprovers(ctx_, "t1"), 2);
  EXPECT_EQ(*store_->CountApprovers(ctx_, "t2"), 1);
  EXPECT_EQ(*store_->CountApprovers(ctx_, "t3"), 0);
  EXPECT_EQ(Scalar("SELECT ts FROM approval WHERE parent_task = 't1' AND approver = 'alice'"),
            1700000000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM approval WHERE approver = 'anon'"), 1);
}

// "gated" needs two approvals and lists one name and one role. A name or a role on the list
// passes, and the match keeps letter case. "open" needs one approval and lists no landers, so any
// principal may land once the count is met. A project without a policy is allowed regardless of
// approvals.
TEST_F(ProjectsTest, LandGate) {
  ASSERT_TRUE(store_->SetLandPolicy(ctx_, {"gated", 2, {"alice", "admin"}}));
  ASSERT_TRUE(store_->SetLandPolicy(ctx_, {"open", 1, {}}));
  ASSERT_TRUE(store_->RecordApproval(ctx_, "one", "bob"));
  ASSERT_TRUE(store_->RecordApproval(ctx_, "two", "bob"));
  ASSERT_TRUE(store_->RecordApproval(ctx_, "two", "carol"));

  struct Case {
    const char *project, *parent, *name, *role;
    bool want;
    const char* reason;
  };
  const Case cases[] = {
      {"free", "none", "", "", true, ""},  // no policy: approvals not counted
      {"gated", "two", "alice", "user", true, ""},
      {"gated", "two", "", "admin", true, ""},  // role on the list
      {"gated", "two", "Alice", "user", false,
       "principal \"Alice\" is not permitted to land in project \"gated\""},
      // The lander check comes before the approval count.
      {"gated", "none", "mallory", "runner", false,
       "principal \"mallory\" is not permitted to land in project \"gated\""},
      {"gated", "one", "alice", "", false, "needs 2 approver(s), has 1"},
      {"open", "none", "", "", false, "needs 1 approver(s), has 0"},
      {"open", "one", "anyone", "admin", true, ""},
  };
  for (const Case& c : cases) {
    auto got = store_->LandAllowed(ctx_, c.project, c.parent, c.name, c.role);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->allowed, c.want) << c.project << " " << c.parent << " " << c.name;
    EXPECT_EQ(got->reason, c.reason) << c.project << " " << c.parent << " " << c.name;
  }

  // Without the approval table, a gated case that reaches the count step returns an error with the
  // "count approvers: " prefix rather than a refusal.
  RunSql(path_, "DROP TABLE approval;");
  auto broken = store_->LandAllowed(ctx_, "gated", "two", "alice", "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text().rfind("count approvers: ", 0), 0u) << broken.error().text();
}

}  // namespace
}  // namespace kelvo::store
