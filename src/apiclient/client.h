// The command-line client's client of the coordinator's HTTP interface.
//
// One Client per coordinator: its base URL (used exactly as configured, no
// slash added or removed), its bearer token (empty: no Authorization header
// at all) and one HTTP client whose time-out bounds each whole exchange,
// reply body included (30 s; tests shorten it). The client has one method
// per coordinator route; each takes the caller's context first, returns its
// result or the error, and never retries, prints or exits.
//
// Failed calls read "<method> <path>: <status>: <server's detail>", the path
// as sent with its query and without the base URL. A 404 reads
// "<method> <path>: not found[: <detail>]" and carries ErrNotFound, which a
// method's own prefix ("list tasks: %w") keeps testable:
//
//   auto p = client.PipelineByTaskID(ctx, id);
//   if (!p && base::Is(p.error(), apiclient::ErrNotFound)) ...  // no pipeline
//
// Values a caller types are escaped: every path value as one path segment,
// dots of a "." or ".." segment included, every query value as a query
// component. A typed "a/../b" or "a?b" can neither add a query nor carry
// the call's method and body to another route. Redirects are followed only
// to the same scheme, host and port, so the token never leaves the
// coordinator.
//
// Thread-safe: immutable after NewClient; copies share the HTTP client.
#ifndef KELVO_APICLIENT_CLIENT_H_
#define KELVO_APICLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/replies.h"
#include "base/context.h"
#include "base/error.h"
#include "record/account.h"
#include "record/audit.h"
#include "record/cost.h"
#include "record/diag.h"
#include "record/fact.h"
#include "record/file.h"
#include "record/integration.h"
#include "record/message.h"
#include "record/model_capability.h"
#include "record/pipeline.h"
#include "record/project.h"
#include "record/report.h"
#include "record/settings.h"
#include "record/strlist.h"
#include "record/task.h"
#include "record/wake.h"
#include "record/worker.h"

namespace kelvo::net {
class Client;
struct Options;
struct Request;
}  // namespace kelvo::net

namespace kelvo::apiclient {

// "not found": carried by the error of every call answered 404.
extern const base::Error ErrNotFound;

struct ClientOptions {
  // Bounds each JSON call and each download as a whole: connecting,
  // sending, the status line and the entire reply body. Uploads have none.
  base::Duration timeout = std::chrono::seconds(30);
};

// Receives a download chunk by chunk as it arrives; an error ends the
// transfer with that error.
using Writer = std::function<base::Status(std::string_view chunk)>;

// Decodes a success reply's JSON value into the caller's result.
using Decoder = std::function<base::Status(const nlohmann::json& value)>;

// The task list as the coordinator sent it: nil() when it answered JSON
// null rather than a list, which callers treat differently from [].
class TaskList : public std::vector<record::Task> {
 public:
  TaskList() = default;
  explicit TaskList(std::vector<record::Task> tasks)
      : std::vector<record::Task>(std::move(tasks)), nil_(false) {}
  bool nil() const { return nil_ && empty(); }

 private:
  bool nil_ = true;
};

// What the open-task check needs of a coordinator: the task listing.
class taskLister {
 public:
  virtual ~taskLister() = default;
  virtual base::Result<TaskList> ListTasks(const base::Context& ctx,
                                           std::string_view status,
                                           std::string_view project) const = 0;
};

class Client : public taskLister {
 public:
  // The base URL exactly as configured.
  const std::string& BaseURL() const { return base_; }

  // The request core behind every JSON call. `method` is "GET", "POST",
  // "PUT" or "DELETE"; `path` the route path with its query attached;
  // `body` (nullable) is sent as JSON with Content-Type application/json;
  // `out` (nullable) decodes the success reply; `want` is the one status
  // that counts as success. Errors, by the step that fails:
  //   - "marshal body: <cause>": NaN or an infinity in the body;
  //   - "new request <method> <path>: <cause>": a base that is no http(s)
  //     URL;
  //   - "do <method> <path>: <cause>": transport, time-out, cancellation;
  //   - "decode <method> <path> response: <cause>";
  //   - "<method> <path>: not found[: <detail>]" for 404, carrying
  //     ErrNotFound;
  //   - "<method> <path>: <status>: <detail>", or without a detail
  //     "<method> <path>: unexpected status <status>".
  // The detail is the trimmed first 2,048 bytes of the reply body; a body
  // that is not decoded is read no further. Cost: one exchange.
  base::Status doJSON(const base::Context& ctx, std::string_view method,
                      std::string_view path, const nlohmann::ordered_json* body,
                      const Decoder& out, int want) const;

  // ---- Raw transfers ----

  // Stores the local file `local_path` in the coordinator's blob store for
  // `task_id`, streamed from disk in chunks; no overall time-out, only the
  // context and a bounded connect stop it. A missing file fails before any
  // request with the open error. A refused upload reads
  // "upload file: status <n>" (the reply body is not read).
  base::Result<record::File> UploadInlineFile(const base::Context& ctx,
                                              std::string_view task_id,
                                              std::string_view name,
                                              std::string_view kind,
                                              const std::string& local_path,
                                              std::string_view source) const;

  // Streams file `file_id` into `out` and returns its name ("X-File-Name").
  // "download file: status <n>" for another status; a transfer cut off part
  // way returns the transport's own error after part was written.
  base::Result<std::string> DownloadFile(const base::Context& ctx,
                                         std::string_view file_id,
                                         const Writer& out) const;

  // Streams the runner program the coordinator serves into `out` and
  // returns the digest it announces ("X-Runner-Sha256", "" when absent);
  // the caller compares it with what it wrote.
  base::Result<std::string> DownloadRunnerBinary(const base::Context& ctx,
                                                 const Writer& out) const;

  // ---- Tasks and pipelines ----

  base::Result<std::string> CreateTask(const base::Context& ctx,
                                       const record::Task& task) const;
  // Every task with empty filters; empty filters are left out of the query.
  base::Result<TaskList> ListTasks(const base::Context& ctx,
                                   std::string_view status,
                                   std::string_view project) const override;
  // The task whose id equals `id` exactly, found by listing every task.
  // "task <id> not found" (no ErrNotFound) when none does.
  base::Result<record::Task> GetTask(const base::Context& ctx,
                                     std::string_view id) const;
  base::Status ClaimTask(const base::Context& ctx, std::string_view id,
                         std::string_view worker_name) const;
  base::Status CompleteTask(const base::Context& ctx, std::string_view id,
                            std::string_view result_ref) const;
  base::Status ReviewTask(const base::Context& ctx, std::string_view id,
                          std::string_view verdict) const;
  base::Status SetTaskProject(const base::Context& ctx, std::string_view id,
                              std::string_view project) const;
  // Sends a LandRequest when the branch is set, force or squash is set, or
  // the base is neither "" nor "main"; otherwise no body, and the
  // coordinator merges the draft's branch into main.
  base::Result<LandResult> LandTask(const base::Context& ctx,
                                    std::string_view id,
                                    std::string_view branch,
                                    std::string_view base, bool force,
                                    bool squash) const;
  base::Result<CancelReply> CancelPipeline(const base::Context& ctx,
                                           std::string_view id) const;
  base::Result<RevalidateResult> RevalidateTask(const base::Context& ctx,
                                                std::string_view id) const;
  // Always sends the status key, even empty (which the coordinator refuses).
  base::Result<std::vector<record::Pipeline>> ListPipelines(
      const base::Context& ctx, std::string_view status) const;
  // A task in no pipeline fails with ErrNotFound in the chain.
  base::Result<record::Pipeline> PipelineByTaskID(
      const base::Context& ctx, std::string_view task_id) const;

  // ---- Task files ----

  base::Result<std::vector<record::File>> ListTaskFiles(
      const base::Context& ctx, std::string_view task_id) const;
  base::Result<record::File> GetFileMeta(const base::Context& ctx,
                                         std::string_view file_id) const;

  // ---- Messages ----

  base::Result<std::string> SendMessage(const base::Context& ctx,
                                        const record::Message& message) const;
  // Plain GET /messages when no filter applies.
  base::Result<std::vector<record::Message>> Inbox(const base::Context& ctx,
                                                   std::string_view project,
                                                   std::string_view recipient,
                                                   bool unacked_only) const;
  // The per-message calls always send "to" (or "from"), even empty.
  base::Result<record::Message> OpenMessage(const base::Context& ctx,
                                            std::string_view id,
                                            std::string_view recipient) const;
  base::Status MarkReadMessage(const base::Context& ctx, std::string_view id,
                               std::string_view recipient) const;
  base::Status UnreadMessage(const base::Context& ctx, std::string_view id,
                             std::string_view recipient) const;
  base::Status AckMessage(const base::Context& ctx, std::string_view id,
                          std::string_view recipient) const;
  base::Result<record::MessageStatus> MessageStatus(
      const base::Context& ctx, std::string_view id,
      std::string_view sender) const;

  // ---- Advisory file claims ----

  // Sends the claim's id, project, worker, paths, branch, note and created.
  base::Result<std::string> CreateClaim(const base::Context& ctx,
                                        const record::Claim& claim) const;
  base::Result<std::vector<record::Claim>> ListClaims(
      const base::Context& ctx, std::string_view project) const;
  base::Status ReleaseClaim(const base::Context& ctx, std::string_view id,
                            std::string_view worker) const;

  // ---- Workers, sessions, endpoints and the runner build ----

  // Returns the registered worker's id.
  base::Result<std::string> RegisterWorkerScoped(
      const base::Context& ctx, std::string_view name,
      const record::StrList& capabilities, const record::JSONMap& metadata,
      const record::StrList& pipelines) const;
  // "maxTier" only when given, "expectedName" only when not empty; the
  // coordinator refuses (409) an id registered under another name.
  base::Status Heartbeat(const base::Context& ctx, std::string_view worker_id,
                         std::string_view status,
                         std::optional<int64_t> max_tier,
                         std::string_view expected_name) const;
  base::Result<std::vector<record::Worker>> ListWorkers(
      const base::Context& ctx) const;
  base::Status DeleteWorker(const base::Context& ctx,
                            std::string_view id) const;
  base::Result<std::vector<record::Endpoint>> ListEndpoints(
      const base::Context& ctx) const;
  base::Result<std::string> AddEndpoint(const base::Context& ctx,
                                        const record::Endpoint& endpoint) const;
  base::Status DeleteEndpoint(const base::Context& ctx,
                              std::string_view id) const;
  // The digest of the runner program the coordinator serves.
  base::Result<std::string> RunnerVersion(const base::Context& ctx) const;

  // ---- Projects and protocol texts ----

  base::Result<std::vector<record::Project>> ListProjects(
      const base::Context& ctx) const;
  base::Status CreateProject(const base::Context& ctx,
                             std::string_view name) const;
  base::Status RetireProject(const base::Context& ctx,
                             std::string_view name) const;
  base::Status ReactivateProject(const base::Context& ctx,
                                 std::string_view name) const;
  base::Status DeleteProject(const base::Context& ctx,
                             std::string_view name) const;
  // Sends only the settings that are set, even when empty.
  base::Status SetProjectConfig(const base::Context& ctx, std::string_view name,
                                const ProjectConfig& config) const;
  // Every setting set; a key missing from the reply reads "".
  base::Result<ProjectConfig> GetProjectConfig(const base::Context& ctx,
                                               std::string_view name) const;
  base::Result<std::string> GetProtocol(const base::Context& ctx,
                                        std::string_view project) const;
  base::Status SetProtocol(const base::Context& ctx, std::string_view project,
                           std::string_view content) const;

  // ---- Facts and host jobs ----

  base::Status SetFact(const base::Context& ctx, std::string_view project,
                       std::string_view key, std::string_view value) const;
  // Always sends the key, even empty.
  base::Result<std::string> GetFact(const base::Context& ctx,
                                    std::string_view project,
                                    std::string_view key) const;
  base::Result<std::vector<record::Fact>> ListFacts(
      const base::Context& ctx, std::string_view project) const;
  base::Result<std::vector<record::Job>> ListJobs(
      const base::Context& ctx, std::string_view host,
      std::string_view project) const;
  base::Status SetJob(const base::Context& ctx, const record::Job& job) const;
  base::Status DeleteJob(const base::Context& ctx, std::string_view name) const;

  // ---- Forge and GitHub connections ----
  // Without a project the coordinator uses "default". The Get calls hand
  // the reply over as a free JSON object, numbers as floating point.

  base::Status SetGitHub(const base::Context& ctx, std::string_view project,
                         std::string_view repo, std::string_view token) const;
  base::Result<nlohmann::json> GetGitHub(const base::Context& ctx,
                                         std::string_view project) const;
  base::Status SetForge(const base::Context& ctx, std::string_view project,
                        std::string_view provider, std::string_view server_url,
                        std::string_view repo, std::string_view token) const;
  base::Result<nlohmann::json> GetForge(const base::Context& ctx,
                                        std::string_view project) const;
  base::Status DeleteForge(const base::Context& ctx,
                           std::string_view project) const;
  base::Status SetForgeDefault(const base::Context& ctx,
                               std::string_view provider,
                               std::string_view server_url,
                               std::string_view owner,
                               std::string_view token) const;
  base::Result<nlohmann::json> GetForgeDefault(const base::Context& ctx) const;

  // ---- Issue tracker and notifications ----
  // The project key is always sent; empty reads as "default".

  base::Result<TrackerInfo> GetTracker(const base::Context& ctx,
                                       std::string_view project) const;
  base::Status SetTracker(const base::Context& ctx,
                          const record::TrackerConfig& config) const;
  base::Status DeleteTracker(const base::Context& ctx,
                             std::string_view project) const;
  base::Result<NotifyInfo> GetNotify(const base::Context& ctx,
                                     std::string_view project) const;
  base::Status SetNotify(const base::Context& ctx,
                         const record::NotifyTarget& target) const;
  // Without a target every target of the project is removed.
  base::Status DeleteNotify(const base::Context& ctx, std::string_view project,
                            std::string_view target) const;
  base::Result<nlohmann::json> TestNotify(const base::Context& ctx,
                                          std::string_view project) const;

  // ---- Budgets, policies and frontier mode ----

  base::Result<BudgetInfo> GetBudget(const base::Context& ctx,
                                     std::string_view project) const;
  base::Status SetBudget(const base::Context& ctx, std::string_view project,
                         double monthly_limit, int64_t alert_pct,
                         bool hard_stop) const;
  base::Status DeleteBudget(const base::Context& ctx,
                            std::string_view project) const;
  base::Result<PolicyInfo> GetPolicy(const base::Context& ctx,
                                     std::string_view project) const;
  base::Status SetPolicy(const base::Context& ctx, std::string_view project,
                         bool local_only, std::string_view command_mode,
                         const record::StrList& allowed_commands) const;
  base::Status DeletePolicy(const base::Context& ctx,
                            std::string_view project) const;
  // The project's command policy as runners read it (GET /runner/policy);
  // a 404 reads as none (permissive, no list). Failure "get command
  // policy: %w".
  base::Result<CommandPolicy> GetCommandPolicy(const base::Context& ctx,
                                               std::string_view project) const;
  base::Result<LandPolicyInfo> GetLandPolicy(const base::Context& ctx,
                                             std::string_view project) const;
  base::Status SetLandPolicy(const base::Context& ctx, std::string_view project,
                             int64_t min_approvers,
                             const record::StrList& allowed_landers) const;
  base::Status DeleteLandPolicy(const base::Context& ctx,
                                std::string_view project) const;
  base::Result<std::string> GetFrontier(const base::Context& ctx) const;
  // The mode as the coordinator stored it.
  base::Result<std::string> SetFrontier(const base::Context& ctx,
                                        std::string_view mode) const;

  // ---- Accounts and access tokens ----
  // The account calls take the account's id; the password travels only in
  // CreateAccount's body.

  base::Result<record::Account> CreateAccount(const base::Context& ctx,
                                              std::string_view username,
                                              std::string_view password,
                                              std::string_view display_name,
                                              std::string_view role,
                                              std::string_view project) const;
  base::Result<std::vector<record::Account>> ListAccounts(
      const base::Context& ctx) const;
  base::Status SetAccountDisabled(const base::Context& ctx, std::string_view id,
                                  bool disabled) const;
  base::Status SetAccountRole(const base::Context& ctx, std::string_view id,
                              std::string_view role) const;
  base::Status DeleteAccount(const base::Context& ctx,
                             std::string_view id) const;
  base::Result<CreateTokenReply> CreateToken(const base::Context& ctx,
                                             std::string_view name,
                                             std::string_view role,
                                             std::string_view project) const;
  base::Result<std::vector<record::TokenInfo>> ListTokens(
      const base::Context& ctx) const;
  base::Status RevokeToken(const base::Context& ctx, std::string_view id) const;

  // ---- Single sign-on, SAML and the enrolment profile ----

  base::Result<SSOInfo> GetSSO(const base::Context& ctx) const;
  // An empty client secret keeps the stored one.
  base::Status SetSSO(const base::Context& ctx,
                      const record::SSOConfig& config) const;
  base::Result<SAMLInfo> GetSAML(const base::Context& ctx) const;
  base::Status SetSAML(const base::Context& ctx,
                       const record::SAMLConfig& config) const;
  // The one reply that carries secrets: the frontier endpoints' API keys.
  base::Result<record::EnrollProfile> GetEnrollProfile(
      const base::Context& ctx) const;
  base::Status SetEnrollProfile(const base::Context& ctx,
                                const record::EnrollProfile& profile) const;

  // ---- Reports, audit, diagnostics and accounting ----
  // Times are Unix seconds; a time or limit of 0 is left out where the
  // query key is optional.

  base::Result<std::string> CreateReport(const base::Context& ctx,
                                         const record::Report& report) const;
  base::Result<std::vector<record::Report>> ListReports(
      const base::Context& ctx, std::string_view kind, std::string_view status,
      std::string_view project) const;
  base::Status SetReportStatus(const base::Context& ctx, std::string_view id,
                               std::string_view status) const;
  base::Result<std::vector<record::AuditEntry>> ListAudit(
      const base::Context& ctx, int64_t limit) const;
  base::Result<record::AuditVerification> AuditVerify(
      const base::Context& ctx) const;
  base::Result<std::vector<record::DiagEntry>> ListDiag(
      const base::Context& ctx, std::string_view level,
      std::string_view task_id, int64_t since, int64_t limit) const;
  base::Result<std::vector<record::WakeRecord>> ListWakes(
      const base::Context& ctx, std::string_view role, int64_t since,
      int64_t until, int64_t limit) const;
  // Always sends "since", also 0.
  base::Result<record::CostSummary> Cost(const base::Context& ctx,
                                         int64_t since) const;
  base::Result<std::vector<record::RunRow>> Runs(const base::Context& ctx,
                                                 std::string_view project,
                                                 std::string_view task_id,
                                                 int64_t since) const;
  // Always sends since, project and worker, in that order.
  base::Result<std::vector<record::WorkerStats>> Stats(
      const base::Context& ctx, std::string_view project, int64_t since,
      std::string_view worker) const;
  base::Status SetModelCapability(const base::Context& ctx,
                                  std::string_view model, double score) const;
  base::Result<std::vector<record::ModelCapability>> ListModelCapability(
      const base::Context& ctx) const;

  // ---- The coordinator itself ----

  // A coordinator without the version route fails with ErrNotFound.
  base::Result<VersionReply> CoordinatorVersion(const base::Context& ctx) const;
  // Sends no body, so the coordinator never forces an update from here.
  base::Result<UpdateCheckResult> UpdateCheck(const base::Context& ctx) const;
  // Where the coordinator wrote the snapshot, on its own machine.
  base::Result<std::string> Backup(const base::Context& ctx) const;

 private:
  friend Client NewClient(std::string base, std::string token,
                          ClientOptions opts);
  Client() = default;

  std::string URL(std::string_view path) const {
    return base_ + std::string(path);
  }
  // `method` on base + path with the Authorization header when a token is
  // set; fails as the URL parser does for a base that is no http(s) URL.
  base::Status NewRequest(std::string_view method, std::string_view path,
                          net::Request* req) const;
  // The options of every call bounded by the time-out: JSON calls and
  // downloads. An error body is read up to the detail's limit only.
  net::Options BoundedOptions() const;

  std::string base_;
  std::string token_;
  ClientOptions opts_;
  std::shared_ptr<const net::Client> hc_;
};

// A client of the coordinator at `base` (for example
// "http://localhost:7000") presenting `token`.
Client NewClient(std::string base, std::string token, ClientOptions opts = {});

}  // namespace kelvo::apiclient

#endif  // KELVO_APICLIENT_CLIENT_H_
