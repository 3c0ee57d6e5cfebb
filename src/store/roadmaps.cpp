// Roadmaps and their ordered items. Positions are gapped integers: a move
// takes the midpoint of its new neighbours and writes one row; only when a
// gap is used up is the whole roadmap spaced out again, inside the move's
// transaction.

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Stores roadmaps and their items in SQLite and keeps each roadmap's items in one order by integer
// position, which the schema makes unique per roadmap. An append takes the largest position plus
// kPositionStep inside a transaction. A move runs in one transaction: it reads the item, then asks
// roadmapSlotAfter for a midpoint after the chosen neighbour. If that reports
// ErrRoadmapGapExhausted, it calls renumberRoadmapItems and asks again before
// setRoadmapItemPosition writes the result. Lookups return an empty optional for a missing row,
// while updates and removals that match nothing report ErrNoRows.
constexpr int64_t kPositionStep = 1000;

// The after item and its next neighbour hold adjacent positions. Answered by
// renumbering; never leaves MoveRoadmapItem.
const base::Error ErrRoadmapGapExhausted("roadmap position gap exhausted");

// Shared by the insert in AddRoadmapItem and the selects in ListRoadmapItems and GetRoadmapItem,
// so ScanItem's indexes 0 to 8 follow this order; reordering it means reordering ScanItem too.
constexpr char kItemColumns[] =
    "id, roadmap_id, title, intent, priority, status, position, task_id, created";

// Expects id, project, title, created in that order, as both roadmap selects list them, filling
// record::Roadmap in the order CreateRoadmap builds it.
record::Roadmap ScanRoadmap(const sqlite::Row& r) {
  return {r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsInt()};
}

record::RoadmapItem ScanItem(const sqlite::Row& r) {
  record::RoadmapItem out;
  out.id = r[0].AsText();
  out.roadmap_id = r[1].AsText();
  out.title = r[2].AsText();
  out.intent = r[3].AsText();
  out.priority = r[4].AsInt();
  out.status = r[5].AsText();
  out.position = r[6].AsInt();
  out.task_id = r[7].AsText();
  out.created = r[8].AsInt();
  return out;
}

}  // namespace

// Only the project is checked; an empty title is stored as given, and the returned record carries
// the same id and timestamp as the inserted row.
base::Result<record::Roadmap> Store::CreateRoadmap(const base::Context& ctx,
                                                   std::string_view project,
                                                   std::string_view title) {
  if (project.empty()) return base::Fail("project is required");
  record::Roadmap out{genID(), std::string(project), std::string(title), unixNow()};
  auto r = Exec(ctx, "INSERT INTO roadmaps (id, project, title, created) VALUES (?, ?, ?, ?)",
                out.id, out.project, out.title, out.created);
  if (!r) return base::Fail("create roadmap: %w", r.error());
  return out;
}

// A project with no roadmaps yields an empty vector, not an error.
base::Result<std::vector<record::Roadmap>> Store::ListRoadmaps(const base::Context& ctx,
                                                               std::string_view project) {
  auto rows = Query(ctx,
                    "SELECT id, project, title, created FROM roadmaps WHERE project = ? "
                    "ORDER BY created ASC",
                    project);
  if (!rows) return base::Fail("list roadmaps: %w", rows.error());
  std::vector<record::Roadmap> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanRoadmap(r));
  return out;
}

// A missing id is a success holding an empty optional; only other query errors become failures.
base::Result<std::optional<record::Roadmap>> Store::GetRoadmap(const base::Context& ctx,
                                                               std::string_view id) {
  auto row = QueryRow(ctx, "SELECT id, project, title, created FROM roadmaps WHERE id = ?", id);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::Roadmap>();
    return base::Fail("get roadmap: %w", row.error());
  }
  return std::optional<record::Roadmap>(ScanRoadmap(*row));
}

// The roadmap id is not checked against the roadmaps table, and priority and status are stored as
// given; only an empty title is refused, before any database work.
base::Result<record::RoadmapItem> Store::AddRoadmapItem(const base::Context& ctx,
                                                        std::string_view roadmap_id,
                                                        std::string_view title,
                                                        std::string_view intent,
                                                        int64_t priority,
                                                        std::string_view status) {
  if (title.empty()) return base::Fail("title is required");
  record::RoadmapItem item;
  item.id = genID();
  item.roadmap_id = roadmap_id;
  item.title = title;
  item.intent = intent;
  item.priority = priority;
  item.status = status;
  item.created = unixNow();
  // The read of the largest position and the insert hold the connection
  // together, so two concurrent appends never pick the same position.
  auto st = WithTx(ctx, [&](Tx& tx) -> base::Status {
    auto row = tx.QueryRow("SELECT MAX(position) FROM roadmap_items WHERE roadmap_id = ?",
                           roadmap_id);
    if (!row) return base::Unexpected(row.error());
    // Example: with items at 1000 and 2000 the new item gets 3000; if the 2000 item was removed
    // first, the next append takes 2000 again, since only remaining items count.
    item.position = (*row)[0].AsInt() + kPositionStep;  // NULL (no items) reads 0
    auto r = tx.Exec(std::string("INSERT INTO roadmap_items (") + kItemColumns +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     item.id, item.roadmap_id, item.title, item.intent, item.priority,
                     item.status, item.position, item.task_id, item.created);
    if (!r) return base::Unexpected(r.error());
    return base::Ok();
  });
  if (!st) return base::Fail("add roadmap item: %w", st.error());
  return item;
}

base::Result<std::vector<record::RoadmapItem>> Store::ListRoadmapItems(
    const base::Context& ctx, std::string_view roadmap_id) {
  auto rows = Query(ctx,
                    std::string("SELECT ") + kItemColumns +
                        " FROM roadmap_items WHERE roadmap_id = ? ORDER BY position ASC",
                    roadmap_id);
  if (!rows) return base::Fail("list roadmap items: %w", rows.error());
  std::vector<record::RoadmapItem> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanItem(r));
  return out;
}

base::Result<std::optional<record::RoadmapItem>> Store::GetRoadmapItem(const base::Context& ctx,
                                                                       std::string_view id) {
  // Appended in place: GCC 12 misreads the moves of a chain of temporaries
  // here as a copy past the end of a short string (-Warray-bounds).
  std::string query = "SELECT ";
  query += kItemColumns;
  query += " FROM roadmap_items WHERE id = ?";
  auto row = QueryRow(ctx, query, id);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::RoadmapItem>();
    return base::Fail("get roadmap item: %w", row.error());
  }
  return std::optional<record::RoadmapItem>(ScanItem(*row));
}

// Places item_id directly after after_id, or before every item of its roadmap when after_id is
// empty. Every early return leaves before Commit, so a renumbering done on the way is not kept
// when a later step fails.
base::Status Store::MoveRoadmapItem(const base::Context& ctx, std::string_view item_id,
                                    std::string_view after_id) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("move roadmap item: %w", tx.error());

  // The moving item is looked up first, so a missing item is reported whatever after_id names; %w
  // keeps the not-found error recognisable to IsNotFound.
  auto moving = tx->QueryRow("SELECT roadmap_id FROM roadmap_items WHERE id = ?", item_id);
  if (!moving) {
    if (IsNotFound(moving.error())) {
      return base::Fail("move roadmap item %q: %w", item_id, moving.error());
    }
    return base::Fail("move roadmap item: %w", moving.error());
  }
  const std::string roadmap_id = (*moving)[0].AsText();

  int64_t position = 0;
  if (after_id.empty()) {
    // The moving item is among the items read, so the minimum exists.
    auto min = tx->QueryRow("SELECT MIN(position) FROM roadmap_items WHERE roadmap_id = ?",
                            roadmap_id);
    if (!min) return base::Fail("move roadmap item: %w", min.error());
    // Example: with the smallest position at 1000 the item goes to 0, even when it is itself the
    // smallest; the result lies below every existing position, so it cannot collide.
    position = (*min)[0].AsInt() - kPositionStep;
  } else {
    auto after =
        tx->QueryRow("SELECT roadmap_id, position FROM roadmap_items WHERE id = ?", after_id);
    if (!after) {
      if (IsNotFound(after.error())) {
        return base::Fail("move roadmap item after %q: %w", after_id, after.error());
      }
      return base::Fail("move roadmap item: %w", after.error());
    }
    // Moving next to an item of another roadmap is a plain failure, not a not-found one, and
    // happens before any write.
    if ((*after)[0].AsText() != roadmap_id) {
      return base::Fail("after item belongs to a different roadmap");
    }
    // Only ErrRoadmapGapExhausted leads to renumbering; any other failure skips the block and is
    // returned below. The after item is read again because renumbering rewrote its position.
    // Example: after at 1000 with the next item at 1001 is exhausted; renumbering makes them 1000
    // and 2000, and the retry yields 1500.
    auto slot = roadmapSlotAfter(*tx, roadmap_id, item_id, (*after)[1].AsInt());
    if (!slot && base::Is(slot.error(), ErrRoadmapGapExhausted)) {
      if (auto st = renumberRoadmapItems(*tx, roadmap_id); !st) return st;
      auto again = tx->QueryRow("SELECT position FROM roadmap_items WHERE id = ?", after_id);
      if (!again) return base::Fail("move roadmap item: %w", again.error());
      slot = roadmapSlotAfter(*tx, roadmap_id, item_id, (*again)[0].AsInt());
    }
    if (!slot) return base::Fail("move roadmap item: %w", slot.error());
    position = *slot;
  }

  if (auto st = setRoadmapItemPosition(*tx, item_id, position); !st) return st;
  return tx->Commit();
}

// Halves the distance from after_position to the smallest position above it held by another item,
// or adds kPositionStep when nothing lies above. Example: after 1000 with the next at 2000 gives
// 1500; with the next at 1003 it gives 1001; with the next at 1001 no integer fits and the gap is
// exhausted.
base::Result<int64_t> Store::roadmapSlotAfter(Tx& tx, std::string_view roadmap_id,
                                              std::string_view moving_id,
                                              int64_t after_position) {
  // The moving item's own place never counts as the next neighbour.
  auto row = tx.QueryRow(
      "SELECT MIN(position) FROM roadmap_items "
      "WHERE roadmap_id = ? AND id <> ? AND position > ?",
      roadmap_id, moving_id, after_position);
  if (!row) return base::Unexpected(row.error());
  if ((*row)[0].IsNull()) return after_position + kPositionStep;
  int64_t next = (*row)[0].AsInt();
  if (next - after_position >= 2) return after_position + (next - after_position) / 2;
  return base::Unexpected(ErrRoadmapGapExhausted);
}

// Rewrites the roadmap's items to kPositionStep, 2*kPositionStep and so on in current order, with
// the id breaking ties. It must run inside the caller's transaction so that a failed move undoes
// it.
base::Status Store::renumberRoadmapItems(Tx& tx, std::string_view roadmap_id) {
  auto ids = tx.Query("SELECT id FROM roadmap_items WHERE roadmap_id = ? ORDER BY position, id",
                      roadmap_id);
  if (!ids) return base::Fail("renumber roadmap: %w", ids.error());
  auto min = tx.QueryRow("SELECT MIN(position) FROM roadmap_items WHERE roadmap_id = ?",
                         roadmap_id);
  if (!min) return base::Fail("renumber roadmap: %w", min.error());
  // Clamping to at most 0 keeps every temporary value negative, below the final positions that
  // start at kPositionStep. Example: with three items and the smallest at 1000, base is 0 and the
  // temporaries are -4000, -3000, -2000; with the smallest at -1000 they are -5000, -4000, -3000.
  const int64_t base = std::min<int64_t>((*min)[0].AsInt(), 0);
  const int64_t n = static_cast<int64_t>(ids->size());
  // First every item goes below every current position, then to its final
  // place above every temporary one: no update meets another item's
  // position, so the uniqueness rule holds throughout.
  for (int64_t j = 0; j < n; ++j) {
    auto r = tx.Exec("UPDATE roadmap_items SET position = ? WHERE id = ?",
                     base - (n + 1 - j) * kPositionStep, (*ids)[j][0].AsText());
    if (!r) return base::Fail("renumber roadmap: %w", r.error());
  }
  for (int64_t k = 0; k < n; ++k) {
    // The k-th item in order ends at (k+1)*kPositionStep, so the first always lands at
    // kPositionStep whatever its old position.
    auto r = tx.Exec("UPDATE roadmap_items SET position = ? WHERE id = ?",
                     (k + 1) * kPositionStep, (*ids)[k][0].AsText());
    if (!r) return base::Fail("renumber roadmap: %w", r.error());
  }
  return base::Ok();
}

// An update that matches no row becomes ErrNoRows, so it reads as not found like the other misses.
base::Status Store::setRoadmapItemPosition(Tx& tx, std::string_view item_id, int64_t position) {
  auto r = tx.Exec("UPDATE roadmap_items SET position = ? WHERE id = ?", position, item_id);
  if (!r) return base::Fail("move roadmap item: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("move roadmap item %q: %w", item_id, ErrNoRows);
  return base::Ok();
}

// An empty string, or a priority of zero or below, means the column is left unchanged, so title,
// intent and status cannot be cleared here. task_id can be emptied only through clear_task, which
// takes precedence over any task_id given.
base::Status Store::UpdateRoadmapItem(const base::Context& ctx, std::string_view item_id,
                                      std::string_view title, std::string_view intent,
                                      std::string_view status, std::string_view task_id,
                                      int64_t priority, bool clear_task) {
  // Only these fixed assignments are put together; the values are bound in
  // the same order, the item id last.
  std::vector<std::string_view> sets;
  std::vector<sqlite::Arg> args;
  auto add = [&](std::string_view phrase, sqlite::Arg value) {
    sets.push_back(phrase);
    args.push_back(value);
  };
  if (!title.empty()) add("title = ?", title);
  if (!intent.empty()) add("intent = ?", intent);
  if (!status.empty()) add("status = ?", status);
  if (priority > 0) add("priority = ?", priority);
  if (clear_task) {
    add("task_id = ?", std::string_view());
  } else if (!task_id.empty()) {
    add("task_id = ?", task_id);
  }
  // With nothing to set the call succeeds without touching the database, even for an id that does
  // not exist.
  if (sets.empty()) return base::Ok();

  std::string sql = "UPDATE roadmap_items SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sets[i];
  }
  sql += " WHERE id = ?";
  args.emplace_back(item_id);
  auto r = ExecArgs(ctx, sql, args);
  if (!r) return base::Fail("update roadmap item: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("update roadmap item %q: %w", item_id, ErrNoRows);
  return base::Ok();
}

base::Status Store::RemoveRoadmapItem(const base::Context& ctx, std::string_view item_id) {
  auto r = Exec(ctx, "DELETE FROM roadmap_items WHERE id = ?", item_id);
  if (!r) return base::Fail("remove roadmap item: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("remove roadmap item %q: %w", item_id, ErrNoRows);
  return base::Ok();
}

// Deletes the items before the roadmap row, inside one transaction, so no item is left pointing at
// a deleted roadmap.
base::Status Store::RemoveRoadmap(const base::Context& ctx, std::string_view id) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("remove roadmap: begin: %w", tx.error());
  auto items = tx->Exec("DELETE FROM roadmap_items WHERE roadmap_id = ?", id);
  if (!items) return base::Fail("remove roadmap items: %w", items.error());
  auto r = tx->Exec("DELETE FROM roadmaps WHERE id = ?", id);
  if (!r) return base::Fail("remove roadmap: %w", r.error());
  // Returning rolls the item deletion back with the transaction.
  if (r->rows_affected == 0) return base::Fail("remove roadmap %q: %w", id, ErrNoRows);
  return tx->Commit();
}

}  // namespace kelvo::store
