/*
 * Prints one task from the coordinator client as "label: value" lines, then a pipeline block, then
 * the brief. taskShow parses the leading id and --brief-only, fetches the task with GetTask, and
 * either prints only the brief or prints the fields, the pipeline block and the brief.
 * showPipelineInfo looks the pipeline up by task id and names the shown task's role in it. It then
 * spends one extra GetTask call per draft, review and subtask to list their statuses, and warns
 * when any of them is failed or cancelled. CmdTaskShow runs taskShow on Out() and hands its status
 * to FinishOutput.
 */
#include "cli/task_show.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "record/pipeline.h"
#include "record/task.h"

namespace kelvo::cli {
namespace {

// An empty value prints nothing, so fields the task leaves unset add no line.
void printFieldOn(std::ostream& out, std::string_view label,
                  std::string_view value) {
  if (!value.empty()) out << label << ": " << value << "\n";
}

// Zero counts as unset, so a task with no priority, such as d1 in the tests, shows no priority
// line.
void printNumField(std::ostream& out, std::string_view label, int64_t n) {
  if (n != 0) out << label << ": " << n << "\n";
}

// Adds a newline only when the brief lacks one: "draft it" prints as "draft it\n", while "the
// whole job\n" is written unchanged.
void printBrief(std::ostream& out, std::string_view brief) {
  if (brief.empty()) return;
  out << brief;
  if (brief.back() != '\n') out << "\n";
}

// Any GetTask failure, not only a missing task, becomes "(unresolved)" and the error is dropped,
// so one bad stage does not abort the listing.
std::string getTaskStatus(const base::Context& ctx, apiclient::Client& client,
                          const std::string& id) {
  auto t = client.GetTask(ctx, id);
  return t ? t->status : "(unresolved)";
}

struct stageInfo {
  std::string label;
  std::string status;
};

}  // namespace

// Never returns an error: not-found means the task is in no pipeline and prints nothing, and any
// other lookup error becomes a single warning line.
void showPipelineInfo(const base::Context& ctx, apiclient::Client& client,
                      std::string_view id, std::ostream& out) {
  auto p = client.PipelineByTaskID(ctx, id);
  if (!p) {
    if (base::Is(p.error(), apiclient::ErrNotFound)) return;
    out << "\n⚠ pipeline lookup failed: " << p.error().text() << "\n";
    return;
  }
  // Stays "(unknown)" when the id matches none of the pipeline's roles.
  std::string stage = "(unknown)";
  if (id == p->parent_task) {
    stage = "parent";
  } else if (id == p->draft_task) {
    stage = "draft";
  } else if (id == p->review_task) {
    stage = "review";
  } else {
    for (const std::string& sub : p->subtasks) {
      if (sub == id) {
        stage = base::Sprintf("subtask (%s)", sub);
        break;
      }
    }
  }
  out << "\npipeline:\n";
  printFieldOn(out, "  parent", p->parent_task);
  printFieldOn(out, "  current stage", stage);
  printFieldOn(out, "  attempts", attemptsLine(&*p));

  // Stages are listed as draft, then review, then subtasks in pipeline order; the parent is never
  // listed, and empty draft or review ids are skipped without a fetch.
  std::vector<stageInfo> stages;
  if (!p->draft_task.empty())
    stages.push_back({"draft", getTaskStatus(ctx, client, p->draft_task)});
  if (!p->review_task.empty())
    stages.push_back({"review", getTaskStatus(ctx, client, p->review_task)});
  for (const std::string& sub : p->subtasks)
    stages.push_back({"subtask:" + sub, getTaskStatus(ctx, client, sub)});
  out << "  stages:\n";
  bool stuck = false;
  for (const stageInfo& s : stages) {
    out << "    - " << s.label << ": " << s.status << "\n";
    // Statuses are compared exactly, so "canceled" (one l) does not count as stuck; a single
    // failed or cancelled stage is enough.
    stuck = stuck || s.status == "failed" || s.status == "cancelled";
  }
  if (!stuck) return;
  // A non-parent task gets the dependency wording with its id quoted by %q, as in task "d1"; the
  // parent gets the pipeline-level wording.
  if (id != p->parent_task) {
    out << base::Sprintf(
        "  ** WARNING: a stage in this pipeline has status failed or "
        "cancelled — task %q will never become eligible while a dependency "
        "is stuck in a terminal state.\n",
        id);
  } else {
    out << "  ** WARNING: a stage in this pipeline has status failed or "
           "cancelled — the pipeline can no longer advance normally.\n";
  }
}

// A usage error returns before any request is made, and a failed GetTask is the only error the
// full display can return.
base::Status taskShow(const base::Context& ctx, apiclient::Client& client,
                      const Args& args, std::ostream& out) {
  Leading lead = TakeLeading(args);
  auto fs = NewFlagSet("task show");
  bool* brief_only = fs->Bool("brief-only", false, "print only the brief text");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return st;
  // The blank check trims spaces, so "  " is refused, but a non-blank id is sent untrimmed.
  if (!lead.found || base::TrimSpace(lead.value).empty())
    return base::Fail("usage: kelvo task show <task-id>");
  const std::string& id = lead.value;
  auto t = client.GetTask(ctx, id);
  if (!t) return base::Unexpected(t.error());
  if (*brief_only) {
    out << t->brief;
    // An empty brief still prints a newline, so --brief-only on r1 prints "\n".
    if (t->brief.empty() || t->brief.back() != '\n') out << "\n";
    return base::Ok();
  }
  printFieldOn(out, "id", t->id);
  printFieldOn(out, "status", t->status);
  printFieldOn(out, "type", t->type);
  printFieldOn(out, "project", t->project);
  printNumField(out, "priority", t->priority);
  printNumField(out, "complexity", t->complexity);
  printFieldOn(out, "assigned worker", t->assigned_worker);
  printFieldOn(out, "required caps", base::Join(t->required_caps, ", "));
  printFieldOn(out, "context refs", base::Join(t->context_refs, ", "));
  printFieldOn(out, "result ref", t->result_ref);
  printFieldOn(out, "pipeline id", t->pipeline);
  // The pipeline block goes between the fields and the brief; its leading "\n" puts a blank line
  // after the fields.
  showPipelineInfo(ctx, client, id, out);
  out << "\n";
  printBrief(out, t->brief);
  return base::Ok();
}

base::Status CmdTaskShow(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  // Writes to the process's Out() and lets FinishOutput settle the returned status.
  return FinishOutput(taskShow(ctx, client, args, Out()));
}

}  // namespace kelvo::cli
