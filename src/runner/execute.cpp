// Route 2: the coding agent in a git worktree, and the result reference
// it completes the task with.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/tools.h"
#include "record/diag.h"
#include "runner/exreview.h"
#include "runner/fallback.h"
#include "runner/runner.h"

namespace kelvo::runner {

// The tool registry is rebuilt from the given policy on each call, then the task is handed to the
// executor.
ExecuteTaskFunc DefaultExecuteTask() {
  return [](const base::Context& ctx, llm::ToolCaller& caller,
            const executor::RunPolicy& policy,
            const executor::TaskOptions& options,
            executor::TaskResult* result) -> base::Status {
    executor::Registry tools = executor::ToolsWithPolicy(policy);
    return executor::ExecuteTask(ctx, caller, tools, options, result);
  };
}

// This is a mutable global, and runExecute always calls through it, so assigning another function
// changes how every execute task runs.
ExecuteTaskFunc executeTaskFn = DefaultExecuteTask();

// Only '/' and ' ' are replaced; all other characters are kept. For example, "build box/2" becomes
// "build-box-2".
std::string sanitizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == ' ') c = '-';
  }
  return out;
}

// substr clamps the length, so an ID shorter than 8 characters is returned whole.
std::string shortID(std::string_view task_id) {
  return std::string(task_id.substr(0, 8));
}

bool verificationOnly(const record::Task& t) { return t.type == "verify"; }

// For example, worker "ci one" with task "abcdef1234" gives "co/ci-one/abcdef12".
std::string taskBranch(std::string_view worker_name, std::string_view task_id) {
  return base::Sprintf("co/%s/%s", sanitizeName(worker_name), shortID(task_id));
}

// The first reference starting with "continue=" wins, and its value is trimmed. A blank value
// returns "" just as no reference does.
std::string continueBranch(const std::vector<std::string>& refs) {
  for (const auto& ref : refs) {
    if (base::HasPrefix(ref, "continue=")) {
      return std::string(
          base::TrimSpace(std::string_view(ref).substr(strlen("continue="))));
    }
  }
  return "";
}

// The continue branch ends up in git's arguments and in the machine line
// of a continuation, so only a name git would take as a branch passes.
base::Result<std::string> taskBase(const std::vector<std::string>& refs,
                                   std::string_view settings_base) {
  std::string cont = continueBranch(refs);
  // A blank or absent continue branch means the configured base ref is used.
  if (cont.empty()) return std::string(settings_base);
  if (!executor::ValidBranchName(cont)) {
    return base::Fail("invalid continue branch %q in context references", cont);
  }
  return cont;
}

// find returns npos when there is no newline, and substr then keeps the whole string.
std::string_view machineLine(std::string_view result_ref) {
  return result_ref.substr(0, result_ref.find('\n'));
}

// Only each reference's first line is scanned. A later branch= overwrites an earlier one, and
// passed is only ever set to true, never reset.
execResult parseExecResult(const std::vector<std::string>& refs) {
  execResult out;
  for (const auto& ref : refs) {
    for (const auto& field : base::Fields(machineLine(ref))) {
      if (base::HasPrefix(field, "branch=")) {
        out.branch = field.substr(strlen("branch="));
      } else if (field == "passed=true") {
        out.passed = true;
      }
    }
  }
  return out;
}

// Token counts are copied even on failure so they can be booked. An error is kept as a failure
// only when the pushed commit is unreachable or nothing was committed.
executeOutcome buildExecuteOutcome(const std::optional<base::Error>& err,
                                   const executor::TaskResult& res) {
  executeOutcome o;
  o.TokensIn = res.run.tokens_in;
  o.TokensOut = res.run.tokens_out;
  if (err && (base::Is(*err, executor::ErrPushedCommitNotReachable) ||
              !res.committed)) {
    o.err = *err;
    return o;
  }
  // Committed work is reported as completed, whatever ended the run.
  const bool ran_long = err && base::Is(*err, executor::ErrHitMaxIterations);
  const bool interrupted = err && !ran_long;
  const bool not_pushed = !res.branch.empty() && res.committed && !res.pushed;
  std::string note = res.diffstat;
  if (interrupted) note += "\n\ninterrupted: " + err->text();
  if (not_pushed) {
    note += "\n\nnot-pushed-this-attempt: branch " + res.branch +
            " was committed locally and THIS attempt did not complete a "
            "push. Whether origin already holds this branch from an earlier "
            "attempt has NOT been checked here, so treat the work as "
            "UNCONFIRMED on the forge rather than as absent, and verify "
            "before relying on it.";
    if (!res.push_error.empty()) note += "\npush error: " + res.push_error;
  }
  o.Committed = res.committed;
  // Work that was not pushed is never reported as passed, even when verification succeeded.
  o.Passed = res.passed && !not_pushed;
  o.Verified = res.verify_passed;
  o.NoChange = res.no_change;
  // For example, a committed run stopped by an error gives the line "branch=co/w/abc
  // committed=true passed=false interrupted=true", then a blank line and the note.
  o.Text =
      base::Sprintf("branch=%s committed=%v passed=%v%s%s%s\n\n%s", res.branch,
                    res.committed, o.Passed, ran_long ? " ran-long=true" : "",
                    interrupted ? " interrupted=true" : "",
                    res.resumed ? " resumed=true" : "", note);
  return o;
}

// A committed run is complete with its own text. Without a continue branch, or if the run reported
// anything other than no change, it fails. Otherwise the first line is rewritten to name the
// continue branch, with passed taken from verification.
executeVerdict classifyExecuteOutcome(const executeOutcome& o,
                                      const std::vector<std::string>& refs) {
  if (o.Committed) return {true, o.Text};
  const std::string cont = continueBranch(refs);
  if (cont.empty() || !o.NoChange) return {false, o.Text};
  // The earlier attempts' work already sits on the continue branch.
  std::string_view rest = o.Text;
  // With no newline the rest is empty, so only the new machine line remains.
  size_t nl = rest.find('\n');
  rest =
      nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return {true, base::Sprintf("branch=%s committed=true passed=%v\n\n%s", cont,
                              o.Verified, rest)};
}

// Settings are resolved for the task's project. A bad continue branch returns an outcome carrying
// the error and zero tokens, without calling the executor.
executeOutcome runExecute(
    const base::Context& ctx, llm::ToolCaller& caller,
    const std::optional<ExecutorConfig>& settings, std::string_view worker_name,
    const record::Task& t,
    std::function<void(const executor::TurnProgress&)> on_turn,
    std::string_view command_mode,
    const std::vector<std::string>& allowed_commands) {
  const ExecutorConfig s = For(settings, t.project);
  auto base_ref = taskBase(t.context_refs, s.base_ref);
  if (!base_ref) {
    executeOutcome o;
    o.err = base_ref.error();
    return o;
  }
  executor::TaskOptions opts;
  opts.command_mode = std::string(command_mode);
  opts.allowed_commands = allowed_commands;
  opts.repo_dir = s.repo_dir;
  opts.branch = taskBranch(worker_name, t.id);
  opts.base_ref = *base_ref;
  opts.task = t.brief;
  opts.verify_command = s.build_test;
  opts.push = true;
  // max_iters from the settings is narrowed to int here.
  opts.max_iters = static_cast<int>(s.max_iters);
  opts.max_tokens = s.max_tokens;
  opts.on_turn = std::move(on_turn);
  opts.verify_only = verificationOnly(t);

  // The coordinator's policy gates only the verification command; what
  // the agent may run is always the hardened set.
  executor::TaskResult res;
  base::Status st =
      executeTaskFn(ctx, caller, executor::HardenedPolicy(), opts, &res);
  std::optional<base::Error> err;
  if (!st) err = st.error();
  return buildExecuteOutcome(err, res);
}

// The continue branch is validated before a provider is chosen. Failures after choosing a model
// but before the run book zero tokens. A failed policy lookup books nothing, and a run that ends
// in error books its real tokens.
void handleExecute(const base::Context& ctx, Runner& r, const record::Task& t) {
  const auto start = std::chrono::steady_clock::now();
  auto dur_ms = [&start]() -> int64_t {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  };
  constexpr std::string_view kStage = "execute";

  // A bad continue branch is the task's own fault: no model was asked and
  // nothing was spent.
  if (auto b = taskBase(t.context_refs, "main"); !b) {
    r.reportFail(ctx, t.id, base::Errorf("execute: %w", b.error()));
    return;
  }

  // Without a base endpoint the model stays empty and providerForModel is asked with "".
  const std::string model = r.baseEndpoint() ? r.selectModelFor(t) : "";
  auto answers = std::make_shared<AnswerLog>();
  auto provider = r.providerForModel(model, answers);
  if (!provider) {
    r.emitDiagFail(ctx, t, model, dur_ms(), "provider",
                   record::ScrubDetail(provider.error().text()));
    r.ledgerTokens(ctx, t.id, r.endpointForModel(model), 0, 0, kStage);
    r.reportFail(ctx, t.id, base::Errorf("execute: %w", provider.error()));
    return;
  }
  // A null result means the provider cannot make tool calls, and the task fails as a config
  // problem.
  llm::ToolCaller* caller = llm::AsToolCaller(provider->get());
  if (caller == nullptr) {
    r.emitDiagFail(
        ctx, t, model, dur_ms(), "config",
        base::Sprintf("model %q does not support tool calls", model));
    r.ledgerTokens(ctx, t.id, r.endpointForModel(model), 0, 0, kStage);
    r.reportFail(
        ctx, t.id,
        base::Errorf("executor: model %q does not support tool calls", model));
    return;
  }

  // Cancelled on every way out (the canceler's destructor).
  auto exec = base::WithCancel(ctx);
  // Only the run itself uses exec_ctx; diagnostics, the ledger and reports keep using ctx.
  const base::Context& exec_ctx = exec.first;
  const base::Canceler& cancel_exec = exec.second;

  // The policy is fetched with the handler's context. On failure the task is refused rather than
  // run without a gate.
  auto policy = r.client().GetRunnerPolicy(ctx, t.project);
  if (!policy) {
    r.emitDiagFail(ctx, t, model, dur_ms(), "policy",
                   record::ScrubDetail(policy.error().text()));
    r.reportFail(
        ctx, t.id,
        base::Errorf("resolve command policy for project %q: %w (refusing to "
                     "execute ungated; an unconfigured project would have "
                     "answered permissively)",
                     t.project, policy.error()));
    return;
  }

  // The coordinator calls use the handler's context, so they still work
  // once the execution context is cancelled.
  auto on_turn = [&](const executor::TurnProgress& p) {
    base::Logf("task %s: turn %d/%d tools=%s tokens=%d%s", t.id, p.turn,
               p.max_turns, base::Join(p.tools, ","),
               p.tokens_in + p.tokens_out,
               p.commands.empty() ? std::string()
                                  : " cmds=" + base::Join(p.commands, " | "));
    // A failed heartbeat is only logged and does not stop the run.
    if (auto st = r.client().Heartbeat(
            ctx, r.workerID(), base::Sprintf("turn %d/%d", p.turn, p.max_turns),
            r.guaranteedTier());
        !st) {
      base::Logf("heartbeat progress: %v", st.error());
    }
    // Each turn polls for cancellation. A failed poll counts as not cancelled, so the run
    // continues.
    auto cancelled = r.client().TaskCancelled(ctx, t.id);
    if (!cancelled || !*cancelled) return;
    base::Logf("task %s: cancelled by operator at turn %d, stopping", t.id,
               p.turn);
    // This cancels only exec_ctx, so the run sees a cancelled context while coordinator calls
    // still work.
    cancel_exec();
  };

  executeOutcome o =
      runExecute(exec_ctx, *caller, r.cfg().executor, r.cfg().name, t, on_turn,
                 policy->command_mode, policy->allowed_commands);
  // On an executor error the tokens actually spent are still booked before the failure is
  // reported.
  if (o.err) {
    r.emitDiagFail(ctx, t, model, dur_ms(), "executor",
                   record::ScrubDetail(o.err->text()));
    r.ledgerAnswered(ctx, t.id, model, o.TokensIn, o.TokensOut, kStage,
                     answers.get());
    r.reportFail(ctx, t.id, base::Errorf("execute: %w", *o.err));
    return;
  }

  std::string text = o.Text;
  // Work that was not committed can still complete when a continuation finds its changes already
  // on the continue branch.
  if (!o.Committed) {
    executeVerdict v = classifyExecuteOutcome(o, t.context_refs);
    if (!v.complete) {
      r.emitDiagFail(ctx, t, model, dur_ms(), "executor", "no change produced");
      r.ledgerAnswered(ctx, t.id, model, o.TokensIn, o.TokensOut, kStage,
                       answers.get());
      r.reportFail(ctx, t.id,
                   base::Errorf("execute: no change produced (%s)",
                                base::TrimSpace(o.Text)));
      return;
    }
    text = v.text;
  }

  r.emitDiagOK(ctx, t, model, dur_ms(), o.TokensIn, o.TokensOut, kStage);
  // If the coordinator refuses the completion, it is logged and nothing is booked, as in the draft
  // path.
  if (auto st = r.completeTask(ctx, t.id, text); !st) {
    base::Logf("report execute completion for %s: %v", t.id, st.error());
    return;
  }
  r.ledgerAnswered(ctx, t.id, model, o.TokensIn, o.TokensOut, kStage,
                   answers.get());
  if (o.Committed) {
    base::Logf("executed task %s -> %s (passed=%v, model=%s)", t.id,
               machineLine(text), o.Passed, model);
  } else {
    base::Logf(
        "executed task %s -> continuation complete on existing branch "
        "(verified=%v, model=%s)",
        t.id, o.Verified, model);
  }
}

}  // namespace kelvo::runner
