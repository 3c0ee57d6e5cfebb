// Bug reports and feature requests, and the counts the feedback triage
// decides on. The report's own status is set by people; the triage columns
// only by the triage loop.

#include <string>
#include <vector>

#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Used whenever ListReportsForTriage is given a limit below 1, such as 0 or -1.
constexpr int64_t kDefaultTriageLimit = 50;

// One count, a missing row counting as 0.
base::Result<int64_t> Count(base::Result<sqlite::Row> row, const char* what) {
  // A not-found row (no result row) becomes 0. Any other error is wrapped with `what`; otherwise
  // the first column is read as an integer.
  if (!row) {
    if (IsNotFound(row.error())) return 0;
    return base::Fail("%s: %w", what, row.error());
  }
  return (*row)[0].AsInt();
}

// The first ten columns of kReportColumns, which GetReport reads alone.
void ScanReportHead(const sqlite::Row& r, record::Report* out) {
  // Positions 0–9 must follow the order of kReportColumns and of GetReport's own select list.
  out->id = r[0].AsText();
  out->kind = r[1].AsText();
  out->title = r[2].AsText();
  out->body = r[3].AsText();
  out->status = r[4].AsText();
  out->reporter = r[5].AsText();
  out->project = r[6].AsText();
  out->created = r[7].AsInt();
  out->updated = r[8].AsInt();
  out->gh_url = r[9].AsText();
}

}  // namespace

// The column order here is what scanReportFull's indices 10–14 and ScanReportHead's 0–9 read.
// Reordering or inserting a column means updating both scanners.
const char Store::kReportColumns[] =
    "id, kind, title, body, status, reporter, project, created, updated, gh_url, "
    "detail_score, cluster_id, triage_status, triage_task_id, autofix_task_id";

// Reads a row selected with kReportColumns: the ten head columns plus the five triage columns.
record::Report Store::scanReportFull(const sqlite::Row& r) {
  record::Report out;
  ScanReportHead(r, &out);
  out.detail_score = r[10].AsInt();
  out.cluster_id = r[11].AsText();
  out.triage_status = r[12].AsText();
  out.triage_task_id = r[13].AsText();
  out.autofix_task_id = r[14].AsText();
  return out;
}

base::Result<std::string> Store::CreateReport(const base::Context& ctx,
                                              const record::Report& report) {
  // The kind is checked, case-sensitively, before the title. A report with a bad kind and an empty
  // title therefore reports the kind.
  if (report.kind != "bug" && report.kind != "feature") {
    return base::Fail("invalid report kind %q (want bug|feature)", report.kind);
  }
  if (report.title.empty()) return base::Fail("report title is required");
  // Any id set on the incoming report is ignored, and the store assigns its own.
  std::string id = genID();
  // An empty status becomes "open", but any other status is stored unchecked, unlike in
  // SetReportStatus. An empty project becomes "default".
  std::string_view status = report.status.empty() ? "open" : std::string_view(report.status);
  std::string_view project =
      report.project.empty() ? "default" : std::string_view(report.project);
  // created and updated share one timestamp. gh_url and the triage columns are not inserted, so
  // they take the table's column defaults.
  int64_t now = unixNow();
  auto r = Exec(ctx,
                "INSERT INTO reports (id, kind, title, body, status, reporter, project, "
                "created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                id, report.kind, report.title, report.body, status, report.reporter, project,
                now, now);
  if (!r) return base::Fail("create report: %w", r.error());
  return id;
}

base::Result<std::vector<record::Report>> Store::ListReports(const base::Context& ctx,
                                                             std::string_view kind,
                                                             std::string_view status,
                                                             std::string_view project) {
  // Fixed filter phrases only; the values are bound in the same order.
  std::string sql = std::string("SELECT ") + kReportColumns + " FROM reports WHERE 1=1";
  // Holds the bound values in the same order their phrases are appended.
  std::vector<sqlite::Arg> args;
  const std::pair<const char*, std::string_view> filters[] = {
      {" AND kind = ?", kind}, {" AND status = ?", status}, {" AND project = ?", project}};
  // An empty value adds no filter. For example, kind "bug", status "" and project "p" give "WHERE
  // 1=1 AND kind = ? AND project = ?" with args ("bug", "p").
  for (const auto& [phrase, value] : filters) {
    if (value.empty()) continue;
    sql += phrase;
    args.emplace_back(value);
  }
  // Newest first; "1=1" lets every filter start with " AND".
  sql += " ORDER BY created DESC";
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail("list reports: %w", rows.error());
  std::vector<record::Report> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanReportFull(r));
  return out;
}

base::Result<record::Report> Store::GetReport(const base::Context& ctx, std::string_view id) {
  // The triage columns are not read: callers of this lookup see the report
  // as filed and worked on by people.
  auto row = QueryRow(ctx,
                      "SELECT id, kind, title, body, status, reporter, project, created, "
                      "updated, gh_url FROM reports WHERE id = ?",
                      id);
  // The error is returned unwrapped, so a missing id yields the bare "sql: no rows in result set".
  if (!row) return base::Unexpected(row.error());
  const sqlite::Row& r = *row;
  record::Report out;
  ScanReportHead(r, &out);
  return out;
}

base::Status Store::SetReportGitHubURL(const base::Context& ctx, std::string_view id,
                                       std::string_view url) {
  // updated is not stamped and rows affected are not checked, so an unknown id succeeds silently.
  auto r = Exec(ctx, "UPDATE reports SET gh_url = ? WHERE id = ?", url, id);
  if (!r) return base::Unexpected(r.error());
  return base::Ok();
}

base::Status Store::SetReportStatus(const base::Context& ctx, std::string_view id,
                                    std::string_view status) {
  // The status is validated before any write, so a refused status changes nothing.
  if (!record::IsReportStatus(status)) {
    return base::Fail("invalid status %q (want open|triaged|done|wontfix)", status);
  }
  auto r = Exec(ctx, "UPDATE reports SET status = ?, updated = ? WHERE id = ?", status,
                unixNow(), id);
  if (!r) return base::Fail("set report status: %w", r.error());
  // Zero rows affected means the id is unknown. It is reported as the not-found error, which
  // callers can test with IsNotFound.
  if (r->rows_affected == 0) return base::Unexpected(ErrNoRows);
  return base::Ok();
}

base::Result<std::vector<record::Report>> Store::ListReportsForTriage(const base::Context& ctx,
                                                                      int64_t limit) {
  // For example, a limit of 0 or -1 becomes 50.
  if (limit < 1) limit = kDefaultTriageLimit;
  // Only open reports still marked 'new' by triage are returned, oldest first, so the backlog
  // drains in filing order.
  auto rows = Query(ctx,
                    std::string("SELECT ") + kReportColumns +
                        " FROM reports WHERE status = 'open' AND triage_status = 'new' "
                        "ORDER BY created ASC LIMIT ?",
                    limit);
  if (!rows) return base::Fail("list reports for triage: %w", rows.error());
  std::vector<record::Report> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanReportFull(r));
  return out;
}

base::Status Store::SetReportTriage(const base::Context& ctx, std::string_view id,
                                    std::string_view kind, int64_t detail_score,
                                    std::string_view cluster_id,
                                    std::string_view triage_status) {
  // This also rewrites kind, unvalidated. An unknown id updates nothing and still returns Ok.
  auto r = Exec(ctx,
                "UPDATE reports SET kind = ?, detail_score = ?, cluster_id = ?, "
                "triage_status = ?, updated = ? WHERE id = ?",
                kind, detail_score, cluster_id, triage_status, unixNow(), id);
  if (!r) return base::Fail("set report triage: %w", r.error());
  return base::Ok();
}

base::Status Store::SetReportAutoFix(const base::Context& ctx, std::string_view id,
                                     std::string_view autofix_task_id,
                                     std::string_view triage_status) {
  // Like SetReportTriage, this stamps updated and treats an unknown id as success.
  auto r = Exec(ctx,
                "UPDATE reports SET autofix_task_id = ?, triage_status = ?, updated = ? "
                "WHERE id = ?",
                autofix_task_id, triage_status, unixNow(), id);
  if (!r) return base::Fail("set report autofix: %w", r.error());
  return base::Ok();
}

base::Result<int64_t> Store::CountOpenCluster(const base::Context& ctx,
                                              std::string_view cluster_id) {
  // An empty cluster id returns 0 without querying, so reports with no cluster never count as one.
  if (cluster_id.empty()) return 0;
  return Count(QueryRow(ctx,
                        "SELECT COUNT(*) FROM reports WHERE cluster_id = ? AND status = 'open'",
                        cluster_id),
               "count open cluster");
}

base::Result<int64_t> Store::CountClusterPromoted(const base::Context& ctx,
                                                  std::string_view cluster_id) {
  if (cluster_id.empty()) return 0;
  return Count(QueryRow(ctx,
                        "SELECT COUNT(*) FROM reports "
                        "WHERE cluster_id = ? AND triage_status = 'promoted'",
                        cluster_id),
               "count cluster promoted");
}

base::Result<int64_t> Store::CountInFlightAutoFix(const base::Context& ctx) {
  // The inner join drops reports whose autofix_task_id names no task. Tasks in any status other
  // than done or failed count as in flight.
  return Count(QueryRow(ctx,
                        "SELECT COUNT(*) FROM reports r JOIN tasks t ON t.id = r.autofix_task_id "
                        "WHERE r.triage_status = 'promoted' "
                        "AND t.status NOT IN ('done', 'failed')"),
               "count in-flight autofix");
}

}  // namespace kelvo::store
