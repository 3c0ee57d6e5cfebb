// The execute route with the executor stubbed: what is sent to the
// coordinator, in which order, for each way a task ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "fakes/fake_coordinator.h"
#include "runner/exreview.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCount;
using ::testing::StartsWith;
using FC = fakes::FakeCoordinator;

// Puts `fn` in place of the executor for one test.
class ScopedExecuteFn {
 public:
  // Keeps the current global executeTaskFn before installing `fn`, so the destructor can put it
  // back. The header allows replacing it only while no handler runs; this holds because
  // ExecuteBench::RunOnce scopes the stub to a single drain of the queue.
  explicit ScopedExecuteFn(ExecuteTaskFunc fn) : saved_(executeTaskFn) {
    executeTaskFn = std::move(fn);
  }
  // Restoring in the destructor means an ASSERT that leaves a test early still hands the next test
  // the executor that was in place before.
  ~ScopedExecuteFn() { executeTaskFn = saved_; }

 private:
  ExecuteTaskFunc saved_;
};

// Bench for the execute route. `calls` counts how often the handler reached the executor, and
// `seen_opts` and `seen_policy` keep the arguments of the last call. A test changes `run` before
// RunOnce to choose how the stubbed agent run ends.
struct ExecuteBench : testing::TaskBench {
  // Stays 0 when the handler fails the task before the executor: an invalid continue branch, a
  // policy lookup error, or no endpoint.
  int calls = 0;
  executor::TaskOptions seen_opts;
  executor::RunPolicy seen_policy;
  // What the stub does; by default a committed, pushed, passed run.
  std::function<base::Status(const base::Context&, const executor::TaskOptions&,
                             executor::TaskResult*)>
      run;

  // These settings come back in the executor's options: build_test as verify_command "make test",
  // max_iters 12 and max_tokens 5000. CompletesThenBooks checks each one.
  ExecuteBench() {
    cfg.executor = ExecutorConfig{.repo_dir = "/repo/x",
                                  .build_test = "make test",
                                  .max_iters = 12,
                                  .max_tokens = 5000};
    // The default stub echoes the branch the runner chose. The result reference's branch= field
    // therefore equals the computed task branch. Tokens 100 in and 20 out are what the diag entry
    // and the ledger must show.
    run = [](const base::Context&, const executor::TaskOptions& o,
             executor::TaskResult* res) -> base::Status {
      res->branch = o.branch;
      // passed stays true in the result reference only because pushed is also true; an unpushed
      // result reads passed=false (see the text tests).
      res->committed = res->pushed = res->passed = res->verify_passed = true;
      res->diffstat = " a.txt | 1 +";
      res->run.tokens_in = 100;
      res->run.tokens_out = 20;
      return base::Ok();
    };
  }

  // Runs the runner until its queue is empty, with the stub in place.
  std::unique_ptr<Runner> RunOnce() {
    // Wraps `run` so each call is counted and recorded first. The ToolCaller is ignored, and ctx,
    // options and result go through unchanged, so replacing `run` alters only what the agent
    // "did".
    ScopedExecuteFn stub([this](const base::Context& ctx, llm::ToolCaller&,
                                const executor::RunPolicy& policy,
                                const executor::TaskOptions& o,
                                executor::TaskResult* res) {
      ++calls;
      seen_opts = o;
      seen_policy = policy;
      return run(ctx, o, res);
    });
    return TaskBench::RunOnce();
  }

  // The fixed id shortens to "01234567", which with worker "test-runner" gives the branch
  // "co/test-runner/01234567". `refs` become the task's context references, e.g.
  // "continue=feat/a".
  std::string Add(std::vector<std::string> refs = {}) {
    return h.coord.AddTask({.id = "0123456789abcdef",
                            .brief = "add a file",
                            .type = "execute",
                            .context_refs = record::StrList(std::move(refs))});
  }
};

// On success the diag entry comes first, then the completion, and the tokens are booked only after
// the coordinator accepted it.
TEST(HandleExecuteTest, CompletesThenBooks) {
  ExecuteBench b;
  // The project's mode and allowed commands reach the executor options (command_mode,
  // allowed_commands), while the RunPolicy handed to the executor stays the hardened one.
  b.h.coord.SetRunnerPolicy("default", "strict", {"make"});
  const std::string id = b.Add();
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "done");
  // The result reference is the machine line, a blank line, then the diffstat as the stub returned
  // it.
  EXPECT_EQ(t->result_ref,
            "branch=co/test-runner/01234567 committed=true passed=true\n\n"
            " a.txt | 1 +");
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/diag", "/tasks/" + id + "/complete", "/ledger"));

  // The options the executor got.
  ASSERT_EQ(b.calls, 1);
  const auto& o = b.seen_opts;
  EXPECT_EQ(o.command_mode, "strict");
  EXPECT_THAT(o.allowed_commands, ElementsAre("make"));
  EXPECT_EQ(o.repo_dir, "/repo/x");
  EXPECT_EQ(o.branch, "co/test-runner/01234567");
  // With no continue reference the task forks from the configured base, here "main".
  EXPECT_EQ(o.base_ref, "main");
  EXPECT_EQ(o.task, "add a file");
  EXPECT_EQ(o.verify_command, "make test");
  EXPECT_TRUE(o.push);
  EXPECT_EQ(o.max_iters, 12);
  EXPECT_EQ(o.max_tokens, 5000);
  EXPECT_TRUE(o.worktree_dir.empty());
  EXPECT_TRUE(o.commit_message.empty());
  EXPECT_FALSE(o.verify_only);
  // on_turn is set, so per-turn progress can reach heartbeats and logs (see CancelledAtTurnTwo).
  EXPECT_TRUE(o.on_turn);
  // The agent's own commands stay under the hardened policy.
  EXPECT_EQ(b.seen_policy.allowed, executor::HardenedPolicy().allowed);
  EXPECT_EQ(b.seen_policy.max_output_bytes, 262144);

  auto diag = b.h.coord.Diag();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].event, "execute_ok");
  EXPECT_EQ(diag[0].stage, "execute");
  EXPECT_EQ(diag[0].model, "m0");
  EXPECT_EQ(diag[0].worker, "test-runner");
  EXPECT_EQ(diag[0].tokens_in, 100);
  auto ledger = b.h.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].stage, "execute");
  // The booking names the endpoint the runner used.
  EXPECT_EQ(ledger[0].endpoint_id, r->endpointID());
  EXPECT_EQ(ledger[0].tokens_in, 100);
  EXPECT_EQ(ledger[0].tokens_out, 20);
  // The log line repeats the machine line, then the verdict and the model.
  EXPECT_EQ(LogCount(b.h.logs,
                     "executed task " + id +
                         " -> branch=co/test-runner/01234567 committed=true "
                         "passed=true (passed=true, model=m0)"),
            1);
}

// A 409 on completion: the diag entry was already sent, but nothing is booked, and one log line
// records the refused report.
TEST(HandleExecuteTest, RefusedCompletionBooksNothing) {
  ExecuteBench b;
  b.h.coord.FailNext(FC::kComplete, {.status = 409, .body = "conflict\n"});
  const std::string id = b.Add();
  ASSERT_NE(b.RunOnce(), nullptr);
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/diag", "/tasks/" + id + "/complete"));
  EXPECT_TRUE(b.h.coord.Ledger().empty());
  EXPECT_EQ(LogCount(b.h.logs, "report execute completion for " + id + ": "),
            1);
}

// Only a 404 from the policy route counts as "no policy". The task then runs with an empty
// command_mode and completes.
TEST(HandleExecuteTest, CommandPolicy) {
  // A coordinator without the route lets the task run permissively.
  {
    ExecuteBench b;
    b.h.coord.FailNext(FC::kPolicy, {.status = 404, .body = "not found\n"});
    const std::string id = b.Add();
    ASSERT_NE(b.RunOnce(), nullptr);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.seen_opts.command_mode, "");
    EXPECT_EQ(b.h.coord.GetTask(id)->status, "done");
  }
  // Any other failure refuses to execute and books nothing.
  ExecuteBench b;
  // A 500 fails the task before the executor runs; the diag entry carries err_class "policy", and
  // no ledger entry is sent.
  b.h.coord.FailNext(FC::kPolicy, {.status = 500, .body = "db down\n"});
  const std::string id = b.Add();
  ASSERT_NE(b.RunOnce(), nullptr);
  EXPECT_EQ(b.calls, 0);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "failed");
  EXPECT_THAT(t->result_ref,
              StartsWith("resolve command policy for project \"default\": "));
  EXPECT_THAT(t->result_ref, HasSubstr("500"));
  // The failure text names the project, keeps the status (500) and ends with the reason execution
  // was refused.
  EXPECT_THAT(t->result_ref,
              ::testing::EndsWith(
                  " (refusing to execute ungated; an unconfigured project "
                  "would have answered permissively)"));
  EXPECT_THAT(b.Reports(id), ElementsAre("/diag", "/tasks/" + id + "/fail"));
  ASSERT_EQ(b.h.coord.Diag().size(), 1u);
  EXPECT_EQ(b.h.coord.Diag()[0].err_class, "policy");
  EXPECT_TRUE(b.h.coord.Ledger().empty());
}

// An operator's cancel seen at turn 2 ends the execution; the spent
// tokens are booked before the failure.
TEST(HandleExecuteTest, CancelledAtTurnTwo) {
  ExecuteBench b;
  const std::string id = b.Add();
  // Records ctx.Done() after each turn. false then true shows the cancel set between turns takes
  // effect inside the turn-2 callback, before the executor returns.
  std::vector<bool> done_after_turn;
  b.run = [&](const base::Context& ctx, const executor::TaskOptions& o,
              executor::TaskResult* res) -> base::Status {
    res->run.tokens_in = 40;
    res->run.tokens_out = 4;
    o.on_turn({.turn = 1,
               .max_turns = 12,
               .tokens_in = 20,
               .tokens_out = 2,
               .tools = {"read_file", "run"},
               .commands = {"make <arg>"}});
    done_after_turn.push_back(ctx.Done());
    // Marks the task cancelled in the coordinator; the runner notices only at the next turn
    // callback.
    b.h.coord.SetCancelled(id, true);
    o.on_turn({.turn = 2, .max_turns = 12, .tools = {"write_file"}});
    done_after_turn.push_back(ctx.Done());
    // The executor's error becomes the failure text behind the "execute: " prefix.
    return base::Fail("executor turn 3: %s", "context canceled");
  };
  ASSERT_NE(b.RunOnce(), nullptr);
  EXPECT_THAT(done_after_turn, ElementsAre(false, true));
  std::vector<std::string> beats;
  // Only "turn " heartbeats are kept: one per turn callback, "turn N/max".
  for (const auto& hb : b.h.coord.Heartbeats()) {
    if (base::HasPrefix(hb.status, "turn ")) beats.push_back(hb.status);
  }
  EXPECT_THAT(beats, ElementsAre("turn 1/12", "turn 2/12"));
  // The turn log adds tokens in and out (20 + 2 = 22) and lists tools and commands. Turn 2 has no
  // commands, so no cmds= field is logged.
  EXPECT_EQ(LogCount(b.h.logs, "task " + id +
                                   ": turn 1/12 tools=read_file,run "
                                   "tokens=22 cmds=make <arg>"),
            1);
  EXPECT_EQ(LogCount(b.h.logs,
                     "task " + id + ": turn 2/12 tools=write_file tokens=0"),
            1);
  EXPECT_EQ(LogCount(b.h.logs, "task " + id +
                                   ": cancelled by operator at turn 2, "
                                   "stopping"),
            1);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->result_ref, "execute: executor turn 3: context canceled");
  // On failure the booking comes before the fail report, the reverse of success. Its 40/4 tokens
  // come from the result, not from the turn callbacks.
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/diag", "/ledger", "/tasks/" + id + "/fail"));
  EXPECT_EQ(b.h.coord.Diag()[0].err_class, "executor");
  ASSERT_EQ(b.h.coord.Ledger().size(), 1u);
  EXPECT_EQ(b.h.coord.Ledger()[0].tokens_in, 40);
  EXPECT_EQ(b.h.coord.Ledger()[0].tokens_out, 4);
}

// The stub reports no_change with verify_passed, committed false and 9 input tokens.
TEST(HandleExecuteTest, NoChange) {
  auto nothing = [](const base::Context&, const executor::TaskOptions& o,
                    executor::TaskResult* res) -> base::Status {
    res->branch = o.branch;
    res->no_change = true;
    res->verify_passed = true;
    res->run.tokens_in = 9;
    return base::Ok();
  };
  {
    ExecuteBench b;
    b.run = nothing;
    const std::string id = b.Add();
    ASSERT_NE(b.RunOnce(), nullptr);
    auto t = b.h.coord.GetTask(id);
    EXPECT_EQ(t->status, "failed");
    // Without a continue reference, an unchanged run fails. The machine line appears in
    // parentheses, without its trailing blank line.
    EXPECT_EQ(t->result_ref,
              "execute: no change produced (branch=co/test-runner/01234567 "
              "committed=false passed=false)");
    EXPECT_THAT(b.Reports(id),
                ElementsAre("/diag", "/ledger", "/tasks/" + id + "/fail"));
    EXPECT_EQ(b.h.coord.Diag()[0].detail, "no change produced");
    EXPECT_EQ(b.h.coord.Ledger()[0].tokens_in, 9);
  }
  // A continuation whose run changed nothing completes on its branch.
  ExecuteBench b;
  b.run = nothing;
  // "file:x" is not a continue reference; the first "continue=" decides the base.
  const std::string id = b.Add({"continue=feat/a", "file:x"});
  ASSERT_NE(b.RunOnce(), nullptr);
  EXPECT_EQ(b.seen_opts.base_ref, "feat/a");
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "done");
  // The completion is built on the continue branch: committed=true, and passed=true taken from
  // verify_passed, followed by an empty diffstat.
  EXPECT_EQ(t->result_ref, "branch=feat/a committed=true passed=true\n\n\n");
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/diag", "/tasks/" + id + "/complete", "/ledger"));
  EXPECT_EQ(LogCount(b.h.logs, "executed task " + id +
                                   " -> continuation complete on existing "
                                   "branch (verified=true, model=m0)"),
            1);
}

// The continue branch comes from the coordinator and would reach git's
// arguments: a bad one fails the task before anything runs or is booked.
TEST(HandleExecuteTest, BadContinueBranchNeverRuns) {
  // Each name either looks like an option or breaks branch-name rules. The check runs before the
  // policy lookup, which the zero GET count proves, so the fail report is the only request.
  for (const char* bad : {"--upload-pack=touch /tmp/x", "a..b", "-x"}) {
    SCOPED_TRACE(bad);
    ExecuteBench b;
    const std::string id = b.Add({std::string("continue=") + bad});
    ASSERT_NE(b.RunOnce(), nullptr);
    EXPECT_EQ(b.calls, 0);
    auto t = b.h.coord.GetTask(id);
    EXPECT_EQ(t->status, "failed");
    // The expected text trims the value, as continueBranch does.
    EXPECT_EQ(t->result_ref, "execute: invalid continue branch \"" +
                                 std::string(base::TrimSpace(bad)) +
                                 "\" in context references");
    EXPECT_THAT(b.Reports(id), ElementsAre("/tasks/" + id + "/fail"));
    EXPECT_TRUE(b.h.coord.Diag().empty());
    EXPECT_TRUE(b.h.coord.Ledger().empty());
    EXPECT_EQ(testing::Count(b.h.coord, "GET", "/runner/policy"), 0);
  }
}

// With no endpoints the task fails with err_class "provider". A ledger entry with 0 tokens is
// still sent, before the fail report.
TEST(HandleExecuteTest, NoProvider) {
  ExecuteBench b;
  b.cfg.endpoints.clear();
  b.cfg.render = RenderConfig{.ssh_host = "render.test"};
  const std::string id = b.Add();
  ASSERT_NE(b.RunOnce(), nullptr);
  EXPECT_EQ(b.calls, 0);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->result_ref, "execute: no LLM endpoint configured");
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/diag", "/ledger", "/tasks/" + id + "/fail"));
  EXPECT_EQ(b.h.coord.Diag()[0].err_class, "provider");
  EXPECT_EQ(b.h.coord.Ledger()[0].tokens_in, 0);
}

}  // namespace
}  // namespace kelvo::runner
