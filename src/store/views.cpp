// Views kept beside the database: counts of tasks by status, the unfinished
// and the claimed tasks, the requirement lists of the claimable queue, and
// the subtask membership of pipelines. Pages, loops and lookups that run all
// the time read them, so their cost does not grow with the history, and no
// index in the file makes every claim and completion write more.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Replaces each `{name}` of `text` by its value, with `row` (NEW, OLD or a
// table alias) put in for the value's `{row}`.
std::string Expand(std::string_view text, std::string_view row,
                   const std::vector<std::pair<std::string, std::string>>& names) {
  std::string out(text);
  for (const auto& [name, value] : names) {
    out = ReplaceAll(std::move(out), "{" + name + "}", ReplaceAll(value, "{row}", row));
  }
  return out;
}

// The predicates and keys the views are made of, over a row `{row}`:
//   live       neither "done" nor "failed" (NULL included);
//   claimed    "claimed";
//   claimable  queued and not a pipeline parent (idx_tasks_claimable's rows);
//   caps, project  the claimable queue's keys, NULL read as "[]" and "";
//   subtasks_text  its subtasks as the decoder sees them: bytes that
//              another writer stored read as the text they hold;
//   listed     the ids its subtasks list, as the store's decoder reads them
//              (text items, null items as ""); a value that is not a JSON
//              array lists nothing, so a malformed row never fails the
//              write that touched it;
//   undecodable  whether that decoder fails on its subtasks (NULL, "" and
//              a JSON null decode as the empty list, text and bytes alike).
const std::vector<std::pair<std::string, std::string>>& Names() {
  static const std::vector<std::pair<std::string, std::string>> names = [] {
    const std::string text =
        "(CASE WHEN typeof({row}.subtasks) = 'blob' THEN CAST({row}.subtasks AS TEXT) "
        "ELSE {row}.subtasks END)";
    auto over_text = [&](std::string value) {
      return ReplaceAll(std::move(value), "{text}", text);
    };
    return std::vector<std::pair<std::string, std::string>>{
        {"live", "IFNULL({row}.status, '') NOT IN ('done', 'failed')"},
        {"claimed", "IFNULL({row}.status, '') = 'claimed'"},
        {"claimable", "(IFNULL({row}.status, '') = 'queued' AND IFNULL({row}.pipeline, '') = '')"},
        {"caps", "IFNULL({row}.required_caps, '[]')"},
        {"project", "IFNULL({row}.project, '')"},
        {"subtasks_text", text},
        {"listed",
         over_text("SELECT IFNULL(value, '') AS value FROM json_each(CASE WHEN "
                   "typeof({row}.subtasks) IN ('text', 'blob') AND json_valid({text}) AND "
                   "json_type({text}) = 'array' THEN {text} ELSE '[]' END) "
                   "WHERE type IN ('text', 'null')")},
        {"undecodable",
         over_text("CASE WHEN {row}.subtasks IS NULL THEN 0 "
                   "WHEN typeof({row}.subtasks) NOT IN ('text', 'blob') THEN 1 "
                   "WHEN {text} = '' THEN 0 "
                   "WHEN NOT json_valid({text}) THEN 1 "
                   "WHEN json_type({text}) = 'null' THEN 0 "
                   "WHEN json_type({text}) <> 'array' THEN 1 "
                   "ELSE EXISTS (SELECT 1 FROM json_each({text}) "
                   "WHERE type NOT IN ('text', 'null')) END")},
    };
  }();
  return names;
}

// The names over NEW as {new.*} and over OLD as {old.*}.
std::string ExpandTrigger(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> both;
  for (const auto& [name, value] : Names()) {
    both.emplace_back("new." + name, ReplaceAll(value, "{row}", "NEW"));
    both.emplace_back("old." + name, ReplaceAll(value, "{row}", "OLD"));
  }
  return Expand(text, "", both);
}

// Each trigger does only what the change calls for: a claim or a
// completion runs four statements on tables in memory.
constexpr char kViewSchema[] = R"sql(
CREATE TEMP TABLE IF NOT EXISTS task_status_count (
  status TEXT PRIMARY KEY,
  n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS task_live (task_rowid INTEGER PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS task_claimed (task_rowid INTEGER PRIMARY KEY);
CREATE TEMP TABLE IF NOT EXISTS claimable_list (
  caps TEXT NOT NULL,
  project TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (caps, project)
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS pipeline_subtask (
  task_id TEXT NOT NULL,
  pipeline_rowid INTEGER NOT NULL,
  PRIMARY KEY (task_id, pipeline_rowid)
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS pipeline_undecodable (pipeline_rowid INTEGER PRIMARY KEY);

CREATE TEMP TRIGGER IF NOT EXISTS task_view_insert AFTER INSERT ON main.tasks BEGIN
  INSERT INTO task_status_count (status, n) VALUES (IFNULL(NEW.status, ''), 1)
    ON CONFLICT (status) DO UPDATE SET n = n + 1;
  INSERT OR IGNORE INTO task_live (task_rowid) SELECT NEW.rowid WHERE {new.live};
  INSERT OR IGNORE INTO task_claimed (task_rowid) SELECT NEW.rowid WHERE {new.claimed};
  INSERT INTO claimable_list (caps, project, n)
    SELECT {new.caps}, {new.project}, 1 WHERE {new.claimable}
    ON CONFLICT (caps, project) DO UPDATE SET n = n + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_delete AFTER DELETE ON main.tasks BEGIN
  UPDATE task_status_count SET n = n - 1 WHERE status = IFNULL(OLD.status, '');
  DELETE FROM task_live WHERE task_rowid = OLD.rowid;
  DELETE FROM task_claimed WHERE task_rowid = OLD.rowid;
  UPDATE claimable_list SET n = n - 1
    WHERE {old.claimable} AND caps = {old.caps} AND project = {old.project};
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_status AFTER UPDATE OF status ON main.tasks
WHEN OLD.status IS NOT NEW.status BEGIN
  UPDATE task_status_count SET n = n - 1 WHERE status = IFNULL(OLD.status, '');
  INSERT INTO task_status_count (status, n) VALUES (IFNULL(NEW.status, ''), 1)
    ON CONFLICT (status) DO UPDATE SET n = n + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_live_enter AFTER UPDATE OF status ON main.tasks
WHEN {new.live} AND NOT {old.live} BEGIN
  INSERT OR IGNORE INTO task_live (task_rowid) VALUES (NEW.rowid);
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_live_leave AFTER UPDATE OF status ON main.tasks
WHEN {old.live} AND NOT {new.live} BEGIN
  DELETE FROM task_live WHERE task_rowid = OLD.rowid;
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_claimed_enter AFTER UPDATE OF status ON main.tasks
WHEN {new.claimed} AND NOT {old.claimed} BEGIN
  INSERT OR IGNORE INTO task_claimed (task_rowid) VALUES (NEW.rowid);
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_claimed_leave AFTER UPDATE OF status ON main.tasks
WHEN {old.claimed} AND NOT {new.claimed} BEGIN
  DELETE FROM task_claimed WHERE task_rowid = OLD.rowid;
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_list_leave
AFTER UPDATE OF status, pipeline, required_caps, project ON main.tasks
WHEN {old.claimable} AND NOT ({new.claimable} AND {new.caps} IS {old.caps}
                              AND {new.project} IS {old.project}) BEGIN
  UPDATE claimable_list SET n = n - 1 WHERE caps = {old.caps} AND project = {old.project};
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_view_list_enter
AFTER UPDATE OF status, pipeline, required_caps, project ON main.tasks
WHEN {new.claimable} AND NOT ({old.claimable} AND {new.caps} IS {old.caps}
                              AND {new.project} IS {old.project}) BEGIN
  INSERT INTO claimable_list (caps, project, n) VALUES ({new.caps}, {new.project}, 1)
    ON CONFLICT (caps, project) DO UPDATE SET n = n + 1;
END;

CREATE TEMP TRIGGER IF NOT EXISTS pipeline_view_insert AFTER INSERT ON main.pipelines BEGIN
  INSERT OR IGNORE INTO pipeline_subtask (task_id, pipeline_rowid)
    SELECT value, NEW.rowid FROM ({new.listed});
  INSERT OR IGNORE INTO pipeline_undecodable (pipeline_rowid)
    SELECT NEW.rowid WHERE {new.undecodable};
END;
CREATE TEMP TRIGGER IF NOT EXISTS pipeline_view_delete AFTER DELETE ON main.pipelines BEGIN
  DELETE FROM pipeline_subtask
    WHERE pipeline_rowid = OLD.rowid AND task_id IN ({old.listed});
  DELETE FROM pipeline_undecodable WHERE pipeline_rowid = OLD.rowid;
END;
CREATE TEMP TRIGGER IF NOT EXISTS pipeline_view_subtasks AFTER UPDATE OF subtasks ON main.pipelines
WHEN OLD.subtasks IS NOT NEW.subtasks BEGIN
  DELETE FROM pipeline_subtask
    WHERE pipeline_rowid = OLD.rowid AND task_id IN ({old.listed});
  DELETE FROM pipeline_undecodable WHERE pipeline_rowid = OLD.rowid;
  INSERT OR IGNORE INTO pipeline_subtask (task_id, pipeline_rowid)
    SELECT value, NEW.rowid FROM ({new.listed});
  INSERT OR IGNORE INTO pipeline_undecodable (pipeline_rowid)
    SELECT NEW.rowid WHERE {new.undecodable};
END;
)sql";

// The views from the tables, whole.
constexpr char kViewRebuild[] = R"sql(
DELETE FROM temp.task_status_count;
INSERT INTO temp.task_status_count (status, n)
  SELECT IFNULL(status, ''), COUNT(*) FROM main.tasks GROUP BY 1;
DELETE FROM temp.task_live;
INSERT INTO temp.task_live (task_rowid) SELECT rowid FROM main.tasks t WHERE {live};
DELETE FROM temp.task_claimed;
INSERT INTO temp.task_claimed (task_rowid) SELECT rowid FROM main.tasks t WHERE {claimed};
DELETE FROM temp.claimable_list;
INSERT INTO temp.claimable_list (caps, project, n)
  SELECT {caps}, {project}, COUNT(*) FROM main.tasks t WHERE {claimable} GROUP BY 1, 2;
DELETE FROM temp.pipeline_subtask;
DELETE FROM temp.pipeline_undecodable;
INSERT OR IGNORE INTO temp.pipeline_subtask (task_id, pipeline_rowid)
  SELECT IFNULL(j.value, ''), t.rowid FROM main.pipelines t,
    json_each(CASE WHEN typeof(t.subtasks) IN ('text', 'blob') AND json_valid({subtasks_text})
              AND json_type({subtasks_text}) = 'array' THEN {subtasks_text} ELSE '[]' END) j
  WHERE t.subtasks <> '[]' AND j.type IN ('text', 'null');
INSERT INTO temp.pipeline_undecodable (pipeline_rowid)
  SELECT t.rowid FROM main.pipelines t WHERE t.subtasks <> '[]' AND {undecodable};
)sql";

}  // namespace

base::Status Store::syncViews(sqlite::Conn& conn) {
  auto version = conn.QueryRow("PRAGMA data_version");
  if (!version) return base::Fail("views: %w", version.error());
  const int64_t seen = (*version)[0].AsInt();
  if (seen == views_data_version_) return base::Ok();
  // Kept in memory: they are rebuilt at every open anyway. Set before
  // they exist, since a change of temp_store drops every temporary table.
  if (views_data_version_ < 0) {
    if (auto r = conn.Exec("PRAGMA temp_store = MEMORY"); !r) {
      return base::Fail("views: %w", r.error());
    }
  }
  static const std::string schema = ExpandTrigger(kViewSchema);
  static const std::string rebuild = Expand(kViewRebuild, "t", Names());
  if (auto st = conn.ExecScript(schema); !st) return base::Fail("views: %w", st.error());
  // One read snapshot of the tables, deferred: only temporary tables are
  // written, so no other writer of the file is waited for. A commit by
  // another connection after the snapshot moves data_version past `seen`
  // and is picked up by the next read.
  if (auto r = conn.Exec("BEGIN"); !r) return base::Fail("views: %w", r.error());
  base::Status st = conn.ExecScript(rebuild);
  if (st) {
    if (auto r = conn.Exec("COMMIT"); !r) st = base::Unexpected(r.error());
  }
  if (!st) {
    if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
    return base::Fail("views: %w", st.error());
  }
  views_data_version_ = seen;
  return base::Ok();
}

}  // namespace kelvo::store
