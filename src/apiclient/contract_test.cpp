// The client against the built coordinator with authentication on: one
// call per route family the coordinator serves, so a key or status that
// drifts on either side fails here, where hand-written fakes cannot tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apiclient/client.h"
#include "base/crypto.h"
#include "base/format.h"
#include "fakes/cli_harness.h"

namespace kelvo::apiclient {
namespace {

using base::Context;
using fakes::TestCoordinator;

// One coordinator is started for the whole suite and shared by every test, so records accumulate
// across tests. Exact counts below, such as one queued task or one fact under "default", hold only
// because no other test here creates those records. If the start fails, start_error_ keeps the
// reason and every test's SetUp fails with it.
class ContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto coord = TestCoordinator::Start();
    if (!coord) {
      start_error_ = coord.error().text();
      return;
    }
    // The started coordinator moves into the static pointer, which SetUp checks before each test.
    coord_ = std::move(*coord);
  }
  // Destroying the coordinator ends it once, after the last test of the suite.
  static void TearDownTestSuite() { coord_.reset(); }

  void SetUp() override {
    // A failed ASSERT in SetUp stops the test before its body runs, and shows why the coordinator
    // did not start.
    ASSERT_NE(coord_, nullptr) << start_error_;
    admin_ = std::make_unique<Client>(
        NewClient(coord_->URL(), coord_->AdminToken()));
  }
  void TearDown() override {
    // The coordinator's log is printed only for failing tests, to show the server side of the
    // failure.
    if (HasFailure() && coord_)
      std::cerr << "coordinator log:\n" << coord_->Log();
  }

  // A client presenting a new token of `role`.
  Client As(const std::string& name, const std::string& role) {
    // The admin client mints the token. If that fails, the EXPECT records the failure and the
    // client gets an empty secret, so later calls fail with 401 instead of crashing.
    auto secret = admin_->CreateToken(Context(), name, role, "");
    EXPECT_TRUE(secret) << secret.error().text();
    return NewClient(coord_->URL(), secret ? secret->secret : "");
  }

  // Static, so it lives across every test of the suite. The admin client is made per test.
  static std::unique_ptr<TestCoordinator> coord_;
  static std::string start_error_;
  std::unique_ptr<Client> admin_;
};

std::unique_ptr<TestCoordinator> ContractTest::coord_;
std::string ContractTest::start_error_;

TEST_F(ContractTest, TaskLifeCycleThroughAClaimByName) {
  Context ctx;
  Client runner = As("contract-runner", "runner");

  record::Task task;
  task.brief = "contract: write the docs";
  task.type = "execute";
  task.priority = 2;
  // Stored under "default"; projects of their own wait for the project routes.
  auto id = runner.CreateTask(ctx, task);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_FALSE(id->empty());

  // Arguments are status then project, and an empty project places no project filter.
  auto queued = runner.ListTasks(ctx, "queued", "");
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].id, *id);
  EXPECT_EQ((*queued)[0].brief, task.brief);
  EXPECT_EQ((*queued)[0].project, "default");
  auto none = runner.ListTasks(ctx, "done", "");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // An empty answer decodes as an empty list, not a nil one, so callers can tell "none" from
  // "absent".
  EXPECT_FALSE(none->nil());
  // An unknown project is a 404 that wraps ErrNotFound. The path in the text puts project before
  // status in the query.
  auto unknown = runner.ListTasks(ctx, "done", "no-such-project");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound)) << unknown.error().text();
  EXPECT_TRUE(unknown.error().text().starts_with(
      "list tasks: GET /tasks?project=no-such-project&status=done: not "
      "found: "))
      << unknown.error().text();

  // Arguments are seat name, capabilities, metadata and pipelines. The result is the new worker
  // id.
  auto worker = runner.RegisterWorkerScoped(
      ctx, "contract-seat", {"can-execute"}, record::JSONMap{{"role", "dev"}},
      record::StrList());
  ASSERT_TRUE(worker) << worker.error().text();
  // The seat name matches, so the beat is accepted. The tier sent here, 3, later shows as max_tier
  // in the worker list.
  auto beat = runner.Heartbeat(ctx, *worker, "idle", 3, "contract-seat");
  ASSERT_TRUE(beat) << beat.error().text();
  auto impostor =
      runner.Heartbeat(ctx, *worker, "idle", std::nullopt, "someone-else");
  ASSERT_FALSE(impostor);
  // A name mismatch is a 409. Heartbeat adds no prefix of its own, so the text starts with the
  // method and route.
  EXPECT_TRUE(impostor.error().text().starts_with("POST /workers/" + *worker +
                                                  "/heartbeat: 409: "))
      << impostor.error().text();
  auto workers = runner.ListWorkers(ctx);
  ASSERT_TRUE(workers) << workers.error().text();
  // Other tests register seats on the same coordinator, so the worker is found by id rather than
  // by position.
  auto w = std::find_if(workers->begin(), workers->end(),
                        [&](const auto& x) { return x.id == *worker; });
  ASSERT_NE(w, workers->end());
  EXPECT_EQ(w->name, "contract-seat");
  EXPECT_EQ(w->max_tier, 3);

  // The claim names the seat, but the task afterwards records the worker id as assigned_worker.
  auto claimed = runner.ClaimTask(ctx, *id, "contract-seat");
  ASSERT_TRUE(claimed) << claimed.error().text();
  auto got = runner.GetTask(ctx, *id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "claimed");
  EXPECT_EQ(got->assigned_worker, *worker);

  auto done =
      runner.CompleteTask(ctx, *id, "branch=docs committed=true passed=true");
  ASSERT_TRUE(done) << done.error().text();
  got = runner.GetTask(ctx, *id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "done");
  // The completion text is stored verbatim as result_ref.
  EXPECT_EQ(got->result_ref, "branch=docs committed=true passed=true");

  // A lone task belongs to no pipeline: not found, through the prefix.
  auto pipeline = runner.PipelineByTaskID(ctx, *id);
  ASSERT_FALSE(pipeline);
  EXPECT_TRUE(base::Is(pipeline.error(), ErrNotFound))
      << pipeline.error().text();
  EXPECT_TRUE(pipeline.error().text().starts_with("pipeline by task " + *id +
                                                  ": GET /pipelines/by-task/" +
                                                  *id + ": not found"))
      << pipeline.error().text();

  // A missing task reads as a short "task ID not found" text without method or route, unlike other
  // not-found errors.
  auto missing = runner.GetTask(ctx, "0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task 0000000000000000 not found");
}

TEST_F(ContractTest, TokensAndRoles) {
  Context ctx;
  auto made = admin_->CreateToken(ctx, "contract-user", "user", "");
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_FALSE(made->secret.empty());
  auto list = admin_->ListTokens(ctx);
  ASSERT_TRUE(list) << list.error().text();
  // Tokens from other tests share the list, so this one is found by id.
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const auto& t) { return t.id == made->id; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->name, "contract-user");
  EXPECT_EQ(it->role, "user");
  EXPECT_FALSE(it->revoked);

  Client user = NewClient(coord_->URL(), made->secret);
  auto refused = user.ListTokens(ctx);
  ASSERT_FALSE(refused);
  // ListTokens adds no prefix of its own while ListAudit adds "list audit:". Both show the
  // coordinator's 403 body verbatim.
  EXPECT_EQ(refused.error().text(),
            "GET /tokens: 403: forbidden: requires role admin");
  auto refused_audit = user.ListAudit(ctx, 1);
  ASSERT_FALSE(refused_audit);
  EXPECT_EQ(
      refused_audit.error().text(),
      "list audit: GET /audit?limit=1: 403: forbidden: requires role admin");

  // After revocation the same secret gets 401, not 403.
  auto revoked = admin_->RevokeToken(ctx, made->id);
  ASSERT_TRUE(revoked) << revoked.error().text();
  auto after = user.ListTasks(ctx, "", "");
  ASSERT_FALSE(after);
  // With both filters empty, the route is a bare "/tasks" with no query string.
  EXPECT_TRUE(after.error().text().starts_with("list tasks: GET /tasks: 401: "))
      << after.error().text();

  Client anonymous = NewClient(coord_->URL(), "");
  // With no token, no Authorization header is sent, and the coordinator answers 401.
  auto no_token = anonymous.ListWorkers(ctx);
  ASSERT_FALSE(no_token);
  EXPECT_TRUE(
      no_token.error().text().starts_with("list workers: GET /workers: 401: "))
      << no_token.error().text();
}

TEST_F(ContractTest, FleetSettingsAndRecords) {
  Context ctx;
  Client runner = As("contract-fleet", "runner");

  record::Endpoint ep;
  ep.provider = "ollama";
  ep.address = "http://127.0.0.1:1";
  ep.model = "contract-model";
  ep.capability_tier = 20;
  ep.context = 8192;
  ep.machine = "contract-host";
  ep.available = true;
  // A runner may add an endpoint, and the call returns the id the coordinator assigned.
  auto ep_id = runner.AddEndpoint(ctx, ep);
  ASSERT_TRUE(ep_id) << ep_id.error().text();
  auto eps = runner.ListEndpoints(ctx);
  ASSERT_TRUE(eps) << eps.error().text();
  auto found = std::find_if(eps->begin(), eps->end(),
                            [&](const auto& e) { return e.id == *ep_id; });
  ASSERT_NE(found, eps->end());
  EXPECT_EQ(found->model, "contract-model");
  EXPECT_EQ(found->context, 8192);
  auto del = runner.DeleteEndpoint(ctx, *ep_id);
  ASSERT_FALSE(del);  // deleting is the administrator's
  EXPECT_EQ(del.error().text(), "DELETE /endpoints/" + *ep_id +
                                    ": 403: forbidden: requires role admin");
  // The same delete succeeds for the admin, which also clears the endpoint from later tests.
  del = admin_->DeleteEndpoint(ctx, *ep_id);
  ASSERT_TRUE(del) << del.error().text();

  // The mode is trimmed, and the call returns the value stored: " auto " reads back as "auto".
  auto mode = admin_->SetFrontier(ctx, " auto ");
  ASSERT_TRUE(mode) << mode.error().text();
  EXPECT_EQ(*mode, "auto");
  auto read = admin_->GetFrontier(ctx);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "auto");
  // An unknown mode is a 400 under the "set frontier:" prefix.
  auto bad = admin_->SetFrontier(ctx, "sometimes");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().text().starts_with("set frontier: POST /frontier: 400: "))
      << bad.error().text();

  // A read-modify-write: the whole profile is sent back with one field changed, and the change
  // survives a fresh read.
  auto profile = admin_->GetEnrollProfile(ctx);
  ASSERT_TRUE(profile) << profile.error().text();
  profile->poll_interval_sec = 7;
  auto put = admin_->SetEnrollProfile(ctx, *profile);
  ASSERT_TRUE(put) << put.error().text();
  profile = admin_->GetEnrollProfile(ctx);
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->poll_interval_sec, 7);

  auto audit = admin_->ListAudit(ctx, 3);
  ASSERT_TRUE(audit) << audit.error().text();
  EXPECT_FALSE(audit->empty());
  // The count argument caps the list, so at most 3 entries come back.
  EXPECT_LE(audit->size(), 3u);
  auto verified = admin_->AuditVerify(ctx);
  ASSERT_TRUE(verified) << verified.error().text();
  // ok reports that the coordinator's check of the audit records passed.
  EXPECT_TRUE(verified->ok);

  auto cost = admin_->Cost(ctx, 0);
  ASSERT_TRUE(cost) << cost.error().text();

  // A backup must come back non-empty.
  auto backup = admin_->Backup(ctx);
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_FALSE(backup->empty());
}

TEST_F(ContractTest, FilesUploadedAndDownloadedByteForByte) {
  Context ctx;
  Client runner = As("contract-files", "runner");
  std::string content;
  // Builds 200,000 bytes, each value wrapping modulo 256. i = 0 gives a zero byte, and i = 37
  // gives 259 and so 3. Any text-mode, NUL or encoding mishandling would break the byte-for-byte
  // comparison below.
  for (int i = 0; i < 200000; ++i)
    content.push_back(static_cast<char>(i * 7 + i / 251));
  // The upload reads from a local path, here inside the coordinator's data directory.
  const std::string local = coord_->DataDir() + "/contract-upload.bin";
  {
    std::ofstream out(local, std::ios::binary);
    out << content;
  }
  // Arguments are task, file name, kind, local path and a final "gen" argument. The reply
  // describes the stored file.
  auto put = runner.UploadInlineFile(ctx, "contract-task", "result.bin",
                                     "output", local, "gen");
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->id.size(), 16u);
  // The digest is compared with the local content's SHA-256 in hex, so any corruption on the way
  // up fails here.
  EXPECT_EQ(put->sha256, base::Sha256Hex(content));
  EXPECT_EQ(put->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(put->mode, "inline");
  EXPECT_EQ(put->kind, "output");
  EXPECT_NE(put->created, 0);

  std::string got;
  // Each chunk goes to the callback as it arrives; returning Ok lets the download go on. The
  // result is the stored file name.
  auto name = runner.DownloadFile(ctx, put->id, [&](std::string_view chunk) {
    got.append(chunk);
    return base::Ok();
  });
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "result.bin");
  EXPECT_EQ(got, content);

  auto meta = runner.GetFileMeta(ctx, put->id);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->sha256, put->sha256);
  // The metadata read back matches the upload reply, including its creation time.
  EXPECT_EQ(meta->created, put->created);
  auto files = runner.ListTaskFiles(ctx, "contract-task");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].id, put->id);

  auto missing = runner.GetFileMeta(ctx, "0000000000000000");
  ASSERT_FALSE(missing);
  auto gone = runner.DownloadFile(ctx, "0000000000000000",
                                  [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(gone);
  // A missing download fails with its own "download file: status 404" text rather than the
  // method-and-route form.
  EXPECT_EQ(gone.error().text(), "download file: status 404");
}

TEST_F(ContractTest, MessagesClaimsFactsAndJobs) {
  Context ctx;
  Client runner = As("contract-seats", "runner");
  // The seat name "contract-host:writer" carries "writer" after the colon, and the message below
  // is sent to just "writer".
  auto seat = runner.RegisterWorkerScoped(ctx, "contract-host:writer", {},
                                          record::JSONMap{{"role", "writer"}},
                                          record::StrList());
  ASSERT_TRUE(seat) << seat.error().text();

  record::Message msg;
  msg.sender = "contract-lead";
  msg.recipient = "writer";
  msg.body = "please review";
  auto id = runner.SendMessage(ctx, msg);
  ASSERT_TRUE(id) << id.error().text();
  auto inbox = runner.Inbox(ctx, "", "contract-host:writer", true);
  ASSERT_TRUE(inbox) << inbox.error().text();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].body, "please review");
  // The inbox shows the recipient as the full seat name, though the message was sent to "writer".
  EXPECT_EQ((*inbox)[0].recipient, "contract-host:writer");
  auto opened = runner.OpenMessage(ctx, *id, "contract-host:writer");
  ASSERT_TRUE(opened) << opened.error().text();
  // Opening a message leaves read_at at 0, so it does not count as a read.
  EXPECT_EQ(opened->read_at, 0);
  ASSERT_TRUE(runner.UnreadMessage(ctx, *id, "contract-host:writer"));
  ASSERT_TRUE(runner.MarkReadMessage(ctx, *id, "contract-host:writer"));
  ASSERT_TRUE(runner.AckMessage(ctx, *id, "contract-host:writer"));
  auto status = runner.MessageStatus(ctx, *id, "contract-lead");
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->deliveries.size(), 1u);
  // The one delivery's acked_at equals the message's ts.
  EXPECT_EQ(status->deliveries[0].acked_at, status->message.ts);
  auto foreign = runner.MessageStatus(ctx, *id, "someone-else");
  ASSERT_FALSE(foreign);
  // Only a party to the message may see its status; others get a 403.
  EXPECT_NE(foreign.error().text().find("403"), std::string::npos)
      << foreign.error().text();
  auto refused = runner.SendMessage(
      ctx, record::Message{.sender = "a", .recipient = "a:b:c"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("malformed address"), std::string::npos)
      << refused.error().text();

  record::Claim claim;
  claim.worker = "contract-host:writer";
  claim.paths = record::StrList{"docs/a.md"};
  claim.project = "contract";
  auto claim_id = runner.CreateClaim(ctx, claim);
  ASSERT_TRUE(claim_id) << claim_id.error().text();
  auto claims = runner.ListClaims(ctx, "contract");
  ASSERT_TRUE(claims) << claims.error().text();
  ASSERT_EQ(claims->size(), 1u);
  EXPECT_EQ((*claims)[0].paths, claim.paths);
  // Only the claiming worker may release a claim. The wrong name fails, and the claim stays until
  // its owner releases it.
  EXPECT_FALSE(runner.ReleaseClaim(ctx, *claim_id, "other"));
  ASSERT_TRUE(runner.ReleaseClaim(ctx, *claim_id, "contract-host:writer"));
  claims = runner.ListClaims(ctx, "contract");
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_TRUE(claims->empty());

  // An empty project stores the fact under "default", where the listing below finds it.
  ASSERT_TRUE(runner.SetFact(ctx, "", "contract-key", "v1"));
  auto fact = runner.GetFact(ctx, "", "contract-key");
  ASSERT_TRUE(fact) << fact.error().text();
  EXPECT_EQ(*fact, "v1");
  auto facts = runner.ListFacts(ctx, "default");
  ASSERT_TRUE(facts) << facts.error().text();
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ((*facts)[0].key, "contract-key");
  // An unknown key is an error, not an empty value.
  EXPECT_FALSE(runner.GetFact(ctx, "", "no-such-key"));

  record::Job job;
  job.name = "contract-job";
  job.host = "contract-host";
  job.schedule = "@hourly";
  ASSERT_TRUE(runner.SetJob(ctx, job));
  auto jobs = runner.ListJobs(ctx, "contract-host", "");
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  // The job was sent with no project and lists under "default".
  EXPECT_EQ((*jobs)[0].project, "default");
  EXPECT_EQ((*jobs)[0].schedule, "@hourly");
  ASSERT_TRUE(runner.DeleteJob(ctx, "contract-job"));
  // Deleting a job that is already gone is an error.
  EXPECT_FALSE(runner.DeleteJob(ctx, "contract-job"));
}

TEST_F(ContractTest, ProjectsProtocolBudgetsAndPolicies) {
  Context ctx;
  ASSERT_TRUE(admin_->CreateProject(ctx, "contract-proj"));
  ProjectConfig config;
  config.base_ref = "main";
  // Only base_ref is set, and the unset repo_url reads back as empty text.
  ASSERT_TRUE(admin_->SetProjectConfig(ctx, "contract-proj", config));
  auto got = admin_->GetProjectConfig(ctx, "contract-proj");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->base_ref, "main");
  EXPECT_EQ(got->repo_url, "");
  ASSERT_TRUE(admin_->SetProtocol(ctx, "contract-proj", "be brief"));
  auto protocol = admin_->GetProtocol(ctx, "contract-proj");
  ASSERT_TRUE(protocol) << protocol.error().text();
  EXPECT_EQ(*protocol, "be brief");
  auto projects = admin_->ListProjects(ctx);
  ASSERT_TRUE(projects) << projects.error().text();
  EXPECT_TRUE(std::any_of(
      projects->begin(), projects->end(),
      [](const record::Project& p) { return p.name == "contract-proj"; }));

  // The alert argument here is 0, yet the budget reads back with alert_pct 80.
  ASSERT_TRUE(admin_->SetBudget(ctx, "contract-proj", 50, 0, true));
  auto budget = admin_->GetBudget(ctx, "contract-proj");
  ASSERT_TRUE(budget) << budget.error().text();
  EXPECT_TRUE(budget->configured);
  EXPECT_EQ(budget->monthly_limit, 50);
  EXPECT_EQ(budget->alert_pct, 80);
  EXPECT_TRUE(budget->hard_stop);
  EXPECT_EQ(budget->pct_used, 0);
  ASSERT_TRUE(
      admin_->SetPolicy(ctx, "contract-proj", true, "", record::StrList()));
  auto policy = admin_->GetPolicy(ctx, "contract-proj");
  ASSERT_TRUE(policy) << policy.error().text();
  EXPECT_TRUE(policy->configured);
  EXPECT_TRUE(policy->local_only);
  ASSERT_TRUE(admin_->SetLandPolicy(ctx, "contract-proj", 2,
                                    record::StrList{"alice", "ops"}));
  auto land = admin_->GetLandPolicy(ctx, "contract-proj");
  ASSERT_TRUE(land) << land.error().text();
  EXPECT_EQ(land->min_approvers, 2);
  EXPECT_EQ(land->allowed_landers, (std::vector<std::string>{"alice", "ops"}));

  // The project is retired before it is deleted. After deletion its budget still reads, only as
  // not configured.
  ASSERT_TRUE(admin_->RetireProject(ctx, "contract-proj"));
  ASSERT_TRUE(admin_->DeleteProject(ctx, "contract-proj"));
  budget = admin_->GetBudget(ctx, "contract-proj");
  ASSERT_TRUE(budget) << budget.error().text();
  EXPECT_FALSE(budget->configured);
}

}  // namespace
}  // namespace kelvo::apiclient
