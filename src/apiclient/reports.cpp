// Reports, audit, diagnostics, wake records, accounting, model scores and
// the coordinator's own version, update check and backup.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "net/urlencoded.h"

namespace kelvo::apiclient {

using base::Fail;
using nlohmann::ordered_json;

// Posts the report's full record encoding and returns only the id the coordinator assigned. A
// failure comes back unwrapped, without a "create report" prefix.
base::Result<std::string> Client::CreateReport(
    const base::Context& ctx, const record::Report& report) const {
  ordered_json body = record::ToJson(report);
  IDReply reply;
  if (auto st = doJSON(ctx, "POST", "/reports", &body, Into(&reply), 200);
      !st) {
    return base::Unexpected(st.error());
  }
  return reply.id;
}

base::Result<std::vector<record::Report>> Client::ListReports(
    const base::Context& ctx, std::string_view kind, std::string_view status,
    std::string_view project) const {
  // Each filter goes through Optional, the same builder call ListTasks relies on to keep empty
  // filters out, so passing "" for all three lists every report.
  std::string path = "/reports" + QueryBuilder()
                                      .Optional("kind", kind)
                                      .Optional("status", status)
                                      .Optional("project", project)
                                      .Encode();
  std::vector<record::Report> list;
  if (auto st =
          doJSON(ctx, "GET", path, nullptr, IntoList(&list, "Report"), 200);
      !st) {
    return base::Unexpected(st.error());
  }
  return list;
}

base::Status Client::SetReportStatus(const base::Context& ctx,
                                     std::string_view id,
                                     std::string_view status) const {
  ordered_json body = {{"status", status}};
  // The id is passed through Seg before it joins the path. No decoder is given, so the call yields
  // only a status.
  return doJSON(ctx, "POST", "/reports/" + Seg(id) + "/status", &body, nullptr,
                200);
}

base::Result<std::vector<record::AuditEntry>> Client::ListAudit(
    const base::Context& ctx, int64_t limit) const {
  std::string path = "/audit";
  // A limit of 0 or below sends no limit key at all. For example, a limit of 50 gives
  // "/audit?limit=50".
  if (limit > 0) path += "?limit=" + std::to_string(limit);
  std::vector<record::AuditEntry> list;
  if (auto st =
          doJSON(ctx, "GET", path, nullptr, IntoList(&list, "AuditEntry"), 200);
      !st) {
    // Errors are wrapped with %w under a "list audit" prefix, unlike ListReports, which hands the
    // error back as it is.
    return Fail("list audit: %w", st.error());
  }
  return list;
}

// The request carries no parameters, so the coordinator decides what is verified, and the client
// only decodes the AuditVerification it returns.
base::Result<record::AuditVerification> Client::AuditVerify(
    const base::Context& ctx) const {
  record::AuditVerification v;
  if (auto st = doJSON(ctx, "GET", "/audit/verify", nullptr, Into(&v), 200);
      !st) {
    return Fail("verify audit: %w", st.error());
  }
  return v;
}

base::Result<std::vector<record::DiagEntry>> Client::ListDiag(
    const base::Context& ctx, std::string_view level, std::string_view task_id,
    int64_t since, int64_t limit) const {
  // Text filters go to Optional, while the numeric since and limit go to Positive instead.
  std::string path = "/diag" + QueryBuilder()
                                   .Optional("level", level)
                                   .Positive("limit", limit)
                                   .Positive("since", since)
                                   .Optional("task", task_id)
                                   .Encode();
  std::vector<record::DiagEntry> list;
  if (auto st =
          doJSON(ctx, "GET", path, nullptr, IntoList(&list, "DiagEntry"), 200);
      !st) {
    return Fail("list diag: %w", st.error());
  }
  return list;
}

// Filters wake records by role and by a since/until window, with each numeric bound and the limit
// passed to Positive as in ListDiag.
base::Result<std::vector<record::WakeRecord>> Client::ListWakes(
    const base::Context& ctx, std::string_view role, int64_t since,
    int64_t until, int64_t limit) const {
  std::string path = "/wakes" + QueryBuilder()
                                    .Positive("limit", limit)
                                    .Optional("role", role)
                                    .Positive("since", since)
                                    .Positive("until", until)
                                    .Encode();
  std::vector<record::WakeRecord> list;
  if (auto st =
          doJSON(ctx, "GET", path, nullptr, IntoList(&list, "WakeRecord"), 200);
      !st) {
    return Fail("list wakes: %w", st.error());
  }
  return list;
}

base::Result<record::CostSummary> Client::Cost(const base::Context& ctx,
                                               int64_t since) const {
  record::CostSummary summary;
  // since is always sent, even as 0 or a negative number, unlike the Positive filters elsewhere.
  // For example, since 0 gives "/cost?since=0".
  if (auto st = doJSON(ctx, "GET", "/cost?since=" + std::to_string(since),
                       nullptr, Into(&summary), 200);
      !st) {
    return Fail("get cost: %w", st.error());
  }
  return summary;
}

base::Result<std::vector<record::RunRow>> Client::Runs(const base::Context& ctx,
                                                       std::string_view project,
                                                       std::string_view task_id,
                                                       int64_t since) const {
  std::string path = "/runs" + QueryBuilder()
                                   .Optional("project", project)
                                   .Positive("since", since)
                                   .Optional("task", task_id)
                                   .Encode();
  std::vector<record::RunRow> list;
  if (auto st =
          doJSON(ctx, "GET", path, nullptr, IntoList(&list, "RunRow"), 200);
      !st) {
    return Fail("get runs: %w", st.error());
  }
  return list;
}

base::Result<std::vector<record::WorkerStats>> Client::Stats(
    const base::Context& ctx, std::string_view project, int64_t since,
    std::string_view worker) const {
  // The query is built by hand rather than with QueryBuilder, so all three keys are always present
  // and an empty project or worker arrives as an empty value. For example, since 0 with both empty
  // yields "/stats?since=0&project=&worker=".
  std::string path = "/stats?since=" + std::to_string(since) +
                     "&project=" + net::QueryEscape(project) +
                     "&worker=" + net::QueryEscape(worker);
  std::vector<record::WorkerStats> list;
  if (auto st = doJSON(ctx, "GET", path, nullptr,
                       IntoList(&list, "WorkerStats"), 200);
      !st) {
    // Errors return unwrapped, with no "stats" prefix.
    return base::Unexpected(st.error());
  }
  return list;
}

base::Status Client::SetModelCapability(const base::Context& ctx,
                                        std::string_view model,
                                        double score) const {
  // The score is sent as a JSON number, and no range is checked on this side.
  ordered_json body = {{"model", model}, {"score", score}};
  if (auto st = doJSON(ctx, "POST", "/models/capability", &body, nullptr, 200);
      !st) {
    return Fail("set model capability: %w", st.error());
  }
  return base::Ok();
}

base::Result<std::vector<record::ModelCapability>> Client::ListModelCapability(
    const base::Context& ctx) const {
  std::vector<record::ModelCapability> list;
  if (auto st = doJSON(ctx, "GET", "/models/capability", nullptr,
                       IntoList(&list, "ModelCapability"), 200);
      !st) {
    return Fail("list model capability: %w", st.error());
  }
  return list;
}

// Asks the coordinator for its own version and update URL and returns both as decoded into
// VersionReply.
base::Result<VersionReply> Client::CoordinatorVersion(
    const base::Context& ctx) const {
  VersionReply reply;
  if (auto st = doJSON(ctx, "GET", "/version", nullptr, Into(&reply), 200);
      !st) {
    return Fail("coordinator version: %w", st.error());
  }
  return reply;
}

base::Result<UpdateCheckResult> Client::UpdateCheck(
    const base::Context& ctx) const {
  UpdateCheckResult result;
  // This is a POST with no body. The outcome (status, available, frozen, updated) is decoded into
  // UpdateCheckResult.
  if (auto st =
          doJSON(ctx, "POST", "/update/check", nullptr, Into(&result), 200);
      !st) {
    return Fail("update check: %w", st.error());
  }
  return result;
}

// Triggers a backup on the coordinator and returns the reply's "path" field, read as text through
// IntoText under the "Backup" label. Only the path reaches the caller, not the backup's contents.
base::Result<std::string> Client::Backup(const base::Context& ctx) const {
  std::string path;
  if (auto st = doJSON(ctx, "POST", "/backup", nullptr,
                       IntoText("path", &path, "Backup"), 200);
      !st) {
    return Fail("backup: %w", st.error());
  }
  return path;
}

}  // namespace kelvo::apiclient
