// Opening a database file: connection settings, the schema and the ordered
// upgrade steps, all inside one immediate transaction.
//
// There is no schema version. Every open runs every step and each step is
// idempotent: an existing column is skipped, a carried-forward row never
// replaces one that exists, the delivery back-fill runs only on a file
// that had no delivery table, and the acknowledgement move only while the
// old column exists. A second open therefore changes nothing.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "store/schema.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Returned when SQLite ended the open transaction on its own (an I/O
// error, a full disk, RAISE(ROLLBACK)): the upgrade must not go on in
// autocommit mode, where each later step would stand alone.
const base::Error ErrTxEnded("schema transaction ended early");

struct Column {
  std::string_view table;
  std::string_view definition;
};

struct MigrationContext {
  sqlite::Conn& db;
  // message_delivery existed before this open's schema ran.
  bool had_delivery_table;
};

// Adds each column in order; one that exists already counts as added.
base::Status AddColumns(sqlite::Conn& db, const std::vector<Column>& columns) {
  for (const Column& c : columns) {
    std::string sql = "ALTER TABLE ";
    sql += c.table;
    sql += " ADD COLUMN ";
    sql += c.definition;
    auto r = db.Exec(sql);
    if (r) continue;
    if (r.error().text().find("duplicate column") == std::string::npos) {
      return base::Unexpected(r.error());
    }
    if (!db.InTransaction()) return base::Unexpected(ErrTxEnded);
  }
  return base::Ok();
}

base::Status ExecAll(sqlite::Conn& db, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    if (auto r = db.Exec(sql); !r) return base::Unexpected(r.error());
  }
  return base::Ok();
}

// Legacy project forges become forge connections of the "github" provider.
base::Status CarryForgeConfig(MigrationContext& m) {
  return ExecAll(m.db, {R"sql(
      INSERT OR IGNORE INTO forge_config (project, provider, server_url, repo, token)
      SELECT project, 'github', '', repo, token FROM github_config)sql"});
}

// Legacy tracker settings become "jira" tracker connections.
base::Status CarryTrackerConfig(MigrationContext& m) {
  return ExecAll(m.db, {R"sql(
      INSERT OR IGNORE INTO tracker_config (project, provider, base_url, email, token, query, label)
      SELECT project, 'jira', base_url, email, api_token, jql, label FROM jira_config)sql"});
}

base::Status CarryTrackerLinks(MigrationContext& m) {
  return ExecAll(m.db, {R"sql(
      INSERT OR IGNORE INTO tracker_link (item_id, project, task, last_status)
      SELECT issue_key, project, task, last_status FROM jira_link)sql"});
}

// Links keyed by the item id alone turned away a second project's item of
// the same number (issue 12 of two repositories), so the table is rebuilt
// keyed by (project, item id). Every row is copied unchanged; unique by
// item id, the rows stay unique. Legacy links the old key turned away are
// carried forward now, so that the next open adds nothing.
base::Status KeyTrackerLinksByProject(MigrationContext& m) {
  auto keyed =
      m.db.QueryRow("SELECT pk FROM pragma_table_info('tracker_link') WHERE name = 'project'");
  if (!keyed) return base::Unexpected(keyed.error());
  if ((*keyed)[0].AsInt() > 0) return base::Ok();
  if (auto st = ExecAll(m.db, {R"sql(
      CREATE TABLE tracker_link_keyed (
        item_id TEXT,
        project TEXT DEFAULT '',
        task TEXT DEFAULT '',
        last_status TEXT DEFAULT '',
        PRIMARY KEY (project, item_id)
      ))sql",
                               R"sql(
      INSERT INTO tracker_link_keyed (item_id, project, task, last_status)
      SELECT item_id, project, task, last_status FROM tracker_link ORDER BY rowid)sql",
                               "DROP TABLE tracker_link",
                               "ALTER TABLE tracker_link_keyed RENAME TO tracker_link"});
      !st) {
    return st;
  }
  return CarryTrackerLinks(m);
}

// A file from before per-recipient deliveries gets one delivery per named
// recipient and one per broadcast and registered worker. Only a file whose
// delivery table this open created is filled: on any other file an empty
// table means there was nothing to deliver, and filling it later would hand
// old broadcasts to workers that registered after them.
base::Status BackfillDeliveries(MigrationContext& m) {
  auto count = m.db.QueryRow("SELECT COUNT(*) FROM message_delivery");
  if (!count) return base::Unexpected(count.error());
  if ((*count)[0].AsInt() > 0 || m.had_delivery_table) return base::Ok();
  return ExecAll(m.db, {R"sql(
      INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts)
      SELECT id, recipient, COALESCE(ts, 0) FROM messages
      WHERE recipient <> '' AND recipient <> 'all')sql",
                        R"sql(
      INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts)
      SELECT m.id, w.name, COALESCE(m.ts, 0) FROM messages m, workers w
      WHERE m.recipient = 'all' AND w.name <> '')sql"});
}

// Acknowledgements of the old messages.acked flag move to message_ack.
base::Status MoveAcks(MigrationContext& m) {
  auto has = m.db.QueryRow(
      "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'acked'");
  if (!has || (*has)[0].AsInt() == 0) {
    if (!m.db.InTransaction()) return base::Unexpected(ErrTxEnded);
    return base::Ok();
  }
  if (auto st = ExecAll(m.db, {R"sql(
      INSERT OR IGNORE INTO message_ack (message_id, recipient, ts)
      SELECT id, recipient, ts FROM messages WHERE acked = 1)sql"});
      !st) {
    return st;
  }
  // A column that cannot be dropped stays; the move repeats harmlessly.
  if (!m.db.Exec("ALTER TABLE messages DROP COLUMN acked") && !m.db.InTransaction()) {
    return base::Unexpected(ErrTxEnded);
  }
  return base::Ok();
}

struct Step {
  std::string_view message;
  std::function<base::Status(MigrationContext&)> run;
};

Step Columns(std::string_view message, std::initializer_list<Column> columns) {
  std::vector<Column> list(columns);
  return Step{message, [list](MigrationContext& m) { return AddColumns(m.db, list); }};
}

const std::vector<Step>& UpgradeSteps() {
  static const std::vector<Step> steps = {
      Columns("migrate workers.metadata: %w", {{"workers", "metadata TEXT DEFAULT '{}'"}}),
      Columns("migrate tasks.project: %w", {{"tasks", "project TEXT DEFAULT 'default'"}}),
      Columns("migrate reports.gh_url: %w", {{"reports", "gh_url TEXT DEFAULT ''"}}),
      Columns("migrate projects.status: %w",
              {{"projects", "status TEXT NOT NULL DEFAULT 'active'"}}),
      Columns("migrate projects forge columns: %w",
              {{"projects", "repo_url TEXT DEFAULT ''"},
               {"projects", "base_ref TEXT DEFAULT ''"},
               {"projects", "build_test TEXT DEFAULT ''"}}),
      Columns("migrate reports triage: %w",
              {{"reports", "detail_score INTEGER DEFAULT 0"},
               {"reports", "cluster_id TEXT DEFAULT ''"},
               {"reports", "triage_status TEXT DEFAULT 'new'"},
               {"reports", "triage_task_id TEXT DEFAULT ''"},
               {"reports", "autofix_task_id TEXT DEFAULT ''"}}),
      Columns("migrate tasks.preemptions: %w", {{"tasks", "preemptions INTEGER DEFAULT 0"}}),
      Columns("migrate tasks.schedule: %w", {{"tasks", "schedule TEXT DEFAULT ''"}}),
      Columns("migrate complexity routing: %w",
              {{"tasks", "complexity INTEGER DEFAULT 0"},
               {"workers", "max_tier INTEGER DEFAULT 0"}}),
      Columns("migrate workers.pipelines: %w", {{"workers", "pipelines TEXT DEFAULT '[]'"}}),
      Columns("migrate tasks.tier_strict: %w", {{"tasks", "tier_strict INTEGER DEFAULT 0"}}),
      Columns("migrate auth_tokens.expires: %w",
              {{"auth_tokens", "expires INTEGER DEFAULT 0"}}),
      Columns("migrate auth_tokens.account: %w", {{"auth_tokens", "account TEXT DEFAULT ''"}}),
      Columns("migrate pipelines.review_stage: %w",
              {{"pipelines", "review_stage INTEGER DEFAULT 0"}}),
      Columns("migrate pipelines.continuations: %w",
              {{"pipelines", "continuations INTEGER DEFAULT 0"}}),
      Columns("migrate pipelines.subtasks: %w", {{"pipelines", "subtasks TEXT DEFAULT '[]'"}}),
      Step{"migrate github_config -> forge_config: %w", CarryForgeConfig},
      Step{"migrate jira_config -> tracker_config: %w", CarryTrackerConfig},
      Step{"migrate jira_link -> tracker_link: %w", CarryTrackerLinks},
      Step{"backfill message_delivery: %w", BackfillDeliveries},
      Columns("migrate message_delivery.read_at: %w",
              {{"message_delivery", "read_at INTEGER NOT NULL DEFAULT 0"}}),
      Columns("migrate audit_log.prev_hash: %w", {{"audit_log", "prev_hash TEXT DEFAULT ''"}}),
      Columns("migrate audit_log.hash: %w", {{"audit_log", "hash TEXT DEFAULT ''"}}),
      Columns("migrate ledger cache/model columns: %w",
              {{"ledger", "cache_read_tokens INTEGER DEFAULT 0"},
               {"ledger", "cache_write_tokens INTEGER DEFAULT 0"},
               {"ledger", "model TEXT DEFAULT ''"},
               {"ledger", "local INTEGER"}}),
      Columns("migrate pipelines.draft_verdict: %w",
              {{"pipelines", "draft_verdict TEXT DEFAULT ''"}}),
      Step{"migrate message ack: %w", MoveAcks},
      Columns("migrate project_policy command columns: %w",
              {{"project_policy", "command_mode TEXT"},
               {"project_policy", "allowed_commands TEXT"}}),
      Columns("migrate forge_issue_link episode columns: %w",
              {{"forge_issue_link", "delabel_ok INTEGER"},
               {"forge_issue_link", "attempts INTEGER DEFAULT 0"}}),
      Step{"migrate tracker_link key: %w", KeyTrackerLinksByProject},
  };
  return steps;
}

// Makes a missing database file, empty and the owner's alone. The file
// holds password and token hashes and every task and message, yet the
// database would make it readable by every local user, and it gives its
// "-wal" and "-shm" companions the mode of the file they belong to. A file
// that exists keeps the mode its operator gave it. Nothing is made for an
// in-memory or temporary database or a "file:" URI; a failure (no such
// directory, no permission) is left to the database's own open, which
// reports it in its usual words.
void CreateMissingPrivate(std::string_view path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const std::string file(path);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

base::Result<std::unique_ptr<sqlite::Conn>> OpenDatabase(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail("open database %q: %w", path,
                      base::Error("invalid database path: contains NUL"));
  }
  CreateMissingPrivate(path);
  // One connection serves every statement of the store. The database first
  // touches the file at the busy time-out below.
  auto db = std::make_unique<sqlite::Conn>(std::string(path));
  if (auto r = db->Exec("PRAGMA busy_timeout=5000;"); !r) {
    return base::Fail("set busy_timeout: %w", r.error());
  }
  if (auto r = db->Query("PRAGMA journal_mode=WAL;"); !r) {
    return base::Fail("set WAL mode: %w", r.error());
  }
  auto tx = sqlite::Transaction::Begin(db.get());
  if (!tx) return base::Fail("begin schema transaction: %w", tx.error());

  auto had = db->QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'message_delivery'");
  if (!had) return base::Fail("apply schema: %w", had.error());
  MigrationContext m{*db, (*had)[0].AsInt() > 0};

  if (auto st = db->ExecScript(kSchema); !st) return base::Fail("apply schema: %w", st.error());
  for (const Step& step : UpgradeSteps()) {
    base::Status st = step.run(m);
    if (st && !db->InTransaction()) st = base::Unexpected(ErrTxEnded);
    if (!st) return base::Fail(step.message, st.error());
  }
  if (auto st = db->ExecScript(kIndexes); !st) return base::Fail("apply indexes: %w", st.error());
  if (auto st = tx->Commit(); !st) return base::Fail("commit schema transaction: %w", st.error());
  return db;
}

}  // namespace kelvo::store
