// Views kept beside the database: counts of tasks by status and the
// subtask membership of pipelines, so that pages and lookups that run all
// the time cost the same however long the history grows.

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// The ids `row`.subtasks lists, as rows of json_each read as the store's
// decoder reads them: text items, and null items as "". A value that is not
// a JSON array lists nothing here, so a malformed row never fails the write
// that touched it; it is marked undecodable instead.
std::string ListedIn(std::string_view row) {
  const std::string list = std::string(row) + ".subtasks";
  return base::Sprintf(
      "SELECT IFNULL(value, '') AS value FROM json_each(CASE WHEN typeof(%s) = "
      "'text' AND "
      "json_valid(%s) AND json_type(%s) = 'array' THEN %s ELSE '[]' END) "
      "WHERE type IN ('text', 'null')",
      list, list, list, list);
}

// Whether the store's decoder fails on `row`.subtasks. NULL, "" and a JSON
// null decode as the empty list.
std::string Undecodable(std::string_view row) {
  const std::string list = std::string(row) + ".subtasks";
  return base::Sprintf(
      "CASE WHEN %s IS NULL OR %s = '' THEN 0 "
      "WHEN typeof(%s) <> 'text' OR NOT json_valid(%s) THEN 1 "
      "WHEN json_type(%s) = 'null' THEN 0 "
      "WHEN json_type(%s) <> 'array' THEN 1 "
      "ELSE EXISTS (SELECT 1 FROM json_each(%s) WHERE type NOT IN ('text', "
      "'null')) END",
      list, list, list, list, list, list, list);
}

const std::string& ViewSchema() {
  static const std::string schema =
      base::Sprintf(R"sql(
CREATE TEMP TABLE IF NOT EXISTS task_status_count (
  status TEXT PRIMARY KEY,
  n INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS pipeline_subtask (
  task_id TEXT NOT NULL,
  pipeline_rowid INTEGER NOT NULL,
  PRIMARY KEY (task_id, pipeline_rowid)
) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS pipeline_undecodable (
  pipeline_rowid INTEGER PRIMARY KEY
);

CREATE TEMP TRIGGER IF NOT EXISTS task_status_count_insert AFTER INSERT ON main.tasks BEGIN
  INSERT INTO task_status_count (status, n) VALUES (IFNULL(NEW.status, ''), 1)
    ON CONFLICT (status) DO UPDATE SET n = n + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_status_count_delete AFTER DELETE ON main.tasks BEGIN
  UPDATE task_status_count SET n = n - 1 WHERE status = IFNULL(OLD.status, '');
END;
CREATE TEMP TRIGGER IF NOT EXISTS task_status_count_update AFTER UPDATE OF status ON main.tasks
WHEN OLD.status IS NOT NEW.status BEGIN
  UPDATE task_status_count SET n = n - 1 WHERE status = IFNULL(OLD.status, '');
  INSERT INTO task_status_count (status, n) VALUES (IFNULL(NEW.status, ''), 1)
    ON CONFLICT (status) DO UPDATE SET n = n + 1;
END;

CREATE TEMP TRIGGER IF NOT EXISTS pipeline_subtask_insert AFTER INSERT ON main.pipelines BEGIN
  INSERT OR IGNORE INTO pipeline_subtask (task_id, pipeline_rowid)
    SELECT value, NEW.rowid FROM (%s);
  INSERT OR IGNORE INTO pipeline_undecodable (pipeline_rowid) SELECT NEW.rowid WHERE %s;
END;
CREATE TEMP TRIGGER IF NOT EXISTS pipeline_subtask_delete AFTER DELETE ON main.pipelines BEGIN
  DELETE FROM pipeline_subtask WHERE pipeline_rowid = OLD.rowid AND task_id IN (%s);
  DELETE FROM pipeline_undecodable WHERE pipeline_rowid = OLD.rowid;
END;
CREATE TEMP TRIGGER IF NOT EXISTS pipeline_subtask_update AFTER UPDATE OF subtasks ON main.pipelines
WHEN OLD.subtasks IS NOT NEW.subtasks BEGIN
  DELETE FROM pipeline_subtask WHERE pipeline_rowid = OLD.rowid AND task_id IN (%s);
  DELETE FROM pipeline_undecodable WHERE pipeline_rowid = OLD.rowid;
  INSERT OR IGNORE INTO pipeline_subtask (task_id, pipeline_rowid)
    SELECT value, NEW.rowid FROM (%s);
  INSERT OR IGNORE INTO pipeline_undecodable (pipeline_rowid) SELECT NEW.rowid WHERE %s;
END;
)sql",
                    ListedIn("NEW"), Undecodable("NEW"), ListedIn("OLD"), ListedIn("OLD"),
                    ListedIn("NEW"), Undecodable("NEW"));
  return schema;
}

const std::string& ViewRebuild() {
  static const std::string rebuild = base::Sprintf(R"sql(
DELETE FROM temp.task_status_count;
INSERT INTO temp.task_status_count (status, n)
  SELECT IFNULL(status, ''), COUNT(*) FROM main.tasks GROUP BY 1;
DELETE FROM temp.pipeline_subtask;
DELETE FROM temp.pipeline_undecodable;
INSERT OR IGNORE INTO temp.pipeline_subtask (task_id, pipeline_rowid)
  SELECT IFNULL(j.value, ''), p.rowid FROM main.pipelines p,
    json_each(CASE WHEN typeof(p.subtasks) = 'text' AND json_valid(p.subtasks) AND
              json_type(p.subtasks) = 'array' THEN p.subtasks ELSE '[]' END) j
  WHERE p.subtasks <> '[]' AND j.type IN ('text', 'null');
INSERT INTO temp.pipeline_undecodable (pipeline_rowid)
  SELECT p.rowid FROM main.pipelines p WHERE p.subtasks <> '[]' AND %s;
)sql",
                                                   Undecodable("p"));
  return rebuild;
}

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
  if (auto st = conn.ExecScript(ViewSchema()); !st) return base::Fail("views: %w", st.error());
  // One read snapshot of both tables, deferred: only temporary tables are
  // written, so no other writer of the file is waited for. A commit by
  // another connection after the snapshot moves data_version past `seen`
  // and is picked up by the next read.
  if (auto r = conn.Exec("BEGIN"); !r) return base::Fail("views: %w", r.error());
  base::Status st = conn.ExecScript(ViewRebuild());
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
