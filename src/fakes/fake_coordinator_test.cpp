/*
 * Drives the coordinator fake through the real runner client over HTTP, checking both the client's
 * replies and the state the fake records. The first test follows the worker protocol in order:
 * register, set metadata, heartbeat, register endpoints, claim tasks, finish or fail them, cancel,
 * log diagnostics and ledger entries, and read runner policy. The second covers file upload and
 * download, token refusals, one-shot scripted failures, and query checking through a bare HTTP
 * client.
 */
#include "fakes/fake_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "net/client.h"
#include "runner/client.h"

namespace kelvo::fakes {
namespace {

using ::testing::ElementsAre;

TEST(FakeCoordinatorTest, WorkerProtocol) {
  // The fake clock fixes "now", so the ledger timestamp checked near the end must equal this
  // value.
  base::FakeClock clock(base::FromUnix(1700000000));
  FakeCoordinator coord({.token = "tok", .clock = &clock});
  runner::Client client = runner::NewClient(coord.URL(), "tok");
  base::Context ctx;

  auto id = client.RegisterWorker(ctx, "box", {"can-review"});
  ASSERT_TRUE(id.has_value()) << id.error().text();
  // Registering the same name again returns the first id, and the later capability list replaces
  // the earlier one, as the worker checks below show.
  auto again = client.RegisterWorker(ctx, "box", {"can-review", "gpu-render"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  ASSERT_TRUE(
      client.SetWorkerMetadata(ctx, *id, {{"role", "worker"}}).has_value());
  // The heartbeat stores both the status text and the max tier (40) on the worker record.
  ASSERT_TRUE(client.Heartbeat(ctx, *id, "turn 1/30", 40).has_value());
  auto worker = coord.WorkerByName("box");
  ASSERT_TRUE(worker.has_value());
  EXPECT_EQ(worker->status, "turn 1/30");
  EXPECT_EQ(worker->max_tier, 40);
  EXPECT_EQ(worker->metadata.at("role"), "worker");
  EXPECT_THAT(worker->capabilities, ElementsAre("can-review", "gpu-render"));

  runner::EndpointConfig ep;
  ep.provider = "ollama";
  ep.base_url = "http://127.0.0.1:11434";
  ep.model = "qwen";
  auto ep_id = client.RegisterEndpoint(ctx, ep, "box", 8192);
  ep.tier = 30;
  // The same endpoint registered again with a new tier and a context of 16384 keeps its id, and
  // the stored context takes the later value.
  auto ep_again = client.RegisterEndpoint(ctx, ep, "box", 16384);
  ASSERT_TRUE(ep_id.has_value() && ep_again.has_value());
  EXPECT_EQ(*ep_id, *ep_again);
  ASSERT_TRUE(client.SetEndpointAvailable(ctx, *ep_id, false).has_value());
  // The two registrations leave exactly one endpoint record.
  ASSERT_EQ(coord.Endpoints().size(), 1u);
  EXPECT_EQ(coord.Endpoints()[0].context, 16384);
  EXPECT_FALSE(coord.Endpoints()[0].available);

  record::Task first, second;
  first.brief = "one";
  second.brief = "two";
  std::string t1 = coord.AddTask(first), t2 = coord.AddTask(second);
  // Next hands out tasks in the order AddTask queued them; once none are left it still succeeds,
  // with an empty optional rather than an error.
  auto n1 = client.Next(ctx, *id);
  auto n2 = client.Next(ctx, *id);
  auto n3 = client.Next(ctx, *id);
  ASSERT_TRUE(n1.has_value() && n2.has_value() && n3.has_value());
  EXPECT_EQ((*n1)->id, t1);
  EXPECT_EQ((*n2)->brief, "two");
  EXPECT_FALSE(n3->has_value());
  auto claimed = client.ClaimedTasks(ctx, *id);
  ASSERT_TRUE(claimed.has_value());
  // Both tasks handed out by Next count as claimed by this worker.
  EXPECT_EQ(claimed->size(), 2u);

  ASSERT_TRUE(client.Complete(ctx, t1, "branch=kelvo/x").has_value());
  // A completed task is terminal, so failing it is refused with 500; the error text follows the
  // pattern "METHOD path: status: body".
  auto refused = client.Fail(ctx, t1, "late");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "POST /tasks/" + t1 + "/fail: 500: fail task \"" + t1 +
                "\": task is already in a terminal state");
  ASSERT_TRUE(client.Fail(ctx, t2, "boom").has_value());
  // The failure reason is stored as the task's result_ref.
  EXPECT_EQ(coord.GetTask(t2)->result_ref, "boom");
  EXPECT_TRUE(coord.WaitForTask(t1, "done"));

  // Cancellation is set on the fake's side and read through the client; a task never cancelled
  // reads false.
  coord.SetCancelled(t2, true);
  EXPECT_EQ(client.TaskCancelled(ctx, t2), true);
  EXPECT_EQ(client.TaskCancelled(ctx, t1), false);

  record::DiagEntry d;
  d.event = "execute_fail";
  // The fake trims the detail and folds inner whitespace runs to one space, so "  a\n\tb  " is
  // stored as "a b", with level defaulting to "info".
  d.detail = "  a\n\tb  ";
  ASSERT_TRUE(client.AppendDiag(ctx, d).has_value());
  ASSERT_TRUE(client.AddLedger(ctx, record::LedgerEntry{}).has_value());
  EXPECT_EQ(coord.Diag().at(0).detail, "a b");
  EXPECT_EQ(coord.Diag().at(0).level, "info");
  // An empty ledger entry is stamped with the fake clock's time.
  EXPECT_EQ(coord.Ledger().at(0).ts, 1700000000);

  // Policy is keyed by the name argument; a name with no policy yields an empty command_mode
  // rather than an error.
  coord.SetRunnerPolicy("", "strict", {"make"});
  auto policy = client.GetRunnerPolicy(ctx, "");
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->command_mode, "strict");
  EXPECT_EQ(client.GetRunnerPolicy(ctx, "other")->command_mode, "");
}

TEST(FakeCoordinatorTest, FilesAuthAndScriptedFailures) {
  // No clock is given here; nothing in this test depends on timestamps.
  FakeCoordinator coord({.token = "tok"});
  runner::Client client = runner::NewClient(coord.URL(), "tok");
  base::Context ctx;

  // Three bytes uploaded, so the stored size is 3, and the content is kept inline.
  auto up = client.UploadFileBytes(ctx, "t1", "out.png", "output", "PNG");
  ASSERT_TRUE(up.has_value()) << up.error().text();
  EXPECT_EQ(up->size, 3);
  EXPECT_EQ(up->mode, "inline");
  auto meta = client.GetFileMeta(ctx, up->id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "out.png");
  // The same temp path is reused below for the refused download.
  std::string path = ::testing::TempDir() + "fake-coordinator-download.bin";
  ASSERT_TRUE(client.DownloadFile(ctx, up->id, path).has_value());
  EXPECT_EQ(base::ReadFile(path).value_or(""), "PNG");
  std::filesystem::remove(path);
  // The file listing is scoped by task id.
  EXPECT_EQ(client.ListTaskFiles(ctx, "t1")->size(), 1u);
  EXPECT_EQ(client.ListTaskFiles(ctx, "t2")->size(), 0u);

  record::File by_reference;
  by_reference.name = "scene.blend";
  by_reference.mode = record::kFileModeDirect;
  by_reference.src = "h:/s.blend";
  // A direct-mode file only refers to its source, so the coordinator has no bytes to serve and the
  // download is refused with 409.
  std::string direct = coord.AddFile(by_reference);
  auto refused = client.DownloadFile(ctx, direct, path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "download file " + direct + ": status 409");

  // A wrong token gets 401 before the worker name is looked at; the client prefixes its own
  // "register worker:" to the method and path.
  auto wrong =
      runner::NewClient(coord.URL(), "nope").RegisterWorker(ctx, "box", {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "register worker: POST /workers/register: 401: unauthorized: "
            "invalid token");
  // With no token at all, the 401 text differs, and it comes before the unknown-worker 404 seen
  // below.
  auto none = runner::NewClient(coord.URL(), "").Next(ctx, "w");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "next: 401: unauthorized: bearer token required");
  auto unknown = client.Next(ctx, "w");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "next: 404: unknown worker");

  // FailNext affects only the next Complete: the first call gets the scripted 503, and the second
  // reaches the normal handler, which answers 404 for the unknown task t9.
  coord.FailNext(FakeCoordinator::kComplete, {.status = 503, .body = "busy"});
  EXPECT_EQ(client.Complete(ctx, "t9", "r").error().text(),
            "POST /tasks/t9/complete: 503: busy");
  EXPECT_EQ(client.Complete(ctx, "t9", "r").error().text(),
            "POST /tasks/t9/complete: 404: not found");

  // A bare HTTP client is used so the fake's own query checking is tested without the runner
  // client's request building.
  net::Client http;
  net::Request list("GET", coord.URL() + "/tasks?status=claimed&owner=x");
  list.headers = {{"Authorization", "Bearer tok"}};
  auto bad = http.Do(ctx, list);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body,
            "unknown query parameter \"owner\" — accepted: project, status, "
            "worker\n");
  // The refused request is still recorded, with its full target including the query.
  EXPECT_EQ(coord.Requests().back().target, "/tasks?status=claimed&owner=x");
}

}  // namespace
}  // namespace kelvo::fakes
