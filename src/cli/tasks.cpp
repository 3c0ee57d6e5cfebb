/*
 * Implements the task subcommands that create, complete, claim, cancel, retag and revalidate tasks
 * through the coordinator client. CmdTaskAdd takes the brief from exactly one source and validates
 * extra words and the schedule. It then runs the target and deliverable guards, parses the
 * dependencies, and refuses an execute row with no pipeline before it calls CreateTask.
 * CmdTaskDone builds the write-once result ref, choosing among already-landed, branch, no-branch
 * and prose forms; prose is only allowed after the coordinator reports the task belongs to no
 * pipeline. On success the commands print their outcome to Out() and return through FinishOutput.
 */
#include "cli/tasks.h"

#include <iostream>
#include <iterator>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/session_name.h"
#include "cli/task_guards.h"
#include "record/schedule.h"
#include "record/task.h"

namespace kelvo::cli {
namespace {

// Only trailing whitespace from this set is trimmed from a --file brief; leading whitespace is
// kept.
constexpr std::string_view kBriefSpace = "\t\n\v\f\r ";

// A branch or pr value goes onto the reference's machine line, where a
// blank would start a new key and a line break would push the rest into
// the note.
base::Status CheckMachineValue(std::string_view flag, std::string_view value) {
  // Reading bytes as unsigned char lets UTF-8 bytes of 0x80 and above pass, while space, every
  // control below it, and DEL are refused; "fix/a b" fails at the space.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7F) {
      return base::Fail(
          "task done: --%s %q holds white space or a control character, "
          "which would corrupt the result ref's machine line",
          flag, value);
    }
  }
  return base::Ok();
}

// An empty list travels as null, as the coordinator's other clients send it.
record::StrList ToStrList(std::vector<std::string> items) {
  if (items.empty()) return record::StrList();
  return record::StrList(std::move(items));
}

}  // namespace

// Reads the configuration on each call so --project defaults to the configured project, or
// "default" when none is set. --complexity-strict and --tier-strict both write tierStrict, so
// either one turns it on.
std::unique_ptr<base::FlagSet> taskAddFlagSet(taskAddOpts* o) {
  auto fs = NewFlagSet("task add");
  Config cfg = LoadConfig();
  std::string project = cfg.project.empty() ? "default" : cfg.project;
  fs->StringVar(&o->taskType, "type", "", "task type (freeform label)");
  fs->IntVar(&o->priority, "priority", 3, "priority 1 (top) .. 4");
  fs->StringVar(&o->pipeline, "pipeline", "",
                "pipeline template: draft-review, execute-review, plan-execute "
                "(decompose into subtasks, each reviewed+landed), or "
                "plan-execute-shared (subtasks on one branch, single "
                "review+land)");
  fs->BoolVar(&o->noPipeline, "no-pipeline", false,
              "create this execute row with NO pipeline, so nothing will ever "
              "review it (deliberate; forge #930)");
  fs->StringVar(&o->caps, "caps", "", "comma-separated required capabilities");
  fs->StringVar(&o->files, "files", "", "comma-separated context files/refs");
  fs->StringVar(&o->project, "project", project,
                "project this task belongs to");
  fs->IntVar(&o->complexity, "complexity", 0,
             "minimum worker complexity 1-100 (0 = any); routes to a "
             "strong-enough runner");
  fs->BoolVar(&o->tierStrict, "complexity-strict", false,
              "never fall back to a lower-complexity worker after the grace "
              "window");
  fs->BoolVar(&o->tierStrict, "tier-strict", false,
              "deprecated alias for --complexity-strict");
  fs->StringVar(&o->schedule, "schedule", "",
                "only dispatch inside this window, e.g. \"22:00-08:00\" or "
                "\"09:00-17:00 Mon-Fri\" (coordinator local time)");
  fs->StringVar(&o->fileFlag, "file", "",
                "read the brief verbatim from the named file (use \"-\" for "
                "stdin)");
  fs->StringVar(&o->target, "target", "",
                "identifier for the work this task targets; warns if an OPEN "
                "task already targets it");
  fs->BoolVar(&o->targetStrict, "target-strict", false,
              "refuse to create the task when an open task already targets "
              "it (default is to warn and create)");
  fs->StringVar(&o->deliverable, "deliverable", "",
                "symbol the finished work must contain (function, flag, test "
                "name, path); warns if it already exists in the repo");
  fs->BoolVar(&o->deliverableStrict, "deliverable-strict", false,
              "refuse to create the task when --deliverable already exists "
              "(default is to warn and create)");
  fs->StringVar(&o->deliverableRepo, "deliverable-repo", "",
                "repo to search for --deliverable (default: current "
                "directory)");
  fs->StringVar(&o->deps, "deps", "",
                "comma-separated task ids that must be 'done' before this "
                "task can be claimed");
  return fs;
}

std::vector<std::string> splitList(std::string_view text) {
  if (text.empty()) return {};
  return base::Split(text, ",");
}

std::string warnNoDispatchBehaviour(std::string_view type) {
  if (HasDispatchBehaviour(type)) return "";
  return base::Sprintf(
      "warning: task type %q has no dispatch behaviour — it will not be "
      "picked up by the executor or review stages\n",
      type);
}

// A "review" type never warns. Each cap is trimmed first, so splitting "a, can-review" still
// matches; an empty type is shown as "(none)", and at most one warning is returned.
std::string warnUnrecordableReview(std::string_view type,
                                   const std::vector<std::string>& caps) {
  if (type == "review") return "";
  for (const std::string& c : caps) {
    if (base::TrimSpace(c) != "can-review") continue;
    return base::Sprintf(
        "warning: this task requires can-review but its type is %s, not "
        "\"review\" — `kelvo review` filters on type, so no verdict can be "
        "recorded against it; re-create it with --type review\n",
        type.empty() ? std::string_view("(none)") : type);
  }
  return "";
}

// The machine line comes first and the note after a blank line, so the note may hold newlines;
// with branch "fix/x" and pr "12" the first line ends in " pr=12".
std::string resultRefFor(std::string_view branch, bool committed, bool passed,
                         std::string_view pr, std::string_view note) {
  std::string ref = base::Sprintf("branch=%s committed=%v passed=%v", branch,
                                  committed, passed);
  if (!pr.empty()) ref += base::Sprintf(" pr=%s", pr);
  return ref + "\n\n" + std::string(note);
}

// Local checks (brief, extra words, schedule) run before any network call, the duplicate guards
// may refuse before anything is written, and CreateTask is the last step that can fail.
base::Status CmdTaskAdd(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  // 1. Leading brief, then the flags.
  Leading lead = TakeLeading(args);
  taskAddOpts o;
  auto fs = taskAddFlagSet(&o);
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);
  const Args& leftover = fs->Args();

  // 2-4. The brief, from exactly one place.
  std::string brief;
  // Only a non-empty leading word conflicts with --file; an empty leading word does not.
  bool leading_brief = lead.found && !lead.value.empty();
  if (!o.fileFlag.empty()) {
    if (leading_brief) {
      return base::Fail("task add: pass a brief or --file, not both");
    }
    std::string content;
    if (o.fileFlag == "-") {
      // Reads standard input to end of file; reaching the end is normal, and only a bad stream
      // counts as a read error.
      content.assign(std::istreambuf_iterator<char>(In()),
                     std::istreambuf_iterator<char>());
      if (In().bad()) {
        return base::Fail("task add: --file %s: %s", o.fileFlag,
                          "read error on standard input");
      }
    } else {
      auto read = base::ReadFile(o.fileFlag);
      if (!read) {
        return base::Fail("task add: --file %s: %w", o.fileFlag, read.error());
      }
      content = std::move(*read);
    }
    // A file holding only whitespace trims to an empty brief and is refused.
    brief = std::string(base::TrimRight(content, kBriefSpace));
    if (brief.empty()) {
      return base::Fail("task add: --file %s: brief is empty", o.fileFlag);
    }
  } else if (lead.found) {
    brief = lead.value;
  } else if (!leftover.empty()) {
    // The brief came after the flags, as in `task add -type x "fix it"`.
    brief = leftover[0];
  } else {
    return base::Fail(
        "task add: brief is required: kelvo task add \"<brief>\" [flags], or "
        "--file <path>");
  }
  // How many leftover words the brief used up: 0 when it came from --file or the leading word, 1
  // when it was leftover[0]. For `-type x "a" "b"` the brief is "a" and "b" is reported.
  size_t first_extra = (!o.fileFlag.empty() || lead.found) ? 0 : 1;
  if (leftover.size() > first_extra) {
    return base::Fail(
        "unexpected argument %q — it would be silently discarded\n  this "
        "command only accepts one positional (the brief); flags may appear "
        "before or after it\n  usage: kelvo task add \"<brief>\" [flags]",
        leftover[first_extra]);
  }

  // 5. The dispatch window.
  if (!base::TrimSpace(o.schedule).empty()) {
    if (auto parsed = record::ParseSchedule(o.schedule); !parsed) {
      return base::Unexpected(parsed.error());
    }
  }

  // 6-8. Context references and the duplicate-work guards.
  std::vector<std::string> refs = splitList(o.files);
  if (!o.target.empty()) {
    OpenTaskResult open =
        CheckOpenTasks(ctx, client, o.project, o.target, Clock().Now());
    // A true result means refuse (strict mode with an open match); otherwise any warning has gone
    // to Err() and the target is recorded as a "target:" context ref.
    if (reportOpenTasks(Err(), o.targetStrict, open)) {
      return FinishOutput(base::Fail(
          "task add: an open task already targets %q and --target-strict was "
          "set",
          o.target));
    }
    refs.push_back("target:" + o.target);
  }
  if (!o.deliverable.empty()) {
    Err() << deliverableSymbolAdvice(o.deliverable);
    DeliverableResult found =
        CheckDeliverable(ctx, o.deliverableRepo, o.deliverable);
    if (reportDeliverable(Err(), o.deliverableStrict, found)) {
      return FinishOutput(base::Fail(
          "task add: %q already exists and --deliverable-strict was set",
          o.deliverable));
    }
  }

  // 9. Dependencies.
  std::vector<std::string> deps;
  // Each id is trimmed, and "a,,b" or a trailing comma fails here, so no empty id is ever sent as
  // a dependency.
  if (!o.deps.empty()) {
    for (const std::string& d : base::Split(o.deps, ",")) {
      std::string_view id = base::TrimSpace(d);
      if (id.empty()) {
        return FinishOutput(base::Fail(
            "task add: --depends contains an empty element after splitting on "
            "comma; an unsatisfiable dependency id would block the task "
            "forever"));
      }
      deps.emplace_back(id);
    }
  }

  // 10-11. The unreviewable-row refusal, then the task.
  record::Task task;
  task.brief = brief;
  task.type = o.taskType;
  task.priority = o.priority;
  task.pipeline = o.pipeline;
  std::vector<std::string> caps = splitList(o.caps);
  task.required_caps = ToStrList(caps);
  task.context_refs = ToStrList(refs);
  task.project = o.project;
  task.complexity = o.complexity;
  task.tier_strict = o.tierStrict;
  task.schedule = o.schedule;
  task.deps = ToStrList(deps);
  // Checked after the task is built because IsExecuteRow decides from its fields; passing
  // -no-pipeline is the only way to create such a row without a pipeline.
  if (task.IsExecuteRow() && o.pipeline.empty() && !o.noPipeline) {
    return FinishOutput(base::Fail(
        "task add: this is an execute row (type=%q, caps=%s) and a row with "
        "no pipeline can never be reviewed, so its result would be final and "
        "unopposed. Pass -pipeline <template> (e.g. -pipeline execute-review) "
        "to give it a review stage, or -no-pipeline to create it unreviewed "
        "on purpose",
        o.taskType, ListText(caps)));
  }
  auto id = client.CreateTask(ctx, task);
  if (!id) return FinishOutput(base::Unexpected(id.error()));

  // 12-13. The id, then the warnings.
  Out() << *id << "\n";
  // The id is flushed before any warning is written, so it comes out first.
  Out().flush();
  Err() << warnNoDispatchBehaviour(o.taskType)
        << warnUnrecordableReview(o.taskType, caps);
  return FinishOutput();
}

// The ref form is chosen by precedence: -already-landed, then -branch, then -no-branch, and a
// prose note only when the coordinator finds no pipeline for the task.
base::Status CmdTaskDone(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  Leading lead = TakeLeading(args);
  auto fs = NewFlagSet("task done");
  std::string* note = fs->String("note", "done", "result note");
  std::string* branch = fs->String(
      "branch", "",
      "branch the work is on; emits the machine-readable first line the "
      "reactor needs to open a review");
  bool* committed =
      fs->Bool("committed", true,
               "whether the work was committed (only meaningful with -branch)");
  bool* passed = fs->Bool(
      "passed", true,
      "whether the work's own checks passed (only meaningful with -branch)");
  std::string* pr =
      fs->String("pr", "", "PR number, recorded on the machine line as pr=<n>");
  bool* no_branch =
      fs->Bool("no-branch", false,
               "this task produced no branch (diagnosis-only, nothing built); "
               "required to close a PIPELINE task without -branch");
  bool* already = fs->Bool(
      "already-landed", false,
      "the work is already on main (duplicate, superseded); closes the "
      "pipeline cleanly with no review — requires -branch and/or -pr as "
      "evidence");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);
  if (!lead.found) {
    return base::Fail("task id is required: kelvo task done <id>");
  }
  const std::string& id = lead.value;
  if (auto st =
          rejectLeftoverArgs("kelvo task done <id> [flags]",
                             "use -note to record a result note", fs->Args());
      !st) {
    return st;
  }
  // Both values are checked even on paths that never use them; an empty value passes.
  if (auto st = CheckMachineValue("branch", *branch); !st) return st;
  if (auto st = CheckMachineValue("pr", *pr); !st) return st;

  std::string ref;
  if (*already) {
    if (branch->empty() && pr->empty()) {
      return base::Fail(
          "-already-landed needs evidence: prefer -pr <n> alone, which "
          "preserves the executor's report; -branch <name> is valid evidence "
          "too but replaces it\n  closing as already-landed marks the "
          "pipeline done with NO review, and\n  nothing verifies the claim — "
          "so it must name where the work landed\n  e.g. kelvo task done %s "
          "-already-landed -pr 123 -note '<why>'",
          id);
    }
    ref = "already-landed=true";
    if (!branch->empty()) ref += " branch=" + *branch;
    if (!pr->empty()) ref += " pr=" + *pr;
    // With -pr 123 and -note x this gives "already-landed=true pr=123\n\nx".
    ref += "\n\n" + *note;
  } else if (!branch->empty()) {
    ref = resultRefFor(*branch, *committed, *passed, *pr, *note);
  } else if (*no_branch) {
    ref = "committed=false no-branch\n\n" + *note;
  } else {
    // A prose result would strand a pipeline draft for good (the reference
    // is write-once), so it goes out only when the coordinator says the
    // task belongs to no pipeline.
    auto p = client.PipelineByTaskID(ctx, id);
    if (p) {
      return base::Fail(
          "task %s belongs to pipeline %q, so its result ref is parsed by the "
          "reactor to open a review — a prose note would strand it (forge "
          "#599)\n  pass -branch <name> [-pr <n>] to record the work, e.g.\n  "
          "    kelvo task done %s -branch fix/my-change -pr 123 -note "
          "'<report>'\n  or -already-landed if the work is already on main "
          "(duplicate, superseded)\n  or -no-branch if this task genuinely "
          "built nothing (diagnosis only)\n⚠ result_ref is write-once, so "
          "this cannot be corrected after the fact",
          id, p->parent_task, id);
    }
    // Any lookup error other than not-found refuses, because prose on a pipeline task could not be
    // corrected later.
    if (!base::Is(p.error(), apiclient::ErrNotFound)) {
      return base::Fail(
          "task done: cannot tell whether %s belongs to a pipeline: %w", id,
          p.error());
    }
    // With no -note this records the flag default, "done".
    ref = *note;
  }
  if (auto st = client.CompleteTask(ctx, id, ref); !st) return st;
  Out() << base::Sprintf("task %s done\n", id);
  // The same condition that chose the no-branch ref, so the note is printed only for that kind of
  // result.
  if (*no_branch && branch->empty() && !*already) {
    Out() << base::Sprintf(
        "note: %s recorded committed=false with no branch — if this is a "
        "pipeline task the reactor will FAIL its parent with \"result ref "
        "parses but names no branch\". That is the accurate refusal rather "
        "than the misleading \"does not parse\"; use -already-landed instead "
        "if the work is in fact on main.\n",
        id);
  }
  return FinishOutput();
}

base::Status CmdTaskClaim(const base::Context& ctx, apiclient::Client& client,
                          const Args& args) {
  Leading lead = TakeLeading(args);
  auto fs = NewFlagSet("task claim");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);
  if (!lead.found) {
    return base::Fail("task id is required: kelvo task claim <id>");
  }
  Config cfg = LoadConfig();
  // The configured worker is required and is resolved to a session name before the claim is sent.
  if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
  auto name = resolveSessionName(ctx, client, cfg.worker);
  if (!name) return base::Fail("cannot claim %s: %w", lead.value, name.error());
  if (auto st = client.ClaimTask(ctx, lead.value, *name); !st) return st;
  Out() << base::Sprintf("claimed %s\n", lead.value);
  return FinishOutput();
}

base::Status CmdTaskCancel(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  Leading lead = TakeLeading(args);
  auto fs = NewFlagSet("task cancel");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);
  if (!lead.found) {
    return base::Fail("task id is required: kelvo task cancel <id>");
  }
  // The task id is passed to CancelPipeline, and the reply's previous status is echoed.
  auto reply = client.CancelPipeline(ctx, lead.value);
  if (!reply) return base::Unexpected(reply.error());
  Out() << base::Sprintf("pipeline %s cancelled (was %s)\n", lead.value,
                         reply->previous);
  return FinishOutput();
}

base::Status CmdTaskProject(const base::Context& ctx, apiclient::Client& client,
                            const Args& args) {
  // The last word is the project and every earlier word is a task id, so `a b web` retags a and b;
  // no flags are parsed.
  if (args.size() < 2) {
    return base::Fail("usage: kelvo task project <id...> <project>");
  }
  const std::string& project = args.back();
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    // Stops at the first failure, and the tasks retagged before it stay retagged and already
    // printed.
    if (auto st = client.SetTaskProject(ctx, args[i], project); !st) {
      return FinishOutput(base::Fail("retag task %s: %w", args[i], st.error()));
    }
    Out() << base::Sprintf("task %s -> project %s\n", args[i], project);
  }
  return FinishOutput();
}

base::Status CmdTaskRevalidate(const base::Context& ctx,
                               apiclient::Client& client, const Args& args) {
  if (args.empty() || base::TrimSpace(args[0]).empty()) {
    return base::Fail("usage: kelvo task revalidate <task-id>");
  }
  // The id is trimmed before use, and any words after it are not read.
  std::string id(base::TrimSpace(args[0]));
  auto r = client.RevalidateTask(ctx, id);
  if (!r) return base::Unexpected(r.error());
  if (r->passed) {
    Out() << base::Sprintf(
        "task %s revalidated: verdict updated to passing on branch %s "
        "(pipeline %s, draft %s)\n",
        id, r->branch, r->pipeline, r->draft);
  } else {
    Out() << base::Sprintf(
        "task %s revalidated: verdict unchanged — still failing on branch %s "
        "(pipeline %s, draft %s)\n",
        id, r->branch, r->pipeline, r->draft);
  }
  return FinishOutput();
}

}  // namespace kelvo::cli
