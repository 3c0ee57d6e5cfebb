/*
 * Tests executor::Run end to end against a ScriptedToolCaller, which replays a fixed list of model
 * steps and records every request it receives. Each test makes a temporary workspace, runs the
 * loop with the hardened tool registry, and checks the returned status text, the RunResult
 * counters and messages, and the TurnProgress values given to on_turn. The endings table covers
 * the ways a run stops: turn limit, plain answer, done, token budget, retry exhaustion and
 * non-retryable failure. Later tests pin the exact message layout, the progress contents, the
 * stop_early window, cancellation and which errors count as retryable.
 */
#include "executor/agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "executor/test_util.h"
#include "executor/testing.h"

namespace kelvo::executor {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Call;
using testing::Calls;
using testing::Respond;
using testing::ScriptedToolCaller;

// Wraps llm::ErrServerUnavailable with %w, which is what makes this error retryable;
// RetryableTurnErrors shows the same text without the wrapped sentinel is not.
base::Error ServerDown() {
  return base::Errorf("runtools: status 503: busy: %w",
                      llm::ErrServerUnavailable);
}

// One ending of the loop: the script, the options and what the run must
// show.
struct EndingCase {
  // Label shown by SCOPED_TRACE; the run loop also matches on it to keep the system prompt empty
  // for one case.
  const char* name;
  // Steps handed to the scripted model in order, one per request.
  std::vector<testing::Step> script;
  RunOptions options;
  std::string want_error;  // "" for none
  bool done = false;
  std::string summary;
  // Expected RunResult::turns, counting a turn that failed as well as ones that got a reply.
  int turns = 0;
  // Expected RunResult::retries, the repeated requests after retryable failures.
  int retries = 0;
  int64_t tokens = 0;  // in + out
  // How often on_turn fired; in these cases it fires after a tool turn that leaves the loop
  // running, not after a plain answer, a done or a turn that crosses the budget.
  int on_turn_calls = 0;
  // How many requests the scripted model received, which can exceed turns when a turn is retried.
  size_t requests = 0;
  // Roles of the whole conversation, in order.
  std::vector<std::string> roles;
};

TEST(AgentRunTest, Endings) {
  TempDir ws;
  WriteText(ws.path() + "/a.txt", "alpha\n");
  const auto read_a = Call("read_file", R"({"path":"a.txt"})", "c1");
  // Seven tokens in and three out make ten per turn, so token expectations below are ten times the
  // turns that carry this usage.
  const llm::Usage u10{.tokens_in = 7, .tokens_out = 3};

  std::vector<EndingCase> cases;
  {
    // The script holds 31 steps but only 30 are requested: 30 turns of 10 tokens give 300, with
    // one on_turn call per turn.
    EndingCase c{.name = "turn limit, 30 by default"};
    for (int i = 0; i < 31; ++i) c.script.push_back(Calls({read_a}, u10));
    c.want_error = "executor: hit max iterations (30)";
    c.turns = 30;
    c.tokens = 300;
    c.on_turn_calls = 30;
    c.requests = 30;
    cases.push_back(std::move(c));
  }
  // A reply with no tool calls ends the run successfully, its text becomes the summary and done
  // stays false.
  cases.push_back({.name = "answer without tools",
                   .script = {Answer("all good", u10)},
                   .summary = "all good",
                   .turns = 1,
                   .tokens = 10,
                   .requests = 1,
                   .roles = {"system", "user", "assistant"}});
  // read_file runs and is answered, done is answered and ends the run, and the list call after it
  // gets no tool message, so exactly two tool roles follow the assistant.
  cases.push_back(
      {.name = "done ends the turn; later calls neither run nor answered",
       .script = {Calls({read_a, Call("done", R"({"summary":"fixed it"})"),
                         Call("list", "{}")},
                        u10)},
       .done = true,
       .summary = "fixed it",
       .turns = 1,
       .tokens = 10,
       .requests = 1,
       .roles = {"system", "user", "assistant", "tool", "tool"}});
  // "[1]" is not an object, so done fails to decode, is answered with an error and the loop goes
  // on; steps without usage add no tokens.
  cases.push_back(
      {.name = "done with bad arguments goes on",
       .script = {Calls({Call("done", "[1]")}), Answer("gave up")},
       .summary = "gave up",
       .turns = 2,
       .on_turn_calls = 1,
       .requests = 2,
       .roles = {"system", "user", "assistant", "tool", "assistant"}});
  // An unknown tool name is answered with an error and the loop continues to the next reply.
  cases.push_back({.name = "unknown tool goes on",
                   .script = {Calls({Call("format_disk")}), Answer("ok")},
                   .summary = "ok",
                   .turns = 2,
                   .on_turn_calls = 1,
                   .requests = 2});
  // 500 tokens after turn one, 1000 after turn two: reaching the budget exactly counts as
  // exceeded, turn two's tool still runs and is answered, and the third step is never requested.
  cases.push_back(
      {.name = "budget reached exactly, after the tools",
       .script = {Calls({read_a}, {.tokens_in = 400, .tokens_out = 100}),
                  Calls({read_a}, {.tokens_in = 450, .tokens_out = 50}),
                  Answer("never asked")},
       .options = {.max_tokens = 1000},
       .want_error = "executor: token budget 1000 exceeded after 2 turns",
       .turns = 2,
       .tokens = 1000,
       .on_turn_calls = 1,
       .requests = 2,
       .roles = {"system", "user", "assistant", "tool", "assistant", "tool"}});
  // Three consecutive retryable failures give two retries and three requests, after which the
  // error is returned prefixed with the turn number; no assistant message is recorded.
  cases.push_back(
      {.name = "three retryable failures",
       .script = {testing::Fail(ServerDown()), testing::Fail(ServerDown()),
                  testing::Fail(ServerDown()), Answer("late")},
       .want_error = "executor turn 1: runtools: status 503: busy: llm: "
                     "server unavailable",
       .turns = 1,
       .retries = 2,
       .requests = 3,
       .roles = {"system", "user"}});
  // Retries that end in success leave the count at two and return normally with the late answer.
  cases.push_back({.name = "two retryable failures then success",
                   .script = {testing::Fail(ServerDown()),
                              testing::Fail(ServerDown()), Answer("fine", u10)},
                   .summary = "fine",
                   .turns = 1,
                   .retries = 2,
                   .tokens = 10,
                   .requests = 3});
  // A 429 error carries no retryable sentinel, so turn two fails at once after its single request.
  cases.push_back(
      {.name = "other failures are not repeated",
       .script = {Calls({read_a}, u10),
                  testing::Fail(base::Errorf("runtools: status 429: slow")),
                  Answer("never asked")},
       .want_error = "executor turn 2: runtools: status 429: slow",
       .turns = 2,
       .tokens = 10,
       .on_turn_calls = 1,
       .requests = 2});
  // With an empty system prompt no system message is added, so the conversation opens with the
  // user message.
  cases.push_back({.name = "empty system: the user message comes first",
                   .script = {Answer("hi")},
                   .options = {.system = ""},
                   .summary = "hi",
                   .turns = 1,
                   .requests = 1,
                   .roles = {"user", "assistant"}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedToolCaller model(c.script);
    // Copied so the shared workspace, task and callback can be filled in per case without touching
    // the table.
    RunOptions opts = c.options;
    opts.workdir = ws.path();
    opts.task = "do it";
    // Every case but the empty-system one gets a system prompt, which is why most role lists begin
    // with "system".
    if (std::string(c.name).find("empty system") == std::string::npos)
      opts.system = "be brief";
    int on_turn_calls = 0;
    std::vector<int> turns_seen;
    opts.on_turn = [&](const TurnProgress& p) {
      ++on_turn_calls;
      turns_seen.push_back(p.turn);
      // Mirrors the default: a max_iters below 1 reports 30 as the turn limit.
      EXPECT_EQ(p.max_turns, opts.max_iters < 1 ? 30 : opts.max_iters);
    };
    RunResult res;
    // The real tools under the hardened policy, so read_file and list act on the temp workspace.
    base::Status st = executor::Run(
        base::Context(), model, ToolsWithPolicy(HardenedPolicy()), opts, &res);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want_error);
    }
    EXPECT_EQ(res.done, c.done);
    EXPECT_EQ(res.summary, c.summary);
    EXPECT_EQ(res.turns, c.turns);
    EXPECT_EQ(res.retries, c.retries);
    EXPECT_EQ(res.tokens_in + res.tokens_out, c.tokens);
    EXPECT_EQ(on_turn_calls, c.on_turn_calls);
    // Progress reports number the turns from 1 without gaps.
    for (size_t i = 0; i < turns_seen.size(); ++i)
      EXPECT_EQ(turns_seen[i], static_cast<int>(i + 1));
    EXPECT_EQ(model.requests().size(), c.requests);
    // An empty role list in a case means the conversation is not checked.
    if (!c.roles.empty()) {
      std::vector<std::string> roles;
      for (const auto& m : res.messages) roles.push_back(m.role);
      EXPECT_EQ(roles, c.roles);
    }
  }
}

TEST(AgentRunTest, TurnLimitIsTestableAndToolsFeedBack) {
  TempDir ws;
  WriteText(ws.path() + "/a.txt", "alpha\n");
  // Turn one mixes a working call, an unknown tool and done with malformed JSON, so none of them
  // ends the run; turn two tries to write outside the workspace and turn three lists it.
  ScriptedToolCaller model({
      Calls({Call("read_file", R"({"path":"a.txt"})", "r1"),
             Call("nope", "{}", "n1"), Call("done", "{", "d1")},
            {}, "looking"),
      Calls({Call("write_file", R"({"path":"../x","content":"y"})", "w1")}),
      Calls({Call("list", "{}", "l1")}),
  });
  RunResult res;
  base::Status st = executor::Run(
      base::Context(), model, ToolsWithPolicy(HardenedPolicy()),
      {.workdir = ws.path(), .system = "sys", .task = "task", .max_iters = 3},
      &res);
  ASSERT_FALSE(st);
  // The limit error can be matched with base::Is as well as by its text.
  EXPECT_TRUE(base::Is(st.error(), ErrHitMaxIterations));
  EXPECT_EQ(st.error().text(), "executor: hit max iterations (3)");
  EXPECT_EQ(res.turns, 3);

  // The conversation exactly: system, user, then each assistant message as
  // returned followed by one answer per call, ids and names kept.
  const auto& m = res.messages;
  // Two opening messages, then the first assistant with three answers, then two more assistants
  // with one answer each: ten in all.
  ASSERT_EQ(m.size(), 2u + 4u + 2u + 2u);
  EXPECT_EQ(m[0].role, "system");
  EXPECT_EQ(m[0].content, "sys");
  EXPECT_EQ(m[1].role, "user");
  EXPECT_EQ(m[1].content, "task");
  EXPECT_EQ(m[2].role, "assistant");
  EXPECT_EQ(m[2].content, "looking");
  EXPECT_EQ(m[2].tool_calls.size(), 3u);
  EXPECT_EQ(m[3].tool_call_id, "r1");
  EXPECT_EQ(m[3].name, "read_file");
  // "alpha\n" reports two lines because the empty tail after the final newline counts as a line.
  EXPECT_EQ(m[3].content, "[a.txt lines 1-2 of 2]\nalpha\n");
  EXPECT_EQ(m[4].content, "error: unknown tool nope");
  EXPECT_EQ(m[4].tool_call_id, "n1");
  EXPECT_TRUE(m[5].content.starts_with("error: invalid arguments: "))
      << m[5].content;
  EXPECT_EQ(m[5].name, "done");
  EXPECT_EQ(m[7].content, "error: path \"../x\" escapes the workspace");
  // The listing shows only a.txt, confirming the refused write to "../x" created nothing.
  EXPECT_EQ(m[9].content, "a.txt");

  // Each request carries the whole history so far and every tool.
  auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Request sizes grow by each turn's assistant message plus its tool answers: 2, then 2+4, then
  // 6+2.
  EXPECT_EQ(reqs[0].messages.size(), 2u);
  EXPECT_EQ(reqs[1].messages.size(), 6u);
  EXPECT_EQ(reqs[2].messages.size(), 8u);
  // The last request still carries every registered tool, seven here.
  EXPECT_EQ(reqs[2].tools.size(), 7u);
}

TEST(AgentRunTest, ProgressListsToolsAndCommands) {
  TempDir ws;
  ScriptedToolCaller model({
      Calls(
          {Call("run", R"({"command":"echo -C=sub build/all out"})", "a"),
           Call("run", R"({"command":""})", "b"), Call("run", "[\"ls\"]", "c"),
           Call("run", "not json", "d"), Call("list", "{}", "e"),
           Call("run", R"({"command":"true"})", "f")},
          {.tokens_in = 5, .tokens_out = 1}),
      Calls({Call("run", R"({"command":""})")},
            {.tokens_in = 5, .tokens_out = 1}),
      Answer("end"),
  });
  // The progress is read from the calls, whatever the tool does.
  Registry tools = ToolsWithPolicy(HardenedPolicy());
  // The run tool is replaced by a stub so no process starts; progress must come from the call
  // arguments alone.
  tools.at("run").run = [](const base::Context&, const std::string&,
                           std::string_view) -> base::Result<std::string> {
    return "[exit 0]";
  };
  std::vector<TurnProgress> seen;
  RunResult res;
  base::Status st = executor::Run(
      base::Context(), model, tools,
      {.workdir = ws.path(),
       .task = "t",
       .max_iters = 7,
       .on_turn = [&](const TurnProgress& p) { seen.push_back(p); }},
      &res);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].turn, 1);
  EXPECT_EQ(seen[0].max_turns, 7);
  EXPECT_EQ(seen[0].tokens_in, 5);
  // Tool names are reported for every call in order, including calls whose arguments are unusable.
  EXPECT_EQ(seen[0].tools, (std::vector<std::string>{"run", "run", "run", "run",
                                                     "list", "run"}));
  // Only run calls with a non-empty command string produce a command entry, shown in this shape
  // with values and arguments masked; the empty, array and non-JSON arguments produce none.
  EXPECT_EQ(seen[0].commands,
            (std::vector<std::string>{"echo -C=<val> <arg>", "true"}));
  // tokens_in is the running total: 5 after turn one, 10 after turn two.
  EXPECT_EQ(seen[1].tokens_in, 10);
  EXPECT_EQ(seen[1].tools, std::vector<std::string>{"run"});
  // A turn whose only run call has an empty command reports no commands.
  EXPECT_TRUE(seen[1].commands.empty());
}

TEST(AgentRunTest, StopEarlyAskedOnlyInsideItsWindow) {
  TempDir ws;
  struct Case {
    int max_iters, min_turns, reserve, stop_at;
    std::vector<int> want_asked;
    bool stopped;
    int turns;
  };
  const Case cases[] = {
      // 30 turns: asked on turns 3 to 27.
      {30, 0, 0, 0, {}, false, 30},
      {5, 0, 0, 1, {}, false, 5},  // 5 - 3 = 2: never asked
      {10, 1, 1, 4, {2, 3, 4}, true, 4},
  };
  // Each case scripts one list call per allowed turn, so without stopping early the run reaches
  // the turn limit.
  for (const auto& c : cases) {
    std::vector<testing::Step> script;
    for (int i = 0; i < c.max_iters; ++i)
      script.push_back(Calls({Call("list", "{}")}));
    ScriptedToolCaller model(script);
    std::vector<int> asked;
    RunResult res;
    base::Status st =
        executor::Run(base::Context(), model, ToolsWithPolicy(HardenedPolicy()),
                      {.workdir = ws.path(),
                       .task = "t",
                       .max_iters = c.max_iters,
                       .stop_early =
                           [&](int k) {
                             asked.push_back(k);
                             // Returning true at stop_at ends the run; a stop_at that is never
                             // asked leaves it running to the limit.
                             return k == c.stop_at;
                           },
                       .min_turns = c.min_turns,
                       .reserve_turns = c.reserve},
                      &res);
    std::vector<int> want = c.want_asked;
    // The 30-turn case's window is long, so its expected turns are built here instead of written
    // out.
    if (c.max_iters == 30)
      for (int k = 3; k <= 27; ++k) want.push_back(k);
    EXPECT_EQ(asked, want) << c.max_iters;
    EXPECT_EQ(res.stopped_early, c.stopped);
    EXPECT_EQ(res.turns, c.turns);
    // Stopping early returns success, while reaching the limit returns the max-iterations error.
    EXPECT_EQ(static_cast<bool>(st), c.stopped);
    if (c.stopped) {
      // An early stop leaves no summary and does not count as done.
      EXPECT_TRUE(res.summary.empty());
      EXPECT_FALSE(res.done);
    }
  }
}

TEST(AgentRunTest, CancelMidTurnIsNeverRepeated) {
  TempDir ws;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The server fails with a 5xx while the operator cancels: the turn is
  // not tried again.
  ScriptedToolCaller model({
      Respond([&](const base::Context&, const std::vector<llm::Message>&)
                  -> base::Result<llm::ToolTurn> {
        // Cancelling before returning a retryable error checks that the loop looks at the context
        // before retrying.
        cancel();
        return base::Unexpected(ServerDown());
      }),
      Answer("must not be reached"),
  });
  RunResult res;
  base::Status st = executor::Run(ctx, model, ToolsWithPolicy(HardenedPolicy()),
                                  {.workdir = ws.path(), .task = "t"}, &res);
  ASSERT_FALSE(st);
  // One request and no retries: the cancelled turn is not tried again even though its error alone
  // would be retryable.
  EXPECT_EQ(res.retries, 0);
  EXPECT_EQ(model.requests().size(), 1u);

  // A cancel from on_turn ends the run at the next model turn, with the
  // cancellation testable.
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  // Turn one's list call triggers on_turn, which cancels, so turn two's request fails and the
  // Answer step stays unread.
  ScriptedToolCaller model2({Calls({Call("list", "{}")}), Answer("unused")});
  st = executor::Run(ctx2, model2, ToolsWithPolicy(HardenedPolicy()),
                     {.workdir = ws.path(),
                      .task = "t",
                      .on_turn = [&](const TurnProgress&) { cancel2(); }},
                     &res);
  ASSERT_FALSE(st);
  // The cancellation is detectable through base::ErrCanceled under the turn prefix.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(st.error().text(),
            "executor turn 2: runtools: http: context canceled");
  EXPECT_EQ(res.turns, 2);
  EXPECT_EQ(res.retries, 0);
  EXPECT_EQ(model2.remaining(), 1u);
}

TEST(AgentRunTest, RetryableTurnErrors) {
  // Only errors that wrap ErrServerUnavailable are retryable; matching status text, cancellation
  // and deadline errors are not.
  EXPECT_TRUE(IsRetryableTurnError(ServerDown()));
  EXPECT_FALSE(IsRetryableTurnError(base::Errorf("runtools: status 503: x")));
  EXPECT_FALSE(IsRetryableTurnError(
      base::Errorf("runtools: http: %w", base::ErrCanceled)));
  EXPECT_FALSE(IsRetryableTurnError(
      base::Errorf("runtools: http: %w", base::ErrDeadlineExceeded)));
}

}  // namespace
}  // namespace kelvo::executor
