#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;
using testing::ScratchDir;

// The file format: every table with its columns in physical order, written
// as "name TYPE[ NOT NULL][ DEFAULT x][ PKn]".
const std::map<std::string, std::vector<std::string>>& WantTables() {
  // A std::map iterates in byte order of the names, which is the order UserTables gets from ORDER
  // BY name under SQLite's default binary collation, so the two lists compare directly; a new
  // table here also needs the count in ExpectCurrentFormat raised.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"tasks",
       {"id TEXT PK1", "brief TEXT", "type TEXT", "priority INTEGER", "required_caps TEXT",
        "pipeline TEXT", "status TEXT DEFAULT 'queued'", "assigned_worker TEXT", "deps TEXT",
        "context_refs TEXT", "result_ref TEXT", "created INTEGER", "updated INTEGER",
        "project TEXT DEFAULT 'default'", "preemptions INTEGER DEFAULT 0",
        "schedule TEXT DEFAULT ''", "complexity INTEGER DEFAULT 0",
        "tier_strict INTEGER DEFAULT 0"}},
      {"events",
       {"id INTEGER PK1", "kind TEXT", "task_id TEXT", "worker_id TEXT", "data TEXT",
        "ts INTEGER"}},
      {"ledger",
       {"id INTEGER PK1", "task_id TEXT", "endpoint_id TEXT", "stage TEXT", "tokens_in INTEGER",
        "tokens_out INTEGER", "cost REAL", "frontier_equiv_cost REAL", "ts INTEGER",
        "cache_read_tokens INTEGER DEFAULT 0", "cache_write_tokens INTEGER DEFAULT 0",
        "model TEXT DEFAULT ''", "local INTEGER"}},
      {"pipelines",
       {"parent_task TEXT PK1", "template TEXT", "draft_task TEXT DEFAULT ''",
        "review_task TEXT DEFAULT ''", "attempts INTEGER DEFAULT 0",
        "status TEXT DEFAULT 'active'", "updated INTEGER", "review_stage INTEGER DEFAULT 0",
        "continuations INTEGER DEFAULT 0", "subtasks TEXT DEFAULT '[]'",
        "draft_verdict TEXT DEFAULT ''"}},
      {"workers",
       {"id TEXT PK1", "name TEXT", "capabilities TEXT", "status TEXT DEFAULT 'idle'",
        "last_heartbeat INTEGER", "metadata TEXT DEFAULT '{}'", "max_tier INTEGER DEFAULT 0",
        "pipelines TEXT DEFAULT '[]'"}},
      {"endpoints",
       {"id TEXT PK1", "provider TEXT", "address TEXT", "model TEXT", "cost_in_per_mtok REAL",
        "cost_out_per_mtok REAL", "capability_tier INTEGER", "context INTEGER", "machine TEXT",
        "available INTEGER DEFAULT 1"}},
      {"model_capability", {"model TEXT PK1", "score REAL DEFAULT 0", "updated INTEGER"}},
      {"auth_tokens",
       {"id TEXT PK1", "name TEXT", "hash TEXT", "role TEXT DEFAULT 'user'",
        "project TEXT DEFAULT ''", "created INTEGER", "revoked INTEGER DEFAULT 0",
        "expires INTEGER DEFAULT 0", "account TEXT DEFAULT ''"}},
      {"accounts",
       {"id TEXT PK1", "username TEXT", "pass_hash TEXT", "display_name TEXT DEFAULT ''",
        "role TEXT DEFAULT 'user'", "project TEXT DEFAULT ''", "created INTEGER",
        "disabled INTEGER DEFAULT 0"}},
      {"audit_log",
       {"id INTEGER PK1", "ts INTEGER", "actor TEXT", "action TEXT", "target TEXT",
        "status INTEGER", "project TEXT DEFAULT ''", "prev_hash TEXT DEFAULT ''",
        "hash TEXT DEFAULT ''"}},
      {"messages",
       {"id TEXT PK1", "project TEXT DEFAULT 'default'", "sender TEXT", "recipient TEXT",
        "body TEXT", "kind TEXT DEFAULT 'msg'", "ts INTEGER"}},
      {"message_delivery",
       {"message_id TEXT NOT NULL PK1", "recipient TEXT NOT NULL PK2",
        "ts INTEGER NOT NULL DEFAULT 0", "read_at INTEGER NOT NULL DEFAULT 0"}},
      {"message_ack",
       {"message_id TEXT NOT NULL PK1", "recipient TEXT NOT NULL PK2",
        "ts INTEGER DEFAULT 0"}},
      {"settings", {"key TEXT PK1", "value TEXT"}},
      {"sso_config",
       {"id TEXT DEFAULT 'default' PK1", "issuer TEXT DEFAULT ''", "client_id TEXT DEFAULT ''",
        "client_secret TEXT DEFAULT ''", "redirect_url TEXT DEFAULT ''",
        "default_role TEXT DEFAULT 'user'", "default_project TEXT DEFAULT ''",
        "enabled INTEGER DEFAULT 0"}},
      {"saml_config",
       {"id TEXT DEFAULT 'default' PK1", "sp_entity_id TEXT DEFAULT ''",
        "acs_url TEXT DEFAULT ''", "idp_metadata_url TEXT DEFAULT ''",
        "idp_metadata_xml TEXT DEFAULT ''", "sp_cert TEXT DEFAULT ''",
        "sp_key TEXT DEFAULT ''", "default_role TEXT DEFAULT 'user'",
        "default_project TEXT DEFAULT ''", "allow_idp_initiated INTEGER DEFAULT 0",
        "enabled INTEGER DEFAULT 0"}},
      {"projects",
       {"name TEXT PK1", "created INTEGER", "status TEXT NOT NULL DEFAULT 'active'",
        "repo_url TEXT DEFAULT ''", "base_ref TEXT DEFAULT ''", "build_test TEXT DEFAULT ''"}},
      {"protocols", {"project TEXT PK1", "content TEXT", "updated INTEGER"}},
      {"project_policy",
       {"project TEXT PK1", "local_only INTEGER DEFAULT 0", "command_mode TEXT",
        "allowed_commands TEXT"}},
      {"land_policy",
       {"project TEXT PK1", "min_approvers INTEGER DEFAULT 1",
        "allowed_landers TEXT DEFAULT ''"}},
      {"approval",
       {"parent_task TEXT NOT NULL PK1", "approver TEXT NOT NULL PK2", "ts INTEGER"}},
      {"forge_config",
       {"project TEXT PK1", "provider TEXT DEFAULT 'forgejo'", "server_url TEXT DEFAULT ''",
        "repo TEXT", "token TEXT"}},
      {"tracker_config",
       {"project TEXT PK1", "provider TEXT DEFAULT 'jira'", "base_url TEXT DEFAULT ''",
        "email TEXT DEFAULT ''", "token TEXT DEFAULT ''", "query TEXT DEFAULT ''",
        "label TEXT DEFAULT ''", "status_start TEXT DEFAULT ''", "status_done TEXT DEFAULT ''"}},
      {"tracker_link",
       {"item_id TEXT PK2", "project TEXT DEFAULT '' PK1", "task TEXT DEFAULT ''",
        "last_status TEXT DEFAULT ''"}},
      {"forge_issue_link",
       {"issue_url TEXT PK1", "project TEXT DEFAULT ''", "task TEXT DEFAULT ''",
        "created INTEGER DEFAULT 0", "delabel_ok INTEGER", "attempts INTEGER DEFAULT 0"}},
      {"notify_target",
       {"project TEXT NOT NULL PK1", "target TEXT NOT NULL PK2", "url TEXT DEFAULT ''",
        "token TEXT DEFAULT ''", "channel TEXT DEFAULT ''", "recipients TEXT DEFAULT ''",
        "min_severity TEXT DEFAULT 'info'"}},
      {"notify_sent", {"key TEXT PK1"}},
      {"github_config", {"project TEXT PK1", "repo TEXT", "token TEXT"}},
      {"jira_config",
       {"project TEXT PK1", "base_url TEXT DEFAULT ''", "email TEXT DEFAULT ''",
        "api_token TEXT DEFAULT ''", "project_key TEXT DEFAULT ''", "jql TEXT DEFAULT ''",
        "label TEXT DEFAULT ''"}},
      {"jira_link",
       {"issue_key TEXT PK1", "project TEXT DEFAULT ''", "task TEXT DEFAULT ''",
        "last_status TEXT DEFAULT ''"}},
      {"budget",
       {"project TEXT PK1", "monthly_limit REAL DEFAULT 0", "alert_pct INTEGER DEFAULT 80",
        "hard_stop INTEGER DEFAULT 0"}},
      {"reports",
       {"id TEXT PK1", "kind TEXT", "title TEXT", "body TEXT DEFAULT ''",
        "status TEXT DEFAULT 'open'", "reporter TEXT DEFAULT ''",
        "project TEXT DEFAULT 'default'", "created INTEGER", "updated INTEGER",
        "gh_url TEXT DEFAULT ''", "detail_score INTEGER DEFAULT 0", "cluster_id TEXT DEFAULT ''",
        "triage_status TEXT DEFAULT 'new'", "triage_task_id TEXT DEFAULT ''",
        "autofix_task_id TEXT DEFAULT ''"}},
      {"roadmaps",
       {"id TEXT PK1", "project TEXT NOT NULL", "title TEXT DEFAULT ''", "created INTEGER"}},
      {"roadmap_items",
       {"id TEXT PK1", "roadmap_id TEXT NOT NULL", "title TEXT NOT NULL",
        "intent TEXT DEFAULT ''", "priority INTEGER DEFAULT 3", "status TEXT DEFAULT 'planned'",
        "position INTEGER NOT NULL", "task_id TEXT DEFAULT ''", "created INTEGER"}},
      {"files",
       {"id TEXT PK1", "task_id TEXT DEFAULT ''", "name TEXT", "sha256 TEXT DEFAULT ''",
        "size INTEGER DEFAULT 0", "mode TEXT DEFAULT 'inline'", "src TEXT DEFAULT ''",
        "kind TEXT DEFAULT 'input'", "created INTEGER"}},
      {"facts",
       {"project TEXT DEFAULT 'default' PK1", "key TEXT PK2", "value TEXT", "updated INTEGER"}},
      {"jobs",
       {"name TEXT PK1", "project TEXT DEFAULT 'default'", "host TEXT", "schedule TEXT",
        "recipe TEXT", "status TEXT", "updated INTEGER"}},
      {"claims",
       {"id TEXT PK1", "project TEXT DEFAULT 'default'", "worker TEXT", "paths TEXT",
        "branch TEXT", "note TEXT", "created INTEGER"}},
      {"diag_log",
       {"id INTEGER PK1", "ts INTEGER", "level TEXT DEFAULT 'info'", "component TEXT DEFAULT ''",
        "event TEXT DEFAULT ''", "task_id TEXT DEFAULT ''", "task_type TEXT DEFAULT ''",
        "project TEXT DEFAULT ''", "worker TEXT DEFAULT ''", "model TEXT DEFAULT ''",
        "stage TEXT DEFAULT ''", "dur_ms INTEGER DEFAULT 0", "tokens_in INTEGER DEFAULT 0",
        "tokens_out INTEGER DEFAULT 0", "err_class TEXT DEFAULT ''", "detail TEXT DEFAULT ''"}},
      {"wake_log",
       {"id INTEGER PK1", "role TEXT NOT NULL", "ts INTEGER NOT NULL",
        "decision TEXT NOT NULL", "detail TEXT DEFAULT ''"}},
      {"recurring",
       {"id TEXT PK1", "brief TEXT", "type TEXT DEFAULT ''", "project TEXT DEFAULT 'default'",
        "priority INTEGER DEFAULT 3", "required_caps TEXT DEFAULT '[]'",
        "complexity INTEGER DEFAULT 0", "tier_strict INTEGER DEFAULT 0",
        "schedule TEXT DEFAULT ''", "cadence TEXT NOT NULL", "pileup_policy TEXT DEFAULT 'skip'",
        "last_minted INTEGER DEFAULT 0", "enabled INTEGER DEFAULT 1"}},
  };
  // A function-local static: built on the first call and shared by every later one.
  return tables;
}

// Returns the names of all user tables, sorted; SQLite's own tables, such as sqlite_sequence from
// AUTOINCREMENT, are left out.
std::vector<std::string> UserTables(sqlite::Conn& db) {
  std::vector<std::string> out;
  // In LIKE the underscore matches any single character, so it is escaped to exclude only names
  // that really begin with "sqlite_".
  auto rows = db.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name");
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // a failed query records a failure and yields an empty list.
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (const auto& r : *rows) out.push_back(r[0].AsText());
  }
  return out;
}

// Renders each column in WantTables' form, in cid order, which is the physical column order.
std::vector<std::string> Columns(sqlite::Conn& db, const std::string& table) {
  std::vector<std::string> out;
  auto rows = db.Query(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
      {{sqlite::Arg(table)}});
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string col = r[0].AsText() + " " + r[1].AsText();
    if (r[2].AsInt() != 0) col += " NOT NULL";
    // dflt_value holds the default's SQL text, so text defaults keep their quotes, e.g. "status
    // TEXT DEFAULT 'queued'", and a column without a default shows no DEFAULT part.
    if (!r[3].IsNull()) col += " DEFAULT " + r[3].AsText();
    // pk is the column's 1-based place in the primary key and 0 outside it; tracker_link's
    // "project ... PK1" and "item_id ... PK2" mean the key is (project, item_id) even though
    // item_id comes first in the table.
    if (r[4].AsInt() != 0) col += " PK" + r[4].AsText();
    out.push_back(col);
  }
  return out;
}

void ExpectCurrentFormat(const std::string& path) {
  // Its own connection, so the check sees what is on disk and not the state of the Store's handle.
  sqlite::Conn db(path);
  std::vector<std::string> want_names;
  for (const auto& [name, cols] : WantTables()) want_names.push_back(name);
  // Guards the expected list itself: 41 tables, so a table dropped from or added to WantTables
  // without intent shows up here.
  EXPECT_EQ(want_names.size(), 41u);
  EXPECT_EQ(UserTables(db), want_names);
  for (const auto& [name, cols] : WantTables()) {
    EXPECT_EQ(Columns(db, name), cols) << "table " << name;
  }
  auto indexes = db.Query(
      "SELECT m.name, m.tbl_name, group_concat(i.name) FROM sqlite_master m, "
      "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL "
      "GROUP BY m.name ORDER BY m.name");
  // ASSERT is usable here because this helper returns void; without index rows the comparisons
  // below would be meaningless.
  ASSERT_TRUE(indexes.has_value());
  std::vector<std::string> got;
  for (const auto& r : *indexes) {
    got.push_back(r[0].AsText() + " " + r[1].AsText() + "(" + r[2].AsText() + ")");
  }
  // Expression columns have no name: idx_tasks_claimable leads with the
  // requirement list and the project.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "idx_diag_level diag_log(level)", "idx_diag_ts diag_log(ts)",
          "idx_message_delivery_recipient "
          "message_delivery(recipient)",
          "idx_pipelines_draft pipelines(draft_task)",
          "idx_pipelines_review pipelines(review_task)", "idx_pipelines_status pipelines(status)",
          "idx_tasks_claimable tasks(priority,created)", "idx_tasks_failed tasks(project)",
          "idx_tasks_queued_parents "
          "tasks(pipeline,priority,created)"}));
  // Partial: only queued tasks that are not pipeline parents are in it.
  auto claimable = db.QueryRow("SELECT sql FROM sqlite_master WHERE name = 'idx_tasks_claimable'");
  ASSERT_TRUE(claimable.has_value());
  // The partial index's condition is matched as literal text of its stored CREATE statement, so
  // rewording that statement in the store breaks this check even if its meaning stays the same.
  EXPECT_NE((*claimable)[0].AsText().find(
                "WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '')"),
            std::string::npos);
}

// Each row becomes its values joined by "|", with SQL NULL written as "NULL" so it differs from an
// empty string: in "10|0.5|0|0||NULL" the model is '' and local is NULL.
std::vector<std::string> RowsOf(const std::string& path, const std::string& sql) {
  sqlite::Conn db(path);
  auto rows = db.Query(sql);
  // The error text is only read when the query failed, since rows holds no error otherwise.
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text()) << " in " << sql;
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i > 0) line += "|";
      line += r[i].IsNull() ? "NULL" : r[i].AsText();
    }
    out.push_back(line);
  }
  return out;
}

TEST(OpenTest, FreshFileHasTheWholeFormat) {
  ScratchDir dir;
  const std::string path = dir.File("kelvo.db");
  {
    // The inner scope ends the Store's lifetime before the file is inspected through other
    // connections.
    auto store = Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
  }
  ExpectCurrentFormat(path);
  // WAL journal mode is stored in the file itself, so a new connection reports it.
  EXPECT_EQ(RowsOf(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  const std::string before = Dump(path);
  // A second Open of a current file must be a no-op; reset() drops the Store before the file is
  // dumped again.
  auto again = Open(path);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  again->reset();
  EXPECT_EQ(Dump(path), before);
}

TEST(OpenTest, MissingDirectoryFailsAtFirstStatement) {
  ScratchDir dir;
  // The parent directories do not exist, so the file cannot be created.
  auto store = Open(dir.File("no/such/dir/kelvo.db"));
  ASSERT_FALSE(store.has_value());
  // SQLite creates the file lazily, so the failure surfaces at Open's first statement, setting
  // busy_timeout, and the error carries that step's prefix.
  EXPECT_TRUE(base::HasPrefix(store.error().text(), "set busy_timeout: "))
      << store.error().text();
}

// The file holds password and token hashes and every task and message: a
// new one, and the journal files beside it, are the owner's alone under
// the usual umask; a file that exists keeps its operator's mode, and the
// journal files follow it.
TEST(OpenTest, FileModes) {
  // Sets a 022 umask for the test and restores the old one on scope exit, including when an ASSERT
  // leaves early.
  struct UsualUmask {
    mode_t before = ::umask(022);
    ~UsualUmask() { ::umask(before); }
  } umask;
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    std::string want;
  };
  // Under umask 022 a plain create would give 0644, so the "0600" case shows Open tightens a new
  // file itself, while existing files keep the mode they were given.
  const Case cases[] = {
      {"new file", std::nullopt, "0600"},
      {"existing 0640", 0640, "0640"},
      {"existing 0644", 0644, "0644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.File("kelvo.db");
    if (c.existing) {
      // RunSql creates the file with a table in it, so it already exists, with its mode set, when
      // Open runs.
      RunSql(path, "CREATE TABLE older (a TEXT);");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    auto store = Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    // The -wal and -shm files exist once Open has put the file in WAL mode, and each must have the
    // main file's mode.
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      struct stat st;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      // Masking with 0777 drops the file type and special bits; "%#o" adds the leading zero, e.g.
      // "0600".
      EXPECT_EQ(base::Sprintf("%#o", st.st_mode & 0777), c.want) << file;
    }
  }
}

// Declared references are not enforced; unique keys are.
TEST(OpenTest, ConstraintsAsDeclared) {
  ScratchDir dir;
  const std::string path = dir.File("kelvo.db");
  ASSERT_TRUE(Open(path).has_value());
  sqlite::Conn db(path);
  // Both rows point at ids that exist nowhere and still insert, which is what shows references are
  // not enforced.
  EXPECT_TRUE(db.ExecScript(
      "INSERT INTO message_delivery (message_id, recipient) VALUES ('nope', 'w');"
      "INSERT INTO roadmap_items (id, roadmap_id, title, position) VALUES ('i1', 'nope', 't', 0);"));
  struct Case {
    const char* first;
    const char* second;
  };
  // Each pair repeats one unique key: an account username, a token hash, and a roadmap item's
  // roadmap and position under a new id.
  const Case cases[] = {
      {"INSERT INTO accounts (id, username) VALUES ('a1', 'ann')",
       "INSERT INTO accounts (id, username) VALUES ('a2', 'ann')"},
      {"INSERT INTO auth_tokens (id, hash) VALUES ('t1', 'h')",
       "INSERT INTO auth_tokens (id, hash) VALUES ('t2', 'h')"},
      {"INSERT INTO roadmap_items (id, roadmap_id, title, position) VALUES ('i2', 'r', 't', 1)",
       "INSERT INTO roadmap_items (id, roadmap_id, title, position) VALUES ('i3', 'r', 't', 1)"},
  };
  for (const auto& c : cases) {
    // The first statement of a pair must succeed, so the failure of the second is due to the
    // duplicate alone.
    ASSERT_TRUE(db.Exec(c.first).has_value()) << c.first;
    auto dup = db.Exec(c.second);
    ASSERT_FALSE(dup.has_value()) << c.second;
    auto* detail = base::As<sqlite::SqliteErrorDetail>(dup.error());
    ASSERT_NE(detail, nullptr);
    // Checks the failure is a constraint violation and not some other error, such as a bad
    // statement.
    EXPECT_TRUE(detail->IsConstraint()) << dup.error().text();
  }
}

// A file as an older version left it: tables without the later columns,
// the legacy integration tables, audit rows from before the hash chain and
// messages with their own acked flag.
constexpr const char kOldFile[] = R"sql(
CREATE TABLE tasks (id TEXT PRIMARY KEY, brief TEXT, type TEXT, priority INTEGER,
  required_caps TEXT, pipeline TEXT, status TEXT DEFAULT 'queued', assigned_worker TEXT,
  deps TEXT, context_refs TEXT, result_ref TEXT, created INTEGER, updated INTEGER);
CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT,
  status TEXT DEFAULT 'idle', last_heartbeat INTEGER);
CREATE TABLE ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, endpoint_id TEXT,
  stage TEXT, tokens_in INTEGER, tokens_out INTEGER, cost REAL, frontier_equiv_cost REAL,
  ts INTEGER);
CREATE TABLE pipelines (parent_task TEXT PRIMARY KEY, template TEXT,
  draft_task TEXT DEFAULT '', review_task TEXT DEFAULT '', attempts INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active', updated INTEGER);
CREATE TABLE auth_tokens (id TEXT PRIMARY KEY, name TEXT, hash TEXT UNIQUE,
  role TEXT DEFAULT 'user', project TEXT DEFAULT '', created INTEGER,
  revoked INTEGER DEFAULT 0);
CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, actor TEXT,
  action TEXT, target TEXT, status INTEGER, project TEXT DEFAULT '');
CREATE TABLE messages (id TEXT PRIMARY KEY, project TEXT DEFAULT 'default', sender TEXT,
  recipient TEXT, body TEXT, kind TEXT DEFAULT 'msg', ts INTEGER, acked INTEGER DEFAULT 0);
CREATE TABLE projects (name TEXT PRIMARY KEY, created INTEGER);
CREATE TABLE reports (id TEXT PRIMARY KEY, kind TEXT, title TEXT, body TEXT DEFAULT '',
  status TEXT DEFAULT 'open', reporter TEXT DEFAULT '', project TEXT DEFAULT 'default',
  created INTEGER, updated INTEGER);
CREATE TABLE project_policy (project TEXT PRIMARY KEY, local_only INTEGER DEFAULT 0);
CREATE TABLE forge_issue_link (issue_url TEXT PRIMARY KEY, project TEXT DEFAULT '',
  task TEXT DEFAULT '', created INTEGER DEFAULT 0);
CREATE TABLE forge_config (project TEXT PRIMARY KEY, provider TEXT DEFAULT 'forgejo',
  server_url TEXT DEFAULT '', repo TEXT, token TEXT);
CREATE TABLE github_config (project TEXT PRIMARY KEY, repo TEXT, token TEXT);
CREATE TABLE jira_config (project TEXT PRIMARY KEY, base_url TEXT DEFAULT '',
  email TEXT DEFAULT '', api_token TEXT DEFAULT '', project_key TEXT DEFAULT '',
  jql TEXT DEFAULT '', label TEXT DEFAULT '');
CREATE TABLE jira_link (issue_key TEXT PRIMARY KEY, project TEXT DEFAULT '',
  task TEXT DEFAULT '', last_status TEXT DEFAULT '');

INSERT INTO tasks (id, brief, type, priority, required_caps, status, created, updated)
  VALUES ('t1', 'fix it', 'execute', 2, '["can-execute"]', 'queued', 100, 101);
INSERT INTO workers (id, name, capabilities, last_heartbeat) VALUES
  ('w1', 'alice', '[]', 5), ('w2', 'bob', '[]', 6), ('w3', '', '[]', 7);
INSERT INTO ledger (task_id, endpoint_id, stage, tokens_in, tokens_out, cost,
  frontier_equiv_cost, ts) VALUES ('t1', 'e1', 'draft', 10, 20, 0.5, 1.5, 200);
INSERT INTO pipelines (parent_task, template, updated) VALUES ('t1', 'execute-review', 300);
INSERT INTO auth_tokens (id, name, hash, role, created) VALUES ('k1', 'ops', 'abc', 'admin', 9);
INSERT INTO audit_log (ts, actor, action, target, status) VALUES
  (400, 'ops', 'POST', '/tasks', 200), (401, 'anon', 'DELETE', '/x', 401);
INSERT INTO messages (id, sender, recipient, body, ts, acked) VALUES
  ('m1', 'bob', 'alice', 'hi', 500, 1),
  ('m2', 'ops', 'all', 'hello all', 501, 1),
  ('m3', 'ops', '', 'to nobody', 502, 0),
  ('m4', 'alice', 'bob', 'unread', 503, 0);
INSERT INTO projects VALUES ('p1', 10);
INSERT INTO reports (id, kind, title, created, updated) VALUES ('r1', 'bug', 'broken', 1, 2);
INSERT INTO project_policy VALUES ('p1', 1);
INSERT INTO forge_issue_link VALUES ('https://f/i/1', 'p1', 't1', 0);
INSERT INTO forge_config (project, repo, token) VALUES ('both', 'new/repo', 'enc:v1:kept');
INSERT INTO github_config VALUES ('p1', 'org/p1', 'ghp_plain'), ('both', 'old/repo', 'old');
INSERT INTO jira_config VALUES ('p1', 'https://jira', 'a@b', 'jt', 'KEY', 'project = X', 'lbl');
INSERT INTO jira_link VALUES ('KEY-1', 'p1', 't1', 'done');
)sql";

TEST(OpenTest, UpgradesAnOldFile) {
  ScratchDir dir;
  const std::string path = dir.File("kelvo.db");
  // The queue index of earlier versions, which the status index replaces.
  RunSql(path, std::string(kOldFile) +
                   "CREATE INDEX idx_tasks_queue ON tasks(priority, created) "
                   "WHERE status = 'queued';");
  {
    // The scope closes the Store before the upgraded file is read through other connections.
    auto store = Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
  }
  // Every table now has the current columns, the added ones at its end,
  // and the current indexes only.
  ExpectCurrentFormat(path);

  // Columns added to an existing table take their declared defaults in old rows; the empty field
  // is schedule's default ''.
  EXPECT_EQ(RowsOf(path, "SELECT id, brief, priority, project, preemptions, schedule, "
                         "complexity, tier_strict FROM tasks"),
            std::vector<std::string>{"t1|fix it|2|default|0||0|0"});
  EXPECT_EQ(RowsOf(path, "SELECT name, metadata, max_tier, pipelines FROM workers ORDER BY id"),
            (std::vector<std::string>{"alice|{}|0|[]", "bob|{}|0|[]", "|{}|0|[]"}));
  // model has a default and becomes '', while local has none and stays NULL in the old row.
  EXPECT_EQ(RowsOf(path, "SELECT tokens_in, cost, cache_read_tokens, cache_write_tokens, "
                         "model, local FROM ledger"),
            std::vector<std::string>{"10|0.5|0|0||NULL"});
  EXPECT_EQ(RowsOf(path, "SELECT template, review_stage, continuations, subtasks, "
                         "draft_verdict FROM pipelines"),
            std::vector<std::string>{"execute-review|0|0|[]|"});
  EXPECT_EQ(RowsOf(path, "SELECT role, expires, account FROM auth_tokens"),
            std::vector<std::string>{"admin|0|"});
  EXPECT_EQ(RowsOf(path, "SELECT id, actor, prev_hash, hash FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"1|ops||", "2|anon||"}));
  EXPECT_EQ(RowsOf(path, "SELECT name, status, repo_url, base_ref, build_test FROM projects"),
            std::vector<std::string>{"p1|active|||"});
  EXPECT_EQ(RowsOf(path, "SELECT gh_url, detail_score, cluster_id, triage_status, "
                         "triage_task_id, autofix_task_id FROM reports"),
            std::vector<std::string>{"|0||new||"});
  // Columns added without a default, such as command_mode and allowed_commands, are NULL in rows
  // that predate them.
  EXPECT_EQ(RowsOf(path, "SELECT local_only, command_mode, allowed_commands FROM project_policy"),
            std::vector<std::string>{"1|NULL|NULL"});
  EXPECT_EQ(RowsOf(path, "SELECT task, delabel_ok, attempts FROM forge_issue_link"),
            std::vector<std::string>{"t1|NULL|0"});

  // Legacy integration rows carried forward; an existing row wins.
  EXPECT_EQ(RowsOf(path, "SELECT * FROM forge_config ORDER BY project"),
            (std::vector<std::string>{"both|forgejo||new/repo|enc:v1:kept",
                                      "p1|github||org/p1|ghp_plain"}));
  // jira_config's row is copied into tracker_config with provider 'jira', api_token as token and
  // jql as query; project_key has no column there, and status_start and status_done take their ''
  // defaults.
  EXPECT_EQ(RowsOf(path, "SELECT * FROM tracker_config"),
            std::vector<std::string>{"p1|jira|https://jira|a@b|jt|project = X|lbl||"});
  // jira_link's issue_key becomes tracker_link's item_id, keyed under its project.
  EXPECT_EQ(RowsOf(path, "SELECT * FROM tracker_link"),
            std::vector<std::string>{"KEY-1|p1|t1|done"});
  // The legacy rows are copied, not moved: github_config keeps both, which is why a row added
  // later can still be carried over at a later open.
  EXPECT_EQ(RowsOf(path, "SELECT COUNT(*) FROM github_config"), std::vector<std::string>{"2"});

  // Deliveries: one per named recipient, one per broadcast and named worker.
  EXPECT_EQ(RowsOf(path, "SELECT * FROM message_delivery ORDER BY message_id, recipient"),
            (std::vector<std::string>{"m1|alice|500|0", "m2|alice|501|0", "m2|bob|501|0",
                                      "m4|bob|503|0"}));
  // Acknowledgements moved out of messages, the broadcast one under "all".
  EXPECT_EQ(RowsOf(path, "SELECT * FROM message_ack ORDER BY message_id"),
            (std::vector<std::string>{"m1|alice|500", "m2|all|501"}));

  // A second open changes nothing.
  const std::string before = Dump(path);
  // The earlier expectations show what this repeat must not add to: m3, with an empty recipient,
  // got no delivery; broadcast m2 reached alice and bob but not the unnamed w3; every read_at is 0
  // even for acked messages; and only acked m1 and m2 have acks, stamped with the message ts.
  ASSERT_TRUE(Open(path).has_value());
  EXPECT_EQ(Dump(path), before);

  // A legacy row added later is carried forward at the next open.
  RunSql(path, "INSERT INTO github_config VALUES ('p2', 'org/p2', 't2');");
  // The carry-over runs at every open, not just the first, and skips projects already in
  // forge_config.
  ASSERT_TRUE(Open(path).has_value());
  EXPECT_EQ(RowsOf(path, "SELECT provider, repo FROM forge_config WHERE project = 'p2'"),
            std::vector<std::string>{"github|org/p2"});
}

// The tracker links of a file from before they were keyed by project: links
// of two projects, and a legacy link that the item-id key turned away (item
// 12 of a second project). The obstacle table makes the re-keying fail.
constexpr const char kOldTrackerLink[] = R"sql(
CREATE TABLE tracker_link (item_id TEXT PRIMARY KEY, project TEXT DEFAULT '',
  task TEXT DEFAULT '', last_status TEXT DEFAULT '');
INSERT INTO tracker_link VALUES ('12', 'p1', 't12', 'done'), ('KEY-9', 'p2', 't9', ''),
  ('7', NULL, 't7', NULL);
INSERT INTO jira_link VALUES ('12', 'p2', 'j12', 'claimed');
CREATE TABLE tracker_link_keyed (x TEXT);
)sql";

TEST(OpenTest, TrackerLinksKeyedByProject) {
  ScratchDir dir;
  const std::string path = dir.File("kelvo.db");
  std::string old_file = std::string(kOldFile) + kOldTrackerLink;
  // Cuts the obstacle table off the script so the re-keying can succeed; kOldFile's jira_link then
  // adds KEY-1 for p1, and kOldTrackerLink adds item 12 for p2.
  old_file.erase(old_file.find("CREATE TABLE tracker_link_keyed"));
  RunSql(path, old_file);
  // Captured before the open, with typeof for each column, so a re-keying that changed a value's
  // storage class, e.g. turned row 7's NULL project into '', would be caught.
  const std::vector<std::string> old_rows =
      RowsOf(path, "SELECT typeof(item_id), item_id, typeof(project), project, task, "
                   "typeof(last_status), last_status FROM tracker_link ORDER BY rowid");
  {
    auto store = Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
  }
  ExpectCurrentFormat(path);
  // Only tracker_link remains; the re-keying leaves no tracker_link_keyed or other helper table
  // behind.
  EXPECT_EQ(RowsOf(path, "SELECT name FROM sqlite_master WHERE name LIKE 'tracker_link%'"),
            std::vector<std::string>{"tracker_link"});
  // Every old row unchanged, values and types, and the legacy links carried:
  // project p2's item 12 beside p1's.
  std::vector<std::string> want = old_rows;
  // KEY-1 comes from kOldFile's jira_link row.
  want.push_back("text|KEY-1|text|p1|t1|text|done");
  // p2's item 12 sits beside p1's item 12, which a key on item_id alone would have rejected.
  want.push_back("text|12|text|p2|j12|text|claimed");
  // No ORDER BY here, since rebuilding the table need not keep rowids, so both lists are sorted
  // before comparing.
  auto got = RowsOf(path, "SELECT typeof(item_id), item_id, typeof(project), project, task, "
                          "typeof(last_status), last_status FROM tracker_link");
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  const std::string before = Dump(path);
  {
    auto store = Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    base::Context ctx;
    // ItemLinkExists looks up by project and item: item 12 exists for p1, while p3 has no link at
    // all.
    auto p1 = (*store)->ItemLinkExists(ctx, "p1", "12");
    auto p3 = (*store)->ItemLinkExists(ctx, "p3", "12");
    ASSERT_TRUE(p1.has_value() && p3.has_value());
    EXPECT_TRUE(*p1);
    EXPECT_FALSE(*p3);
  }
  // The Store above only read, so the file after this open must match the one dumped before it.
  EXPECT_EQ(Dump(path), before);  // a second open changes nothing
}

// A step that fails undoes the whole open, whichever way SQLite reports it.
TEST(OpenTest, FailedUpgradeLeavesTheFileAsItWas) {
  struct Case {
    const char* trigger;
    const char* want_error;
  };
  // Each case makes one migration step fail and expects its exact error text, the step's name
  // followed by SQLite's message. RAISE(ABORT) backs out the failing statement, RAISE(FAIL) keeps
  // that statement's earlier changes, and RAISE(ROLLBACK) ends the whole transaction. Where a
  // trigger's target table would only be created by Open, the case creates it first so the trigger
  // can attach.
  const Case cases[] = {
      {"CREATE TRIGGER boom BEFORE INSERT ON forge_config "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "migrate github_config -> forge_config: boom"},
      {"CREATE TABLE tracker_link (item_id TEXT PRIMARY KEY, project TEXT DEFAULT '', "
       "task TEXT DEFAULT '', last_status TEXT DEFAULT '');"
       "CREATE TRIGGER boom BEFORE INSERT ON tracker_link "
       "BEGIN SELECT RAISE(FAIL, 'boom'); END;",
       "migrate jira_link -> tracker_link: boom"},
      {kOldTrackerLink, "migrate tracker_link key: table tracker_link_keyed already exists"},
      // RAISE(ROLLBACK) ends the transaction inside SQLite itself.
      {"CREATE TABLE message_ack (message_id TEXT NOT NULL, recipient TEXT NOT NULL, "
       "ts INTEGER DEFAULT 0, PRIMARY KEY (message_id, recipient));"
       "CREATE TRIGGER boom BEFORE INSERT ON message_ack "
       "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END;",
       "migrate message ack: gone"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const std::string path = dir.File("kelvo.db");
    // RunSql reports a bad script with a fatal failure inside the helper; ASSERT_NO_FATAL_FAILURE
    // stops the test here instead of running Open on a half-built file.
    ASSERT_NO_FATAL_FAILURE(RunSql(path, std::string(kOldFile) + c.trigger));
    const std::string before = Dump(path);
    auto store = Open(path);
    ASSERT_FALSE(store.has_value()) << c.trigger;
    EXPECT_EQ(store.error().text(), c.want_error);
    // An identical dump shows that the steps that ran before the failing one were undone as well.
    EXPECT_EQ(Dump(path), before) << c.trigger;
  }
}

// The acked column cannot always be dropped (here an index uses it): the
// acknowledgements still move, the open succeeds and repeats harmlessly.
TEST(OpenTest, AckColumnThatCannotBeDropped) {
  ScratchDir dir;
  const std::string path = dir.File("kelvo.db");
  // SQLite cannot drop a column that an index uses, so this index keeps acked in place.
  RunSql(path, std::string(kOldFile) + "CREATE INDEX idx_acked ON messages(acked);");
  ASSERT_TRUE(Open(path).has_value());
  // The acked column is still present after the open.
  EXPECT_EQ(RowsOf(path, "SELECT COUNT(*) FROM pragma_table_info('messages') "
                         "WHERE name = 'acked'"),
            std::vector<std::string>{"1"});
  // The acknowledgements were moved even though the column stayed.
  EXPECT_EQ(RowsOf(path, "SELECT message_id, recipient FROM message_ack ORDER BY message_id"),
            (std::vector<std::string>{"m1|alice", "m2|all"}));
  const std::string before = Dump(path);
  // With acked still there, a second open must not move the acks again or fail on the rows already
  // in message_ack.
  ASSERT_TRUE(Open(path).has_value());
  EXPECT_EQ(Dump(path), before);
}

// Deliveries are back-filled once, for a file that predates them. A later
// open of a file whose delivery table is merely empty must not hand an old
// broadcast to a worker that registered after it.
TEST(OpenTest, DeliveryBackfillOnlyForFilesWithoutTheTable) {
  ScratchDir dir;
  const std::string path = dir.File("kelvo.db");
  // A fresh file already has message_delivery, so this open back-fills nothing.
  ASSERT_TRUE(Open(path).has_value());
  // A broadcast written straight to the table, with no delivery rows.
  RunSql(path,
         "INSERT INTO messages (id, sender, recipient, body, ts) "
         "VALUES ('b1', 'ops', 'all', 'old news', 10);");
  // This open finds the delivery table present but empty and must not treat it as a file that
  // needs a back-fill.
  ASSERT_TRUE(Open(path).has_value());
  // A worker registered after the broadcast, which a back-fill would wrongly give that old
  // message.
  RunSql(path, "INSERT INTO workers (id, name) VALUES ('w9', 'late');");
  const std::string before = Dump(path);
  ASSERT_TRUE(Open(path).has_value());
  // No deliveries at all: the back-fill depends on the delivery table being absent, not on it
  // being empty.
  EXPECT_EQ(RowsOf(path, "SELECT COUNT(*) FROM message_delivery"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Dump(path), before);
}

}  // namespace
}  // namespace kelvo::store
