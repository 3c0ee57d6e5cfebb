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
// Values a caller types are escaped: every path value as one path segment
// (so "a/../b" or "a?b" cannot reach another route or add a query), every
// query value as a query component. Redirects are followed only to the same
// scheme, host and port, so the token never leaves the coordinator.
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
#include "record/file.h"
#include "record/task.h"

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
  // that counts as success. Errors, in order of the steps that fail:
  //   marshal body: <cause>              (NaN or an infinity in the body)
  //   new request <method> <path>: <cause>   (a base URL that is no http(s)
  //   URL) do <method> <path>: <cause>        (transport, time-out,
  //   cancellation) decode <method> <path> response: <cause> <method> <path>:
  //   not found[: <detail>]     (404, carries ErrNotFound) <method> <path>:
  //   <status>: <detail>  |  <method> <path>: unexpected status <status>
  // The detail is the trimmed first 2,048 bytes of the reply body; no more
  // of an error body is read. Cost: one exchange.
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
