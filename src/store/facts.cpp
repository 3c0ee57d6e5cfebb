// Facts, jobs and path claims: three small shared registries, one
// statement per operation.

#include <string>
#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

constexpr std::string_view kDefaultProject = "default";

// Writes and GetFact map an empty project to "default"; the list calls do not use this helper and
// treat an empty project as no filter instead.
std::string_view OrDefault(std::string_view project) {
  return project.empty() ? kDefaultProject : project;
}

}  // namespace

// Upsert keyed on (project, key): a call with "" and then one with "default" hit the same row, and
// the second replaces value and updated. Neither key nor value is checked, so empty strings are
// stored.
base::Status Store::SetFact(const base::Context& ctx, std::string_view project,
                            std::string_view key, std::string_view value) {
  auto r = Exec(ctx,
                "INSERT INTO facts (project, key, value, updated) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(project, key) DO UPDATE SET value = excluded.value, "
                "updated = excluded.updated",
                OrDefault(project), key, value, unixNow());
  if (!r) return base::Fail("set fact: %w", r.error());
  return base::Ok();
}

base::Result<std::string> Store::GetFact(const base::Context& ctx, std::string_view project,
                                         std::string_view key) {
  const std::string_view p = OrDefault(project);
  auto row = QueryRow(ctx, "SELECT value FROM facts WHERE project = ? AND key = ?", p, key);
  // A missing fact surfaces QueryRow's no-rows error wrapped here, so IsNotFound holds; the
  // message shows the project after defaulting, e.g. get fact "default"/"nope".
  if (!row) return base::Fail("get fact %q/%q: %w", p, key, row.error());
  return (*row)[0].AsText();
}

// With an empty project every project's facts are returned; since sorting is by key alone, facts
// sharing a key across projects come back in no set order.
base::Result<std::vector<record::Fact>> Store::ListFacts(const base::Context& ctx,
                                                         std::string_view project) {
  std::string sql = "SELECT project, key, value, updated FROM facts";
  std::vector<sqlite::Arg> args;
  if (!project.empty()) {
    sql += " WHERE project = ?";
    args.emplace_back(project);
  }
  sql += " ORDER BY key";
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("list facts: %w", rows.error());
  std::vector<record::Fact> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsInt()});
  }
  return out;
}

// Upsert keyed on name alone, so a repeat moves the job to the new project and replaces every
// other column; updated comes from unixNow and job.updated is ignored.
base::Status Store::SetJob(const base::Context& ctx, const record::Job& job) {
  auto r = Exec(ctx,
                "INSERT INTO jobs (name, project, host, schedule, recipe, status, updated) "
                "VALUES (?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(name) DO UPDATE SET project = excluded.project, "
                "host = excluded.host, schedule = excluded.schedule, "
                "recipe = excluded.recipe, status = excluded.status, "
                "updated = excluded.updated",
                job.name, OrDefault(job.project), job.host, job.schedule, job.recipe, job.status,
                unixNow());
  if (!r) return base::Fail("set job: %w", r.error());
  return base::Ok();
}

// Empty host or project drops that condition; project is not defaulted here, so "" matches any
// project while "default" matches only jobs stored under it. Names sort in byte order, putting
// "Mid" before "alpha".
base::Result<std::vector<record::Job>> Store::ListJobs(const base::Context& ctx,
                                                       std::string_view host,
                                                       std::string_view project) {
  std::string sql =
      "SELECT name, project, host, schedule, recipe, status, updated FROM jobs WHERE 1=1";
  std::vector<sqlite::Arg> args;
  if (!host.empty()) {
    sql += " AND host = ?";
    args.emplace_back(host);
  }
  if (!project.empty()) {
    sql += " AND project = ?";
    args.emplace_back(project);
  }
  sql += " ORDER BY name";
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("list jobs: %w", rows.error());
  std::vector<record::Job> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText(), r[4].AsText(),
                   r[5].AsText(), r[6].AsInt()});
  }
  return out;
}

base::Status Store::DeleteJob(const base::Context& ctx, std::string_view name) {
  auto r = Exec(ctx, "DELETE FROM jobs WHERE name = ?", name);
  if (!r) return base::Fail("delete job: %w", r.error());
  // Deleting a name that is not there reports ErrNoRows, so a second delete of the same job fails
  // with IsNotFound.
  if (r->rows_affected == 0) return base::Fail("delete job %q: %w", name, ErrNoRows);
  return base::Ok();
}

base::Result<std::string> Store::CreateClaim(const base::Context& ctx,
                                             const record::Claim& claim) {
  // An empty id is replaced by genID (the tests see 16 lowercase hex characters); a given id is
  // kept, and a duplicate one makes the insert fail under the "create claim" prefix.
  const std::string id = claim.id.empty() ? genID() : claim.id;
  // Nothing checks for overlap, so two workers may hold claims on the same paths at once; paths
  // goes through Value, and an empty list reads back as empty but not nil.
  auto r = Exec(ctx,
                "INSERT INTO claims (id, project, worker, paths, branch, note, created) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)",
                id, OrDefault(claim.project), claim.worker, Value(claim.paths), claim.branch,
                claim.note, unixNow());
  if (!r) return base::Fail("create claim: %w", r.error());
  return id;
}

base::Result<std::vector<record::Claim>> Store::ListClaims(const base::Context& ctx,
                                                           std::string_view project) {
  std::string sql = "SELECT id, project, worker, paths, branch, note, created FROM claims";
  std::vector<sqlite::Arg> args;
  if (!project.empty()) {
    sql += " WHERE project = ?";
    args.emplace_back(project);
  }
  // Sorted by created seconds, so claims made in the same second have no set order.
  sql += " ORDER BY created";
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("list claims: %w", rows.error());
  std::vector<record::Claim> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    record::Claim c;
    c.id = r[0].AsText();
    c.project = r[1].AsText();
    c.worker = r[2].AsText();
    // One paths value that fails to scan fails the whole call; no partial list is returned.
    if (auto st = Scan(r[3], &c.paths); !st) {
      return base::Fail("scan claim: %w", st.error());
    }
    c.branch = r[4].AsText();
    c.note = r[5].AsText();
    c.created = r[6].AsInt();
    out.push_back(std::move(c));
  }
  return out;
}

base::Status Store::ReleaseClaim(const base::Context& ctx, std::string_view id,
                                 std::string_view worker) {
  // Both id and worker must match, so only the holder can release; anyone else gets ErrNoRows and
  // the claim stays.
  auto r = Exec(ctx, "DELETE FROM claims WHERE id = ? AND worker = ?", id, worker);
  if (!r) return base::Fail("release claim: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("release claim %q by %q: %w", id, worker, ErrNoRows);
  return base::Ok();
}

}  // namespace kelvo::store
