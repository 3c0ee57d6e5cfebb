// Projects, their protocol text, their command and land policies, and the
// approvals the land gate counts.

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// The only non-empty command mode SetProjectPolicy accepts; an empty mode means permissive.
constexpr std::string_view kStrictMode = "strict";

// The rows DeleteProject removes, in order. Rows hanging off the project's
// tasks, messages and roadmaps go before their parents, whose project column
// finds them. Fixed texts only: the project name is the one bound value.
struct ProjectTable {
  // Used only in the error text when this table's delete fails.
  const char* table;
  // Holds exactly one placeholder, bound to the project name.
  const char* sql;
};
// The projects row itself is not in this list; DeleteProject removes it first.
constexpr ProjectTable kProjectTables[] = {
    {"pipelines",
     "DELETE FROM pipelines WHERE parent_task IN (SELECT id FROM tasks WHERE project = ?)"},
    {"approval",
     "DELETE FROM approval WHERE parent_task IN (SELECT id FROM tasks WHERE project = ?)"},
    {"files", "DELETE FROM files WHERE task_id IN (SELECT id FROM tasks WHERE project = ?)"},
    {"tasks", "DELETE FROM tasks WHERE project = ?"},
    {"protocols", "DELETE FROM protocols WHERE project = ?"},
    {"claims", "DELETE FROM claims WHERE project = ?"},
    {"message_delivery",
     "DELETE FROM message_delivery WHERE message_id IN "
     "(SELECT id FROM messages WHERE project = ?)"},
    {"message_ack",
     "DELETE FROM message_ack WHERE message_id IN (SELECT id FROM messages WHERE project = ?)"},
    {"messages", "DELETE FROM messages WHERE project = ?"},
    {"jobs", "DELETE FROM jobs WHERE project = ?"},
    {"facts", "DELETE FROM facts WHERE project = ?"},
    {"reports", "DELETE FROM reports WHERE project = ?"},
    {"github_config", "DELETE FROM github_config WHERE project = ?"},
    {"forge_config", "DELETE FROM forge_config WHERE project = ?"},
    {"jira_config", "DELETE FROM jira_config WHERE project = ?"},
    {"jira_link", "DELETE FROM jira_link WHERE project = ?"},
    {"tracker_config", "DELETE FROM tracker_config WHERE project = ?"},
    {"tracker_link", "DELETE FROM tracker_link WHERE project = ?"},
    {"forge_issue_link", "DELETE FROM forge_issue_link WHERE project = ?"},
    {"notify_target", "DELETE FROM notify_target WHERE project = ?"},
    {"budget", "DELETE FROM budget WHERE project = ?"},
    {"project_policy", "DELETE FROM project_policy WHERE project = ?"},
    {"land_policy", "DELETE FROM land_policy WHERE project = ?"},
    {"roadmap_items",
     "DELETE FROM roadmap_items WHERE roadmap_id IN (SELECT id FROM roadmaps WHERE project = ?)"},
    {"roadmaps", "DELETE FROM roadmaps WHERE project = ?"},
    {"recurring", "DELETE FROM recurring WHERE project = ?"},
};

// Positions follow the select used by ListProjects and GetProject: name, created, status,
// repo_url, base_ref, build_test. The braces fill record::Project in that field order.
record::Project ScanProject(const sqlite::Row& r) {
  return {r[0].AsText(), r[1].AsInt(), r[2].AsText(), r[3].AsText(), r[4].AsText(), r[5].AsText()};
}

// The stored lander text as a list: split at ",", each part trimmed, empty
// parts dropped. Absent when nothing remains.
record::StrList splitCSV(std::string_view text) {
  record::StrList out;
  // Example: " alice, ,ops " gives ["alice", "ops"]. Whitespace-only text returns here with
  // nothing added.
  if (base::TrimSpace(text).empty()) return out;
  for (const std::string& part : base::Split(text, ",")) {
    std::string_view trimmed = base::TrimSpace(part);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// An exact match against one list entry.
bool contains(const record::StrList& list, std::string_view s) { return list.Contains(s); }

}  // namespace

// An existing project is left untouched and still returns Ok. A new one starts 'active', with
// empty repo, base ref and build command.
base::Status Store::CreateProject(const base::Context& ctx, std::string_view name) {
  auto r = Exec(ctx,
                "INSERT OR IGNORE INTO projects "
                "(name, created, status, repo_url, base_ref, build_test) "
                "VALUES (?, ?, 'active', '', '', '')",
                name, unixNow());
  if (!r) return base::Fail("create project: %w", r.error());
  return base::Ok();
}

// Sorted by name, so the listing is stable between calls.
base::Result<std::vector<record::Project>> Store::ListProjects(const base::Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT name, created, status, repo_url, base_ref, build_test "
                    "FROM projects ORDER BY name");
  if (!rows) return base::Fail("list projects: %w", rows.error());
  std::vector<record::Project> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanProject(r));
  return out;
}

// A missing project is an empty optional, not an error; only other failures are reported.
base::Result<std::optional<record::Project>> Store::GetProject(const base::Context& ctx,
                                                               std::string_view name) {
  auto row = QueryRow(ctx,
                      "SELECT name, created, status, repo_url, base_ref, build_test "
                      "FROM projects WHERE name = ?",
                      name);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::Project>();
    return base::Fail("get project %q: %w", name, row.error());
  }
  return std::optional<record::Project>(ScanProject(*row));
}

// An empty argument leaves its column unchanged, so this call cannot clear a value. Example:
// repo_url "u", base_ref "" and build_test "make" give "repo_url = ?, build_test = ?", bound as u,
// make, name.
base::Status Store::SetProjectConfig(const base::Context& ctx, std::string_view name,
                                     std::string_view repo_url, std::string_view base_ref,
                                     std::string_view build_test) {
  // Only these three fixed assignments are ever put together; the values
  // are bound in the same order, the name last.
  std::string sets;
  std::vector<sqlite::Arg> args;
  const std::pair<const char*, std::string_view> columns[] = {
      {"repo_url", repo_url}, {"base_ref", base_ref}, {"build_test", build_test}};
  for (const auto& [column, value] : columns) {
    if (value.empty()) continue;
    if (!sets.empty()) sets += ", ";
    sets += column;
    sets += " = ?";
    args.emplace_back(value);
  }
  // With nothing to set, only existence is checked, so an unknown project still reports not found.
  if (sets.empty()) {
    auto row = QueryRow(ctx, "SELECT COUNT(*) FROM projects WHERE name = ?", name);
    if (!row) return base::Fail("set project config: %w", row.error());
    if ((*row)[0].AsInt() == 0) return base::Fail("project %q not found", name);
    return base::Ok();
  }
  args.emplace_back(name);
  auto r = ExecArgs(ctx, "UPDATE projects SET " + sets + " WHERE name = ?", args);
  if (!r) return base::Fail("set project config: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("project %q not found", name);
  return base::Ok();
}

base::Status Store::SetProjectStatus(const base::Context& ctx, std::string_view name,
                                     std::string_view status) {
  auto r = Exec(ctx, "UPDATE projects SET status = ? WHERE name = ?", status, name);
  if (!r) return base::Fail("set project status: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("project %q not found", name);
  return base::Ok();
}

// The projects row is deleted first, so an unknown name fails before any other table is touched.
base::Status Store::DeleteProject(const base::Context& ctx, std::string_view name) {
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("delete project: begin: %w", tx.error());
  auto r = tx->Exec("DELETE FROM projects WHERE name = ?", name);
  if (!r) return base::Fail("delete project: %w", r.error());
  if (r->rows_affected == 0) return base::Fail("project %q not found", name);
  // The blobs its inline files name: candidates for removal once the
  // records are gone for good.
  std::vector<std::string> digests;
  // Digests are read before the loop below deletes the files rows that name them. They are
  // collected only when a blob directory is set.
  if (!blob_dir_.empty()) {
    auto rows = tx->Query(
        "SELECT DISTINCT sha256 FROM files WHERE mode = 'inline' AND task_id IN "
        "(SELECT id FROM tasks WHERE project = ?)",
        name);
    if (!rows) return base::Fail("delete project: list blobs: %w", rows.error());
    for (const sqlite::Row& row : *rows) digests.push_back(row[0].AsText());
  }
  // Tables with no rows for the project delete nothing and are not an error.
  for (const ProjectTable& t : kProjectTables) {
    auto d = tx->Exec(t.sql, name);
    if (!d) return base::Fail("delete project data from %s: %w", t.table, d.error());
  }
  // A failed commit returns before any blob is touched.
  if (auto st = tx->Commit(); !st) return base::Fail("delete project: commit: %w", st.error());
  // Records first, bytes after: a crash in between leaves an unnamed blob,
  // never a record without its blob.
  removeUnnamedBlobs(digests);
  return base::Ok();
}

// Creates the project if it is absent, then keeps one protocol row per project, replacing content
// and updated on conflict.
base::Status Store::SetProtocol(const base::Context& ctx, std::string_view project,
                                std::string_view content) {
  if (auto st = CreateProject(ctx, project); !st) return st;
  auto r = Exec(ctx,
                "INSERT INTO protocols (project, content, updated) VALUES (?, ?, ?) "
                "ON CONFLICT(project) DO UPDATE SET content = excluded.content, "
                "updated = excluded.updated",
                project, content, unixNow());
  if (!r) return base::Fail("set protocol: %w", r.error());
  return base::Ok();
}

// A missing protocol reads as the empty string, the same as stored empty content.
base::Result<std::string> Store::GetProtocol(const base::Context& ctx, std::string_view project) {
  auto row = QueryRow(ctx, "SELECT content FROM protocols WHERE project = ?", project);
  if (!row) {
    if (IsNotFound(row.error())) return std::string();
    return base::Fail("get protocol %q: %w", project, row.error());
  }
  return (*row)[0].AsText();
}

// Checks run in order: project name, then mode, then the strict allowlist. A passing policy
// replaces all three stored fields at once.
base::Status Store::SetProjectPolicy(const base::Context& ctx, const record::ProjectPolicy& p) {
  if (p.project.empty()) return base::Fail("project is required");
  if (!p.command_mode.empty() && p.command_mode != kStrictMode) {
    return base::Fail(
        "set project policy: unknown command mode %q (want %q or empty for permissive)",
        p.command_mode, kStrictMode);
  }
  if (p.command_mode == kStrictMode && p.allowed_commands.empty()) {
    return base::Fail(
        "set project policy: strict mode with an empty allowlist would refuse every command "
        "for project %q — pass --allow-command, or leave the mode permissive",
        p.project);
  }
  auto r = Exec(ctx,
                "INSERT INTO project_policy (project, local_only, command_mode, allowed_commands) "
                "VALUES (?, ?, ?, ?) ON CONFLICT(project) DO UPDATE SET "
                "local_only = excluded.local_only, command_mode = excluded.command_mode, "
                "allowed_commands = excluded.allowed_commands",
                p.project, p.local_only, p.command_mode, Value(p.allowed_commands));
  if (!r) return base::Fail("set project policy: %w", r.error());
  return base::Ok();
}

// A missing row is an empty optional. A nil stored allowlist is turned into an empty one, so
// callers never see nil.
base::Result<std::optional<record::ProjectPolicy>> Store::GetProjectPolicy(
    const base::Context& ctx, std::string_view project) {
  auto row = QueryRow(ctx,
                      "SELECT project, local_only, command_mode, allowed_commands "
                      "FROM project_policy WHERE project = ?",
                      project);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::ProjectPolicy>();
    return base::Fail("get project policy: %w", row.error());
  }
  record::ProjectPolicy p;
  p.project = (*row)[0].AsText();
  p.local_only = (*row)[1].AsBool();
  p.command_mode = (*row)[2].AsText();
  if (auto st = Scan((*row)[3], &p.allowed_commands); !st) {
    return base::Fail("get project policy: %w", st.error());
  }
  if (p.allowed_commands.nil()) p.allowed_commands = record::StrList::Empty();
  return std::optional<record::ProjectPolicy>(std::move(p));
}

base::Status Store::DeleteProjectPolicy(const base::Context& ctx, std::string_view project) {
  auto r = Exec(ctx, "DELETE FROM project_policy WHERE project = ?", project);
  if (!r) return base::Fail("delete project policy: %w", r.error());
  return base::Ok();
}

// A read error and a missing policy both count as not local-only.
bool Store::LocalOnly(const base::Context& ctx, std::string_view project) {
  auto p = GetProjectPolicy(ctx, project);
  return p && p->has_value() && (*p)->local_only;
}

base::Status Store::SetLandPolicy(const base::Context& ctx, const record::LandPolicy& p) {
  if (p.project.empty()) return base::Fail("project is required");
  // Zero or a negative count is stored as 1, so a policy always asks for at least one approver.
  const int64_t min_approvers = p.min_approvers > 0 ? p.min_approvers : 1;
  // Stored joined with ",", and read back through splitCSV. So ["a", "b"] becomes "a,b" and reads
  // back as ["a", "b"], and an empty list is stored as "" and reads back empty.
  std::string landers = base::Join(p.allowed_landers, ",");
  auto r = Exec(ctx,
                "INSERT INTO land_policy (project, min_approvers, allowed_landers) "
                "VALUES (?, ?, ?) ON CONFLICT(project) DO UPDATE SET "
                "min_approvers = excluded.min_approvers, "
                "allowed_landers = excluded.allowed_landers",
                p.project, min_approvers, landers);
  if (!r) return base::Fail("set land policy: %w", r.error());
  return base::Ok();
}

// A missing row is an empty optional; the lander text comes back as a list.
base::Result<std::optional<record::LandPolicy>> Store::GetLandPolicy(const base::Context& ctx,
                                                                     std::string_view project) {
  auto row = QueryRow(ctx,
                      "SELECT project, min_approvers, allowed_landers "
                      "FROM land_policy WHERE project = ?",
                      project);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::LandPolicy>();
    return base::Fail("get land policy: %w", row.error());
  }
  return std::optional<record::LandPolicy>(
      record::LandPolicy{(*row)[0].AsText(), (*row)[1].AsInt(), splitCSV((*row)[2].AsText())});
}

base::Status Store::DeleteLandPolicy(const base::Context& ctx, std::string_view project) {
  auto r = Exec(ctx, "DELETE FROM land_policy WHERE project = ?", project);
  if (!r) return base::Fail("delete land policy: %w", r.error());
  return base::Ok();
}

// An empty approver is recorded as "anon". A row the table refuses as a duplicate is ignored, so
// it is not counted twice and still returns Ok.
base::Status Store::RecordApproval(const base::Context& ctx, std::string_view parent_task,
                                   std::string_view approver) {
  if (approver.empty()) approver = "anon";
  auto r = Exec(ctx, "INSERT OR IGNORE INTO approval (parent_task, approver, ts) VALUES (?, ?, ?)",
                parent_task, approver, unixNow());
  if (!r) return base::Fail("record approval: %w", r.error());
  return base::Ok();
}

// Counts approval rows for the parent; a parent with none gives 0.
base::Result<int64_t> Store::CountApprovers(const base::Context& ctx,
                                            std::string_view parent_task) {
  auto row = QueryRow(ctx, "SELECT COUNT(*) FROM approval WHERE parent_task = ?", parent_task);
  if (!row) return base::Fail("count approvers: %w", row.error());
  return (*row)[0].AsInt();
}

// With no policy, landing is allowed. Otherwise a non-empty lander list must hold the principal's
// name or role exactly, and then the approval count must reach min_approvers. Example:
// min_approvers 2 with one approval gives "needs 2 approver(s), has 1". Read errors come back as
// errors, not as refusals.
base::Result<record::LandDecision> Store::LandAllowed(const base::Context& ctx,
                                                      std::string_view project,
                                                      std::string_view parent_task,
                                                      std::string_view principal_name,
                                                      std::string_view principal_role) {
  auto policy = GetLandPolicy(ctx, project);
  if (!policy) return base::Unexpected(policy.error());
  if (!policy->has_value()) return record::LandDecision{true, ""};
  const record::LandPolicy& p = **policy;
  if (!p.allowed_landers.empty()) {
    // An empty name or role never matches, even if the list held an empty entry.
    const bool by_name = !principal_name.empty() && contains(p.allowed_landers, principal_name);
    const bool by_role = !principal_role.empty() && contains(p.allowed_landers, principal_role);
    if (!by_name && !by_role) {
      return record::LandDecision{
          false, base::Sprintf("principal %q is not permitted to land in project %q",
                               principal_name, project)};
    }
  }
  auto count = CountApprovers(ctx, parent_task);
  if (!count) return base::Unexpected(count.error());
  if (*count < p.min_approvers) {
    return record::LandDecision{
        false, base::Sprintf("needs %d approver(s), has %d", p.min_approvers, *count)};
  }
  return record::LandDecision{true, ""};
}

}  // namespace kelvo::store
