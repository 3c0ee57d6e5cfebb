/*
 * Drives one model conversation. On each turn it asks the caller for a reply over the full
 * history, repeats a retryable failure and appends the reply. It then runs each requested tool
 * through ExecToolCall and appends the result as a "tool" message tied to the call's id. Every
 * exit passes through one helper that moves the history into the result, so counters and the
 * conversation are filled on errors too. Progress turns a finished turn into the on_turn report,
 * taking display commands from "run" calls.
 */
#include "executor/agent.h"

#include "base/format.h"
#include "base/json.h"
#include "executor/policy.h"
#include "executor/tools_internal.h"

namespace kelvo::executor {

const base::Error ErrHitMaxIterations("executor: hit max iterations");

namespace {

// A model turn is tried at most this many times more after a failure.
constexpr int kMaxTurnRepeats = 2;

// The display form of a "run" call's command, or "" when its arguments do
// not decode or name no command.
std::string RunCommandShown(const llm::ToolCall& call) {
  // A failed decode, a non-object, a missing command or an empty one all give "", and Progress
  // then skips the call instead of failing.
  auto json = DecodeArgs(call.arguments);
  if (!json || !json->is_object()) return "";
  std::string command;
  if (!base::JsonReader(*json, "runArgs").Get("command", &command).status())
    return "";
  if (command.empty()) return "";
  return SummarizeCommand(command);
}

TurnProgress Progress(int turn, int max_turns, const RunResult& r,
                      const std::vector<llm::ToolCall>& calls) {
  TurnProgress p;
  p.turn = turn;
  p.max_turns = max_turns;
  p.tokens_in = r.tokens_in;
  p.tokens_out = r.tokens_out;
  for (const llm::ToolCall& call : calls) {
    p.tools.push_back(call.name);
    if (call.name != "run") continue;
    if (std::string shown = RunCommandShown(call); !shown.empty())
      p.commands.push_back(std::move(shown));
  }
  return p;
}

}  // namespace

bool IsRetryableTurnError(const base::Error& err) {
  return base::Is(err, llm::ErrServerUnavailable) &&
         !base::Is(err, base::ErrCanceled) &&
         !base::Is(err, base::ErrDeadlineExceeded);
}

std::pair<std::string, bool> ExecToolCall(const base::Context& ctx,
                                          const Registry& tools,
                                          const std::string& workdir,
                                          const llm::ToolCall& call) {
  auto it = tools.find(call.name);
  if (it == tools.end()) return {"error: unknown tool " + call.name, false};
  auto out = it->second.run(ctx, workdir, call.arguments);
  if (!out) return {"error: " + out.error().text(), false};
  // A done that fails has already returned above as error text, so only a successful done ends the
  // run.
  return {std::move(*out), call.name == "done"};
}

base::Status Run(const base::Context& ctx, llm::ToolCaller& caller,
                 const Registry& tools, const RunOptions& options,
                 RunResult* result) {
  RunResult& r = *result;
  r = RunResult{};
  std::vector<llm::Message> history;
  if (!options.system.empty())
    history.push_back({.role = "system", .content = options.system});
  history.push_back({.role = "user", .content = options.task});
  const std::vector<llm::ToolDef> defs = ToolDefs(tools);
  // Defaults when unset or below 1 are 30 turns, min_turns 2 and reserve 3. With those, stop_early
  // is asked only on turns 3 through 27.
  const int n = options.max_iters < 1 ? kDefaultMaxIters : options.max_iters;
  const int min_turns = options.min_turns < 1 ? 2 : options.min_turns;
  const int reserve = options.reserve_turns < 1 ? 3 : options.reserve_turns;

  // Moves the history into the result; every return goes through it, so the conversation is kept
  // on failures as well.
  auto finish = [&](base::Status st) {
    r.messages = std::move(history);
    return st;
  };

  for (int k = 1;; ++k) {
    // The limit is tested at the top of a turn, so with n turns the (n+1)th iteration fails
    // instead of calling the model again.
    if (k > n) return finish(base::Fail("%w (%d)", ErrHitMaxIterations, n));
    r.turns = k;
    if (options.stop_early && k > min_turns && k <= n - reserve &&
        options.stop_early(k)) {
      r.stopped_early = true;
      return finish(base::Ok());
    }

    base::Result<llm::ToolTurn> turn = caller.RunTools(ctx, history, defs);
    // No repeat once the context has ended: a server's 5xx that arrives
    // together with an operator's cancel must not start another turn.
    for (int repeats = 0; !turn && repeats < kMaxTurnRepeats && !ctx.Done() &&
                          IsRetryableTurnError(turn.error());
         ++repeats) {
      ++r.retries;
      turn = caller.RunTools(ctx, history, defs);
    }
    if (!turn)
      return finish(base::Fail("executor turn %d: %w", k, turn.error()));

    // Tokens are added before tools run, so a turn that ends with done still counts toward the
    // totals.
    r.tokens_in += turn->usage.tokens_in;
    r.tokens_out += turn->usage.tokens_out;
    history.push_back(turn->message);
    const std::vector<llm::ToolCall>& calls = turn->message.tool_calls;
    if (calls.empty()) {
      r.summary = turn->message.content;
      return finish(base::Ok());
    }

    for (const llm::ToolCall& call : calls) {
      auto [content, done] = ExecToolCall(ctx, tools, options.workdir, call);
      history.push_back({.role = "tool",
                         .content = content,
                         .tool_call_id = call.id,
                         .name = call.name});
      if (done) {
        r.summary = std::move(content);
        r.done = true;
        return finish(base::Ok());
      }
    }

    // The budget is checked only after a turn's tools ran, so a done call in the turn that crosses
    // the budget still ends the run successfully.
    if (options.max_tokens > 0 &&
        r.tokens_in + r.tokens_out >= options.max_tokens) {
      return finish(
          base::Fail("executor: token budget %d exceeded after %d turns",
                     options.max_tokens, k));
    }
    // Reached only when the run continues, so on_turn never sees the final turn.
    if (options.on_turn) options.on_turn(Progress(k, n, r, calls));
  }
}

}  // namespace kelvo::executor
