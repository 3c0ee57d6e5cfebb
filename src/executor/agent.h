// The agent tool loop: one tool-calling model driven turn by turn over a
// workspace directory.
//
// Run sends the whole conversation on every turn, runs the tools the model
// asks for, one after another in the model's order, and feeds their
// results back, until the model calls `done`, answers without asking for a
// tool, reaches the turn limit or the token budget, or a turn fails. A
// tool's failure goes back to the model as "error: <text>" and never ends
// the run. A turn that failed because the model server answered 5xx
// (llm::ErrServerUnavailable) is repeated at once, at most twice; a turn
// whose context has ended is never repeated.
//
//   RunResult res;
//   base::Status st = Run(ctx, caller, ToolsWithPolicy(HardenedPolicy()),
//                         {.workdir = dir, .task = text}, &res);
//   book(res.tokens_in, res.tokens_out);  // also when st holds an error
//
// The loop knows nothing of git or the coordinator. Cancelling the context
// (from another thread, or from inside on_turn) makes the next model turn
// fail and ends the run.
//
// Thread-safe: a run keeps its state to itself; on_turn and stop_early are
// called on the running thread.
#ifndef KELVO_EXECUTOR_AGENT_H_
#define KELVO_EXECUTOR_AGENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace kelvo::executor {

// Progress of one finished turn, handed to RunOptions::on_turn.
struct TurnProgress {
  int turn = 0;           // the turn just finished, from 1
  int max_turns = 0;      // the effective turn limit
  int64_t tokens_in = 0;  // running totals
  int64_t tokens_out = 0;
  // The name of every tool call of the turn, in the model's order.
  std::vector<std::string> tools{};
  // SummarizeCommand of each "run" call whose arguments hold a non-empty
  // string "command"; calls whose arguments do not decode are skipped.
  std::vector<std::string> commands{};
};

struct RunOptions {
  std::string workdir{};   // handed unchanged to every tool call
  std::string system{};    // no system message when empty
  std::string task{};      // the first user message
  int max_iters = 0;       // turn limit; below 1 means 30
  int64_t max_tokens = 0;  // input plus output tokens; 0 or below: none
  // Asked whether to end the run early, on turns after min_turns and up
  // to the limit less reserve_turns.
  std::function<bool(int turn)> stop_early{};
  int min_turns = 0;      // below 1 means 2
  int reserve_turns = 0;  // below 1 means 3
  // Called after each turn that continues the run; the loop waits for it.
  std::function<void(const TurnProgress&)> on_turn{};
};

// Filled on every return, with or without an error.
struct RunResult {
  // The done tool's result, or the final answer of a model that stopped
  // asking for tools; empty otherwise.
  std::string summary{};
  bool done = false;      // ended through a successful done call
  int turns = 0;          // the last turn begun
  int64_t tokens_in = 0;  // over all successful model turns
  int64_t tokens_out = 0;
  std::vector<llm::Message> messages{};  // the whole conversation
  bool stopped_early = false;
  int retries = 0;  // model turns repeated after a retryable failure
};

inline constexpr int kDefaultMaxIters = 30;

// "executor: hit max iterations"; the turn-limit error wraps it.
extern const base::Error ErrHitMaxIterations;

// Runs the conversation to one of its endings, tested in this order within
// a turn: turn limit ("executor: hit max iterations (30)"), early stop,
// failed model turn ("executor turn 3: <client error>"), an answer without
// tool calls, a successful done call, the token budget ("executor: token
// budget 1000 exceeded after 4 turns"). *result is reset first and holds
// the conversation and counters on every return.
base::Status Run(const base::Context& ctx, llm::ToolCaller& caller,
                 const Registry& tools, const RunOptions& options,
                 RunResult* result);

// Runs one requested call: the text for the model and whether the call
// was a successful done. "error: unknown tool <name>" for a tool not in
// the registry, "error: <text>" for a failed tool.
std::pair<std::string, bool> ExecToolCall(const base::Context& ctx,
                                          const Registry& tools,
                                          const std::string& workdir,
                                          const llm::ToolCall& call);

// True when `err` wraps llm::ErrServerUnavailable and neither a
// cancellation nor a deadline.
bool IsRetryableTurnError(const base::Error& err);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_AGENT_H_
