// A stand-in coordinator for tests of the worker side, on 127.0.0.1.
//
// It serves the worker protocol with the coordinator's statuses and texts:
//   POST /workers/register        by name: the same name keeps its id
//   PUT  /workers/{id}/metadata   POST /workers/{id}/heartbeat
//   POST /endpoints               by provider, address, model and machine
//   POST /endpoints/{id}/available
//   GET  /next?worker=            from the queue the test fills (AddTask)
//   GET  /tasks?status=&worker=&project=
//   POST /tasks/{id}/complete     POST /tasks/{id}/fail (refused once done)
//   GET  /tasks/{id}/cancelled    a per-task flag (SetCancelled)
//   POST /ledger                  POST /diag
//   GET  /runner/policy?project=  (SetRunnerPolicy)
//   POST /files  GET /files/{id}  GET /files/{id}/meta  GET /tasks/{id}/files
// Errors are plain text as the coordinator writes them ("not found",
// "unknown worker", "fail task \"<id>\": task is already in a terminal
// state", ...). With a token set, every route wants "Bearer <token>" and
// answers 401 "unauthorized: bearer token required" or "unauthorized:
// invalid token" otherwise. Tasks are handed out first queued, first
// served; no eligibility rule applies.
//
//   fakes::FakeCoordinator coord({.token = "t"});
//   std::string id = coord.AddTask(task);
//   ... run the runner against coord.URL() ...
//   ASSERT_TRUE(coord.WaitForTask(id, "done"));
//
// Every request is recorded (Requests()); the next replies of a route can
// be scripted (FailNext with one of the k* route names).
//
// Thread-safe.
#ifndef KELVO_FAKES_FAKE_COORDINATOR_H_
#define KELVO_FAKES_FAKE_COORDINATOR_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "net/testkit.h"
#include "record/diag.h"
#include "record/file.h"
#include "record/ledger.h"
#include "record/task.h"
#include "record/worker.h"
#include "testsupport/wait.h"

namespace kelvo::fakes {

struct FakeCoordinatorOptions {
  std::string token{};  // "" accepts every request
  const base::Clock* clock =
      nullptr;  // stamps times; the system clock when null
};

// One heartbeat as received.
struct HeartbeatRecord {
  std::string worker_id;
  std::string status;
  std::optional<int> max_tier;
};

class FakeCoordinator {
 public:
  // Route names for FailNext.
  static constexpr char kRegister[] = "POST /workers/register";
  static constexpr char kMetadata[] = "PUT /workers/{id}/metadata";
  static constexpr char kHeartbeat[] = "POST /workers/{id}/heartbeat";
  static constexpr char kEndpoints[] = "POST /endpoints";
  static constexpr char kAvailable[] = "POST /endpoints/{id}/available";
  static constexpr char kNext[] = "GET /next";
  static constexpr char kTasks[] = "GET /tasks";
  static constexpr char kComplete[] = "POST /tasks/{id}/complete";
  static constexpr char kFail[] = "POST /tasks/{id}/fail";
  static constexpr char kCancelled[] = "GET /tasks/{id}/cancelled";
  static constexpr char kLedger[] = "POST /ledger";
  static constexpr char kDiag[] = "POST /diag";
  static constexpr char kPolicy[] = "GET /runner/policy";
  static constexpr char kUpload[] = "POST /files";
  static constexpr char kDownload[] = "GET /files/{id}";
  static constexpr char kFileMeta[] = "GET /files/{id}/meta";
  static constexpr char kTaskFiles[] = "GET /tasks/{id}/files";

  explicit FakeCoordinator(FakeCoordinatorOptions opts = {});
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // Adds a task. An empty id gets a fresh 16-hex one, an empty status
  // "queued", an empty project "default", a zero creation time now. Queued
  // tasks are claimed by GET /next in the order they were added. Returns
  // the id.
  std::string AddTask(record::Task task);
  std::optional<record::Task> GetTask(std::string_view id) const;
  std::vector<record::Task> Tasks() const;
  // Blocks until task `id` has `status`; false when `timeout` passed first.
  bool WaitForTask(
      std::string_view id, std::string_view status,
      base::Duration timeout = testsupport::kArrivalDeadline) const;
  // The flag GET /tasks/{id}/cancelled reports for the task.
  void SetCancelled(std::string_view task_id, bool cancelled);

  std::vector<record::Worker> Workers() const;
  std::optional<record::Worker> WorkerByName(std::string_view name) const;
  std::vector<HeartbeatRecord> Heartbeats() const;
  std::vector<record::Endpoint> Endpoints() const;
  std::vector<record::LedgerEntry> Ledger() const;
  std::vector<record::DiagEntry> Diag() const;

  // The command policy of a project ("" reads as "default").
  void SetRunnerPolicy(std::string project, std::string command_mode,
                       std::vector<std::string> allowed_commands);

  // Stores a file. An empty id gets a fresh one; an empty mode "inline",
  // whose bytes GET /files/{id} serves (a "direct" file answers 409); the
  // size and digest of an inline file are computed. Returns the id.
  std::string AddFile(record::File file, std::string bytes = "");
  std::vector<record::File> Files() const;
  std::optional<std::string> FileBytes(std::string_view id) const;

  // The next `times` requests to `route` (one of the k* names) get `reply`
  // instead of an answer; a negative count means every request from now on.
  void FailNext(std::string_view route, net::testkit::Reply reply,
                int times = 1);

  std::vector<net::testkit::RecordedRequest> Requests() const;
  bool WaitForRequests(
      size_t n, base::Duration timeout = testsupport::kArrivalDeadline) const;
  void ClearRequests();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::testkit::FakeServer> server_;
};

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_FAKE_COORDINATOR_H_
