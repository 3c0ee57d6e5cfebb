// Measured model scores: one row per model name, written by runners and
// read by the chat gateway to rank models.

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

// Upserts on the model key, so a second call for the same model replaces its score and updated
// time instead of adding a row; an empty model is refused before any statement runs.
base::Status Store::SetModelCapability(const base::Context& ctx, std::string_view model,
                                       double score) {
  if (model.empty()) return base::Fail("model is required");
  auto r = Exec(ctx,
                "INSERT INTO model_capability (model, score, updated) VALUES (?, ?, ?) "
                "ON CONFLICT(model) DO UPDATE SET score = excluded.score, "
                "updated = excluded.updated",
                model, score, unixNow());
  // The %w verb wraps the database error, keeping it reachable under this message.
  if (!r) return base::Fail("set model capability: %w", r.error());
  return base::Ok();
}

// Any falsy result from QueryRow reads as 0, the same value as the column's default, so callers
// cannot tell an unscored model from one scored zero.
double Store::ModelCapabilityScore(const base::Context& ctx, std::string_view model) {
  auto row = QueryRow(ctx, "SELECT score FROM model_capability WHERE model = ?", model);
  if (!row) return 0;
  return (*row)[0].AsFloat();
}

base::Result<std::vector<record::ModelCapability>> Store::ListModelCapability(
    const base::Context& ctx) {
  // Highest score first; rows with equal scores come back in no set order.
  auto rows = Query(ctx, "SELECT model, score, updated FROM model_capability ORDER BY score DESC");
  if (!rows) return base::Fail("list model capability: %w", rows.error());
  std::vector<record::ModelCapability> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    // The field order follows the SELECT list: model text, score as float, updated as integer.
    out.push_back({r[0].AsText(), r[1].AsFloat(), r[2].AsInt()});
  }
  return out;
}

}  // namespace kelvo::store
