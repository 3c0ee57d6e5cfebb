// The runner's client of the coordinator's HTTP interface: one method per
// route the worker side uses.
//
// Every request goes to base + path exactly (no slash added or removed),
// carries "Authorization: Bearer <token>" when a token is configured, and
// has 60 s for the whole exchange (connecting, sending, the reply and its
// whole body, file transfers included) besides the caller's context. Each
// method accepts exactly its route's success status; anything else is a
// returned error that names the call by method and path (never by base URL
// or token) with the server's detail:
//
//   POST /tasks/abc/complete: 404: not found
//   POST /tasks/abc/complete: unexpected status 200
//
// Ids and values never change the route: worker, endpoint, task and file
// ids go into the path escaped as one segment ("a b/c" -> "a%20b%2Fc"), query
// values escaped as query components ("a b/c" -> "a+b%2Fc"). Redirects are
// followed only to the same scheme, host and port, so the token never goes
// to another host. Of an error reply at most httperr::kDetailLimit bytes
// are read. The client never retries and never logs.
//
//   runner::Client c = runner::NewClient(cfg.coordinator, cfg.token);
//   auto id = c.RegisterWorker(ctx, cfg.name, caps);
//   if (!id) return id.error();   // "register worker: POST /workers/register:
//   401: ..."
//
// Thread-safe: a Client is immutable after construction and copies share
// one HTTP client (and its connections), so the claim loop, the heartbeat
// and the handlers may call it at once.
#ifndef KELVO_RUNNER_CLIENT_H_
#define KELVO_RUNNER_CLIENT_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"
#include "record/diag.h"
#include "record/file.h"
#include "record/ledger.h"
#include "record/strlist.h"
#include "record/task.h"
#include "runner/config.h"

namespace kelvo::runner {

// The coordinator's command policy for a project as the runner reads it.
// The zero value (empty mode, no commands) is the empty policy.
struct RunnerCommandPolicy {
  std::string
      command_mode;  // "" permissive, "strict" gates the verification command
  std::vector<std::string> allowed_commands;  // leading program names
};

struct ClientOptions {
  // The whole exchange of one call, bodies included.
  base::Duration timeout = std::chrono::seconds(60);
  // Called on the calling thread after every call the coordinator answered
  // with a 2xx status; must be quick and safe to call from any thread.
  std::function<void()> answered;
};

class Client;

// The coordinator's answer to GET /runner/version.
struct RunnerBinaryInfo {
  std::string version;
  std::string sha256;
};

// A client of the coordinator at `base` (used as given, no trimming or
// check) with bearer `token` ("" sends no Authorization header).
Client NewClient(std::string base, std::string token, ClientOptions opts = {});

// The status the coordinator refused a call with, or 0 when `err` carries
// none (a failed exchange, an undecodable reply, an error from elsewhere).
// Carried by the errors of the worker, endpoint, task, ledger, diagnostic
// and file-record calls and of Next; not by GetRunnerPolicy, the file
// transfers or the runner binary's calls.
int ReplyStatusOf(const base::Error& err);

class Client {
 public:
  // POST /workers/register; the new or existing worker's id.
  // Capabilities absent (nil) are sent as null.
  base::Result<std::string> RegisterWorker(
      const base::Context& ctx, std::string_view name,
      const record::StrList& capabilities) const;
  // POST /endpoints with the endpoint's public facts only (never its API
  // key or local flag), available; the endpoint id.
  base::Result<std::string> RegisterEndpoint(const base::Context& ctx,
                                             const EndpointConfig& endpoint,
                                             std::string_view machine,
                                             int context_size) const;
  // POST /endpoints/{id}/available.
  base::Status SetEndpointAvailable(const base::Context& ctx,
                                    std::string_view endpoint_id,
                                    bool available) const;
  // PUT /workers/{id}/metadata; the map replaces the worker's metadata.
  base::Status SetWorkerMetadata(
      const base::Context& ctx, std::string_view worker_id,
      const std::map<std::string, std::string>& metadata) const;
  // POST /workers/{id}/heartbeat.
  base::Status Heartbeat(const base::Context& ctx, std::string_view worker_id,
                         std::string_view status, int max_tier) const;
  // GET /next: the claimed task, or nullopt when none is claimable (204).
  base::Result<std::optional<record::Task>> Next(
      const base::Context& ctx, std::string_view worker_id) const;
  // GET /tasks?status=claimed&worker={id}.
  base::Result<std::vector<record::Task>> ClaimedTasks(
      const base::Context& ctx, std::string_view worker_id) const;
  // POST /tasks/{id}/complete.
  base::Status Complete(const base::Context& ctx, std::string_view task_id,
                        std::string_view result_ref) const;
  // POST /tasks/{id}/fail.
  base::Status Fail(const base::Context& ctx, std::string_view task_id,
                    std::string_view reason) const;
  // GET /tasks/{id}/cancelled: whether the task's pipeline was cancelled.
  base::Result<bool> TaskCancelled(const base::Context& ctx,
                                   std::string_view task_id) const;
  // POST /ledger.
  base::Status AddLedger(const base::Context& ctx,
                         const record::LedgerEntry& entry) const;
  // POST /diag.
  base::Status AppendDiag(const base::Context& ctx,
                          const record::DiagEntry& entry) const;
  // GET /runner/policy?project=...; a coordinator without the route (404)
  // gives the empty policy. Callers must tell a failure from the empty
  // policy by the error, never by the policy.
  base::Result<RunnerCommandPolicy> GetRunnerPolicy(
      const base::Context& ctx, std::string_view project) const;
  // GET /files/{id}/meta.
  base::Result<record::File> GetFileMeta(const base::Context& ctx,
                                         std::string_view file_id) const;
  // GET /files/{id} into `local_path` (parents created 0755, the file 0666
  // before the umask), written as it arrives. Any status but 200 touches
  // nothing on disk; a transfer that breaks off leaves the partial file.
  base::Status DownloadFile(const base::Context& ctx, std::string_view file_id,
                            const std::string& local_path) const;
  // POST /files?kind=...&name=...&task=... with the file at `local_path`
  // streamed from disk (length not announced); the stored record.
  base::Result<record::File> UploadFile(const base::Context& ctx,
                                        std::string_view task_id,
                                        std::string_view name,
                                        std::string_view kind,
                                        const std::string& local_path) const;
  // As UploadFile, with `bytes` as the body.
  base::Result<record::File> UploadFileBytes(const base::Context& ctx,
                                             std::string_view task_id,
                                             std::string_view name,
                                             std::string_view kind,
                                             std::string_view bytes) const;
  // GET /tasks/{id}/files.
  base::Result<std::vector<record::File>> ListTaskFiles(
      const base::Context& ctx, std::string_view task_id) const;

  // GET /runner/version: the served runner binary's version and SHA-256.
  // Errors: "do runner version: %w", "decode runner version response: %w",
  // "runner version: %d: %s" (status, detail), "runner version: unexpected
  // status %d".
  base::Result<RunnerBinaryInfo> RunnerVersion(const base::Context& ctx) const;
  // GET /runner/binary into `path` (created or truncated, mode 0755),
  // without checking its digest. Errors: "do runner binary: %w", "create
  // runner binary file: %w", "download runner binary: %d: %s", "download
  // runner binary: unexpected status %d".
  base::Status DownloadRunnerBinary(const base::Context& ctx,
                                    const std::string& path) const;

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

 private:
  friend Client NewClient(std::string base, std::string token,
                          ClientOptions opts);
  Client(std::string base, std::string token, ClientOptions opts);

  // Sets "Authorization: Bearer <token>" unless the token is empty.
  void auth(net::Request* req) const;
  // Tells opts_.answered of a 2xx answer.
  void noteAnswer(int status) const;

  // The per-call HTTP options: the whole-exchange time-out, same-origin
  // redirects, and at most kDetailLimit bytes of a non-2xx body.
  net::Options CallOptions() const;

  // Sends `req`. A 2xx body is kept whole when `want_body` (else only its
  // first kDetailLimit bytes, for a detail); any other body is cut at
  // kDetailLimit bytes.
  base::Result<net::Response> Send(const base::Context& ctx,
                                   const net::Request& req,
                                   bool want_body) const;

  // The JSON request core. `path` carries its query; `body` is encoded
  // JSON or nullopt; `out` decodes an accepted reply's body (nullptr: the
  // body is not wanted).
  using Decoder = std::function<base::Status(std::string_view body)>;
  base::Status doJSON(const base::Context& ctx, std::string_view method,
                      const std::string& path,
                      const std::optional<std::string>& body,
                      const Decoder* out,
                      std::initializer_list<int> accepted) const;

  base::Result<record::File> Upload(const base::Context& ctx,
                                    std::string_view task_id,
                                    std::string_view name,
                                    std::string_view kind,
                                    net::Request req) const;

  std::string base_;
  std::string token_;
  ClientOptions opts_;
  std::shared_ptr<const net::Client> hc_;
};

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_CLIENT_H_
