// ClaimNext against the plain rule: read every queued task that is not a
// pipeline parent in claim order, judge each with the seven rules in
// order, finding each task's pipeline by reading every pipeline row, and
// claim the first that passes. The reference below does exactly that on a
// connection of its own; random queues, workers and changes of the file
// must never make the two disagree. Other writers of the file store what
// the store never would: lists, projects and subtask lists as bytes,
// priorities as text, bytes, reals or NULL, and a file without the
// claimable-queue index. Bytes read as the text they hold; the order is
// SQL's.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "record/claim_rules.h"
#include "record/schedule.h"
#include "store/codec.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::claim_property_test {
namespace {

using testing::RunSql;
using testing::ScratchDir;

constexpr int64_t kNow = 1773000000;  // 2026-03-08 20:00:00 UTC

// The full ordered scan, read on its own connection. A project stored as
// bytes is the text it holds, for a poll of one project too.
class ReferenceScan {
 public:
  ReferenceScan(const std::string& path, Store& store) : db_(path), store_(store) {}

  // The id of the task the plain rule claims for the worker ("" for none).
  std::string Expect(const base::Context& ctx, const std::string& worker,
                     const std::string& project, int64_t now) {
    auto w = db_.QueryRow(
        "SELECT capabilities, max_tier, COALESCE(pipelines,'[]') FROM workers "
        "WHERE id = ?",
        {{sqlite::Arg(worker)}});
    EXPECT_TRUE(w.has_value()) << worker;
    if (!w) return "";
    StrList caps, scope;
    EXPECT_TRUE(Scan((*w)[0], &caps));
    EXPECT_TRUE(Scan((*w)[2], &scope));
    const int max_tier = static_cast<int>((*w)[1].AsInt());
    auto mode = store_.FrontierMode(ctx);
    EXPECT_TRUE(mode.has_value());

    auto rows = db_.Query(
        "SELECT id, type, deps, required_caps, project, complexity, "
        "COALESCE(tier_strict,0), "
        "created, COALESCE(schedule,'') FROM tasks WHERE status = 'queued' "
        "AND (pipeline IS NULL OR pipeline = '') AND (? = '' OR CAST(project AS TEXT) = ?) "
        "ORDER BY priority ASC, created ASC, rowid ASC",
        {{sqlite::Arg(project), sqlite::Arg(project)}});
    EXPECT_TRUE(rows.has_value());
    if (!rows) return "";
    std::map<std::string, bool> budget;
    for (const sqlite::Row& r : *rows) {
      const std::string& id = r[0].AsText();
      StrList deps, required;
      EXPECT_TRUE(Scan(r[2], &deps));
      EXPECT_TRUE(Scan(r[3], &required));
      const std::string& task_project = r[4].AsText();
      if (!record::CapsSatisfied(required, caps)) continue;
      if (!record::pipelineInScope(TemplateOf(id), scope)) continue;
      if (!record::ScheduleAllows(r[8].AsText(), now)) continue;
      if (!record::tierEligible(max_tier, r[5].AsInt(), r[6].AsBool(), r[7].AsInt(), now)) {
        continue;
      }
      if (required.Contains("frontier")) {
        if (*mode == "off" || store_.LocalOnly(ctx, task_project)) continue;
        if (!budget.contains(task_project)) {
          budget[task_project] = store_.BudgetBlocked(ctx, task_project);
        }
        if (budget[task_project]) continue;
      }
      if (r[1].AsText() == "review" && DrafterOf(id) == worker) continue;
      if (!AllDone(deps)) continue;
      return id;
    }
    return "";
  }

 private:
  // The template of the pipeline the task belongs to as parent, current
  // draft, current review or listed subtask; "" for none.
  std::string TemplateOf(const std::string& id) {
    for (const char* role : {"parent_task", "draft_task", "review_task"}) {
      auto row = db_.QueryRow(base::Sprintf("SELECT template FROM pipelines WHERE %s = ? "
                                            "ORDER BY rowid LIMIT 1",
                                            role),
                              {{sqlite::Arg(id)}});
      if (row) return (*row)[0].AsText();
    }
    auto all = db_.Query("SELECT template, subtasks FROM pipelines ORDER BY rowid");
    EXPECT_TRUE(all.has_value());
    for (const sqlite::Row& r : *all) {
      StrList subtasks;
      EXPECT_TRUE(Scan(r[1], &subtasks));
      if (subtasks.Contains(id)) return r[0].AsText();
    }
    return "";
  }

  // The worker holding the draft under review by task `id`; "" for none.
  std::string DrafterOf(const std::string& id) {
    auto row = db_.QueryRow(
        "SELECT t.assigned_worker FROM tasks t WHERE t.id = "
        "(SELECT draft_task FROM pipelines WHERE review_task = ? ORDER BY "
        "rowid LIMIT 1)",
        {{sqlite::Arg(id)}});
    return row ? (*row)[0].AsText() : "";
  }

  bool AllDone(const StrList& deps) {
    for (const std::string& dep : deps) {
      auto row = db_.QueryRow("SELECT status FROM tasks WHERE id = ?", {{sqlite::Arg(dep)}});
      if (!row || (*row)[0].AsText() != "done") return false;
    }
    return true;
  }

  sqlite::Conn db_;
  Store& store_;
};

// Random queues built from a small vocabulary, so that lists, projects,
// pipelines and workers meet often.
class QueueMaker {
 public:
  explicit QueueMaker(uint32_t seed) : rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <typename T>
  const T& OneOf(const std::vector<T>& v) {
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }

  // A requirement list as stored: the same words in another order are
  // another list; NULL reads as none.
  std::string Requirements() {
    static const std::vector<std::string> lists = {"'[]'",
                                                   "NULL",
                                                   "CAST('[]' AS BLOB)",
                                                   "CAST('[\"can-review\"]' AS BLOB)",
                                                   "'[\"can-execute\"]'",
                                                   "'[\"can-review\"]'",
                                                   "'[\"can-write\"]'",
                                                   "'[\"gpu-render\"]'",
                                                   "'[\"can-execute\",\"can-write\"]'",
                                                   "'[\"can-write\",\"can-execute\"]'",
                                                   "'[\"can-execute\",\"frontier\"]'",
                                                   "'[\"frontier\"]'"};
    return OneOf(lists);
  }
  std::string Capabilities() {
    static const std::vector<std::string> sets = {
        "[]",
        "[\"can-execute\"]",
        "[\"can-execute\",\"can-write\"]",
        "[\"can-review\",\"can-execute\"]",
        "[\"gpu-render\",\"can-execute\",\"frontier\"]",
        "[\"can-execute\",\"can-review\",\"can-write\",\"frontier\"]"};
    return OneOf(sets);
  }
  // A project as stored, now and then as bytes.
  std::string Project() {
    static const std::vector<std::string> projects = {
        "'default'", "'default'", "'default'", "'default'", "'default'",
        "'default'", "CAST('default' AS BLOB)", "'other'", "'other'", "CAST('other' AS BLOB)"};
    return OneOf(projects);
  }
  // A priority as stored: mostly the integers the store writes, now and
  // then what another writer left (a text that is no number, one that
  // reads as NaN, a real, bytes, NULL).
  std::string Priority() {
    static const std::vector<std::string> priorities = {
        "0",    "1",   "2",  "3",     "0",     "1",   "2", "3", "0", "1", "2", "3",
        "NULL", "1.5", "-1", "'1,5'", "'NaN'", "'x'", "CAST('0' AS BLOB)"};
    return OneOf(priorities);
  }
  std::string Scope() {
    static const std::vector<std::string> scopes = {
        "[]", "[]", "[\"draft-review\"]", "[\"execute-review\",\"custom\"]", "[\"custom\"]"};
    return OneOf(scopes);
  }
  std::string Template() {
    static const std::vector<std::string> templates = {
        "execute-review", "draft-review", "plan-execute", "plan-execute-shared", "custom"};
    return OneOf(templates);
  }
  std::string Schedule() {
    // At kNow (a Sunday evening in most zones, a Monday in some) some of
    // these are open and some closed; one does not parse and never blocks.
    static const std::vector<std::string> schedules = {
        "", "", "", "00:00-23:59", "09:00-09:01 tue", "not a window", "18:00-06:00"};
    return OneOf(schedules);
  }

 private:
  std::mt19937 rng_;
};

class ClaimPropertyTest : public ::testing::Test {
 protected:
  // One file: workers, plain tasks, pipelines of every template with their
  // stage, review and subtask tasks, parents, dependencies and frontier
  // settings, all written by a connection other than the store's.
  void Build(QueueMaker& m) {
    std::string sql = "BEGIN;";
    for (int w = 0; w < 6; ++w) {
      sql += base::Sprintf(
          "INSERT INTO workers (id, name, capabilities, status, "
          "last_heartbeat, max_tier, "
          "pipelines) VALUES ('w%d', 'w%d', '%s', 'idle', %d, %d, '%s');",
          w, w, m.Capabilities(), kNow, m.OneOf(std::vector<int>{0, 45, 70}), m.Scope());
      workers_.push_back(base::Sprintf("w%d", w));
    }
    const int tasks = 20 + m.Pick(60);
    for (int i = 0; i < tasks; ++i) sql += TaskSql(m, base::Sprintf("t%03d", i));
    // Lists longer than a poll's first read of each, so that polls merge
    // lists read in part and go on to read them whole: one random, and one
    // whose first tasks in claim order wait for a dependency that never
    // finishes while ready ones follow.
    const std::string requirements = m.Requirements();
    for (int i = 0; i < 40 + m.Pick(40); ++i) {
      sql += TaskSql(m, base::Sprintf("b%03d", i), requirements);
    }
    const std::string walled = m.Requirements();
    for (int i = 0; i < 45; ++i) {
      sql += base::Sprintf(
          "INSERT INTO tasks (id, type, priority, required_caps, status, deps, created, project) "
          "VALUES ('wall%02d', 'execute', %d, %s, 'queued', '%s', %d, 'default');",
          i, i < 35 ? 0 : 1, walled, i < 35 ? "[\"no-such-task\"]" : "[]", kNow - 400 + i);
    }
    for (int p = 0; p < 8; ++p) sql += PipelineSql(m, base::Sprintf("p%d", p));
    if (m.Chance(50)) {
      sql +=
          "INSERT INTO project_policy (project, local_only) VALUES ('other', "
          "1);";
    }
    // A file whose claimable-queue index another program dropped.
    if (m.Chance(20)) sql += "DROP INDEX idx_tasks_claimable;";
    sql += "COMMIT;";
    RunSql(path_, sql);
    ASSERT_TRUE(store_->SetFrontierMode(ctx_, m.OneOf(std::vector<std::string>{"on", "off"})));
  }

  std::string TaskSql(QueueMaker& m, const std::string& id, std::string requirements = "") {
    if (requirements.empty()) requirements = m.Requirements();
    std::string deps = "[]";
    if (!ids_.empty() && m.Chance(25)) deps = "[\"" + m.OneOf(ids_) + "\"]";
    if (m.Chance(5)) deps = "[\"no-such-task\"]";
    ids_.push_back(id);
    const std::string status =
        m.Chance(80) ? "queued" : m.OneOf(std::vector<std::string>{"done", "claimed", "failed"});
    return base::Sprintf(
        "INSERT INTO tasks (id, type, priority, required_caps, pipeline, "
        "status, "
        "assigned_worker, deps, created, updated, project, complexity, "
        "tier_strict, schedule) "
        "VALUES ('%s', '%s', %s, %s, %s, '%s', '%s', '%s', %d, %d, %s, %d, "
        "%d, '%s');",
        id, m.OneOf(std::vector<std::string>{"execute", "review", "brief"}), m.Priority(),
        requirements, m.Chance(10) ? "NULL" : "''", status,
        status == "queued" ? "" : m.OneOf(workers_), deps, kNow - m.Pick(300), kNow - m.Pick(300),
        m.Project(), m.OneOf(std::vector<int>{0, 0, 30, 45, 60, 70, 80}),
        m.Chance(30) ? 1 : 0, m.Schedule());
  }

  // A parent (queued or blocked), its draft and review tasks (the draft
  // held by a worker, the review queued) and, for plans, queued subtasks.
  std::string PipelineSql(QueueMaker& m, const std::string& parent) {
    const std::string tmpl = m.Template();
    std::string sql = base::Sprintf(
        "INSERT INTO tasks (id, type, priority, required_caps, pipeline, "
        "status, deps, "
        "created, project) VALUES ('%s', 'brief', %d, '[]', '%s', '%s', '[]', "
        "%d, 'default');",
        parent, m.Pick(4), tmpl, m.Chance(30) ? "queued" : "blocked", kNow - m.Pick(300));
    const std::string draft = parent + "-draft", review = parent + "-review";
    sql += base::Sprintf(
        "INSERT INTO tasks (id, type, priority, required_caps, pipeline, "
        "status, "
        "assigned_worker, deps, created, project) VALUES ('%s', 'execute', %d, "
        "%s, '', '%s', "
        "'%s', '[]', %d, 'default');",
        draft, m.Pick(4), m.Requirements(), m.Chance(50) ? "done" : "queued", m.OneOf(workers_),
        kNow - m.Pick(300));
    sql += base::Sprintf(
        "INSERT INTO tasks (id, type, priority, required_caps, pipeline, "
        "status, deps, "
        "created, project) VALUES ('%s', 'review', %d, %s, '', 'queued', '[]', "
        "%d, '%s');",
        review, m.Pick(4), m.Requirements(), kNow - m.Pick(300),
        m.Chance(80) ? "default" : "other");
    std::string subtasks = "[]";
    if (tmpl == "plan-execute" || tmpl == "plan-execute-shared" || m.Chance(20)) {
      subtasks = "[";
      for (int s = 0; s < 1 + m.Pick(3); ++s) {
        const std::string sub = base::Sprintf("%s-sub%d", parent, s);
        sql += base::Sprintf(
            "INSERT INTO tasks (id, type, priority, required_caps, pipeline, "
            "status, deps, "
            "created, project) VALUES ('%s', 'execute', %d, %s, '', 'queued', "
            "'[]', %d, "
            "'default');",
            sub, m.Pick(4), m.Requirements(), kNow - m.Pick(300));
        subtasks += (s ? ",\"" : "\"") + sub + "\"";
      }
      // Now and then a task listed by two plans: the first plan counts.
      if (!ids_.empty() && m.Chance(30)) subtasks += ",\"" + m.OneOf(ids_) + "\"";
      subtasks += "]";
    }
    sql += base::Sprintf(
        "INSERT INTO pipelines (parent_task, template, draft_task, "
        "review_task, status, "
        "updated, subtasks) VALUES ('%s', '%s', '%s', '%s', '%s', %d, %s);",
        parent, tmpl, draft, review, m.Chance(70) ? "active" : "done", kNow,
        base::Sprintf(m.Chance(30) ? "CAST('%s' AS BLOB)" : "'%s'", subtasks));
    ids_.push_back(draft);
    ids_.push_back(review);
    parents_.push_back(parent);
    return sql;
  }

  // One change through the store, the way the coordinator makes them.
  void Change(QueueMaker& m, int serial) {
    auto claimed = testing::Rows(path_,
                                 "SELECT id || '|' || assigned_worker FROM tasks "
                                 "WHERE status = 'claimed' ORDER BY id");
    std::string id, holder;
    if (!claimed.empty()) {
      const std::string& row = m.OneOf(claimed);
      id = row.substr(0, row.find('|'));
      holder = row.substr(row.find('|') + 1);
    }
    switch (m.Pick(9)) {
      case 0:
        if (!id.empty()) {
          ASSERT_TRUE(store_->CompleteTask(ctx_, id, "ok"));
        }
        break;
      case 1:
        if (!id.empty()) {
          ASSERT_TRUE(store_->FailTask(ctx_, id, "no"));
        }
        break;
      case 2:
        if (!id.empty()) {
          ASSERT_TRUE(store_->Release(ctx_, id, holder));
        }
        break;
      case 3:
        if (!parents_.empty()) (void)store_->CancelPipeline(ctx_, m.OneOf(parents_));
        break;
      case 4: {
        // A new pipeline: a parent, a stage task through CreateTask and a
        // plan's subtasks, wired up as the reactor does.
        const std::string parent = base::Sprintf("n%d", serial);
        record::Task stage;
        stage.id = parent + "-stage";
        stage.type = "execute";
        stage.priority = m.Pick(4);
        // Now and then a requirement list or a project the queue has not
        // held before.
        stage.required_caps = m.OneOf(
            std::vector<StrList>{{"can-execute"}, {"can-review", "can-execute"}, StrList::Empty()});
        stage.project = m.OneOf(std::vector<std::string>{"default", "other", "third"});
        ASSERT_TRUE(store_->CreateTask(ctx_, stage));
        record::Task parent_task;
        parent_task.id = parent;
        parent_task.type = "brief";
        parent_task.pipeline = "x";
        parent_task.status = "blocked";
        ASSERT_TRUE(store_->CreateTask(ctx_, parent_task));
        ASSERT_TRUE(store_->StartPipeline(ctx_, parent, m.Template()));
        ASSERT_TRUE(store_->SetDraftTask(ctx_, parent, stage.id));
        std::vector<std::string> subtasks = {stage.id};
        if (!ids_.empty()) subtasks.push_back(m.OneOf(ids_));
        ASSERT_TRUE(store_->SetSubtasks(ctx_, parent, subtasks));
        parents_.push_back(parent);
        ids_.push_back(stage.id);
        break;
      }
      case 5:
        // Plans re-listing their subtasks, so membership moves.
        if (!parents_.empty() && !ids_.empty()) {
          (void)store_->SetSubtasks(ctx_, m.OneOf(parents_), {m.OneOf(ids_)});
        }
        break;
      case 6:
      case 7: {
        // Plain work added through the store, now and then on a list or
        // in a project the queue has not held before.
        record::Task task;
        task.id = base::Sprintf("s%d", serial);
        task.type = "execute";
        task.priority = m.Pick(4);
        task.required_caps = m.OneOf(
            std::vector<StrList>{{"can-write"}, {"can-write", "can-review"}, StrList::Empty()});
        task.project = m.OneOf(std::vector<std::string>{"default", "other", "third"});
        ASSERT_TRUE(store_->CreateTask(ctx_, task));
        ids_.push_back(task.id);
        break;
      }
      default:
        // Work added behind the store's back, by another connection.
        RunSql(path_, TaskSql(m, base::Sprintf("x%d", serial)));
        break;
    }
    clock_.Advance(std::chrono::seconds(m.Pick(40)));
  }

  ScratchDir dir_;
  std::string path_;
  base::FakeClock clock_{base::FromUnix(kNow)};
  std::unique_ptr<Store> store_;
  base::Context ctx_;
  std::vector<std::string> workers_, ids_, parents_;
};

TEST_F(ClaimPropertyTest, ClaimsWhatTheFullOrderedScanClaims) {
  constexpr int kFiles = 40;
  constexpr int kPolls = 60;
  int claims = 0, empty_polls = 0;
  for (int file = 0; file < kFiles; ++file) {
    SCOPED_TRACE(base::Sprintf("file %d", file));
    path_ = dir_.File(base::Sprintf("q%d.db", file));
    clock_.SetUnix(kNow);
    workers_.clear();
    ids_.clear();
    parents_.clear();
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
    QueueMaker m(static_cast<uint32_t>(file));
    Build(m);
    ReferenceScan reference(path_, *store_);
    for (int poll = 0; poll < kPolls; ++poll) {
      const std::string worker = m.OneOf(workers_);
      const std::string project = m.OneOf(std::vector<std::string>{"", "", "default", "other"});
      const std::string want = reference.Expect(ctx_, worker, project, clock_.Unix());
      auto got = store_->ClaimNext(ctx_, worker, project);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_EQ(got->has_value() ? (*got)->id : "", want)
          << "poll " << poll << " by " << worker << " in project \"" << project << "\"";
      (want.empty() ? empty_polls : claims)++;
      Change(m, poll);
      if (HasFatalFailure()) return;
    }
    store_.reset();
  }
  // Both outcomes were exercised many times.
  EXPECT_GT(claims, 300);
  EXPECT_GT(empty_polls, 300);
}

}  // namespace
}  // namespace kelvo::store::claim_property_test
