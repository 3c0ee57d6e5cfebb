/*
 * Implements the kelvo review subcommands. CmdReview takes the first argument as the subcommand
 * and passes the rest to list, show, claim, approve or reject. Every command except list resolves
 * its id through findReviewTask, which lists all tasks and accepts a prefix only when it picks out
 * exactly one review-type task, so approve and reject only ever post verdicts for review tasks.
 * Approve and reject build one verdict string ("approve", "approve: <condition>", "reject:
 * <reason>" or "reject:escalate: <reason>") and send it with ReviewTask. Caveats come from
 * draftCaveats reading key=value fields in a task's context references, and list also prints
 * approved pipelines with the branch parsed from their draft verdict.
 */
#include "cli/review.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/session_name.h"
#include "record/pipeline.h"

namespace kelvo::cli {
namespace {

// Printed once, below the first table, when at least one listed row is final; the ⛔ LAST marker
// inside a row comes from attemptsCell, not from here.
constexpr char kLastFootnote[] =
    "⛔ LAST = the next reject on that row is TERMINAL and ends the "
    "pipeline.\n";

// One reference per line, in stored order; the same text is shown by show and scanned for the
// list's caveat cell.
std::string JoinRefs(const record::Task& t) {
  std::vector<std::string> refs(t.context_refs.begin(), t.context_refs.end());
  return base::Join(refs, "\n");
}

// A blank id is taken as none: as a prefix it would match every task.
bool BlankId(const Args& args) {
  return args.empty() || base::TrimSpace(args[0]).empty();
}

// Arguments are joined with single spaces, so spacing between arguments is lost while spacing
// inside one argument is kept.
std::string JoinWords(Args::const_iterator begin, Args::const_iterator end) {
  return base::Join(std::vector<std::string>(begin, end), " ");
}

// Read-only, so the id is resolved with purpose "read", whose refusals point at result_ref instead
// of telling the user to re-queue.
base::Status cmdReviewShow(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  if (BlankId(args)) return base::Fail("usage: kelvo review show <task-id>");
  auto t = findReviewTask(ctx, client, args[0], "read");
  if (!t) return base::Unexpected(t.error());
  Out() << base::Sprintf("Review task %s  [%s]\nProject: %s\n\n%s\n", t->id,
                         t->status, t->project, t->brief);
  // A failed pipeline lookup is not an error: attemptsLine gets nullptr, as the show test does
  // with a 404.
  auto p = client.PipelineByTaskID(ctx, t->id);
  Out() << base::Sprintf("Attempts: %s\n", attemptsLine(p ? &*p : nullptr));
  if (t->context_refs.empty()) {
    Out() << "\n(no change attached to this review task)\n";
    return FinishOutput();
  }
  Out() << base::Sprintf("\n--- change under review ---\n%s\n", JoinRefs(*t));
  // Caveats from all references, deduplicated in order of first appearance: refs "ran-long=true"
  // and "resumed=true ran-long=true" give ran-long, resumed.
  std::vector<std::string> seen;
  for (const std::string& ref : t->context_refs) {
    for (std::string& c : draftCaveats(ref)) {
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) {
        seen.push_back(std::move(c));
      }
    }
  }
  if (!seen.empty()) {
    Out() << "\n⚠ CAVEATS\n";
    for (const std::string& c : seen) {
      if (c == "ran-long") {
        Out() << "  ran-long     hit the turn cap; work is real but the run "
                 "was cut short\n";
      } else if (c == "interrupted") {
        Out() << "  interrupted  interrupted mid-run; the draft is partial "
                 "by definition\n";
      } else {
        // draftCaveats yields only its three words, so this last branch is always "resumed".
        Out() << "  resumed      the diff contains commits this run did not "
                 "produce\n";
      }
    }
  }
  return FinishOutput();
}

// Nothing is sent when the config has no worker or the worker can't be resolved to a session name;
// the claim is made under that name.
base::Status cmdReviewClaim(const base::Context& ctx, apiclient::Client& client,
                            const Args& args) {
  if (BlankId(args)) return base::Fail("usage: kelvo review claim <task-id>");
  auto t = findReviewTask(ctx, client, args[0], "write");
  if (!t) return base::Unexpected(t.error());
  Config cfg = LoadConfig();
  if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
  auto name = resolveSessionName(ctx, client, cfg.worker);
  if (!name) return base::Fail("cannot claim %s: %w", t->id, name.error());
  if (auto st = client.ClaimTask(ctx, t->id, *name); !st) return st;
  Out() << base::Sprintf("claimed %s\n", t->id);
  return FinishOutput();
}

base::Status cmdReviewApprove(const base::Context& ctx,
                              apiclient::Client& client, const Args& args) {
  constexpr char kUsage[] = "usage: kelvo review approve <task-id> [condition]";
  if (BlankId(args)) return base::Fail("%s", kUsage);
  // Everything after the id is the optional condition. Flag-like words are refused before any
  // lookup, with no flags allowed; the tests show "--" refused and a lone "-" accepted.
  Args words(args.begin() + 1, args.end());
  if (auto st = rejectFlaglikeArg("kelvo review approve <task-id> [condition]",
                                  words, {});
      !st) {
    return st;
  }
  auto t = findReviewTask(ctx, client, args[0], "write");
  if (!t) return base::Unexpected(t.error());
  // Trim, fold each CR and LF into a space, trim again: " wait\r\nfor" and "CI " join to "
  // wait\r\nfor CI ", trim to "wait\r\nfor CI" and become "wait  for CI", keeping the verdict and
  // the output on one line.
  std::string condition(base::TrimSpace(JoinWords(words.begin(), words.end())));
  std::string verdict = "approve";
  if (!condition.empty()) {
    std::replace(condition.begin(), condition.end(), '\r', ' ');
    std::replace(condition.begin(), condition.end(), '\n', ' ');
    condition = std::string(base::TrimSpace(condition));
    verdict = "approve: " + condition;
  }
  // A failed post returns its status before anything is printed; the test shows a 409 leaving the
  // output empty.
  if (auto st = client.ReviewTask(ctx, t->id, verdict); !st) return st;
  if (condition.empty()) {
    Out() << base::Sprintf("approved %s\n", t->id);
  } else {
    Out() << base::Sprintf("approved %s — %s\n", t->id, condition);
  }
  return FinishOutput();
}

base::Status cmdReviewReject(const base::Context& ctx,
                             apiclient::Client& client, const Args& args) {
  constexpr char kUsage[] =
      "kelvo review reject [--escalate] <task-id> <reason>";
  // --escalate may appear anywhere among the arguments; it is dropped and every other word kept in
  // order, so the first remaining word is the id.
  if (auto st = rejectFlaglikeArg(kUsage, args, {"--escalate"}); !st) {
    return st;
  }
  bool escalate = false;
  Args words;
  for (const std::string& w : args) {
    if (w == "--escalate") {
      escalate = true;
    } else {
      words.push_back(w);
    }
  }
  // An id and at least one reason word are required, but a reason of only spaces passes here and
  // becomes the default below.
  if (words.size() < 2 || base::TrimSpace(words[0]).empty()) {
    return base::Fail("usage: %s", kUsage);
  }
  auto t = findReviewTask(ctx, client, words[0], "write");
  if (!t) return base::Unexpected(t.error());
  std::string reason(
      base::TrimSpace(JoinWords(words.begin() + 1, words.end())));
  if (reason.empty()) reason = "changes requested";
  // Unlike approve, line breaks in the reason are sent unchanged ("bad\nline" stays in the
  // verdict); escalation changes only the prefix.
  std::string verdict = (escalate ? "reject:escalate: " : "reject: ") + reason;
  if (auto st = client.ReviewTask(ctx, t->id, verdict); !st) return st;
  if (escalate) {
    Out() << base::Sprintf("rejected %s AND ESCALATED to a higher tier: %s\n",
                           t->id, reason);
  } else {
    Out() << base::Sprintf("rejected %s: %s\n", t->id, reason);
  }
  return FinishOutput();
}

}  // namespace

// A key counts as set if any field is exactly key=true; other values such as "TRUE" or an empty
// one never clear it. Output order is fixed: "resumed=true interrupted=true ran-long=true" gives
// ran-long, interrupted, resumed.
std::vector<std::string> draftCaveats(std::string_view text) {
  bool ran_long = false, interrupted = false, resumed = false;
  for (const std::string& f : base::Fields(text)) {
    if (f.starts_with("ran-long=")) {
      ran_long = ran_long || f == "ran-long=true";
    } else if (f.starts_with("interrupted=")) {
      interrupted = interrupted || f == "interrupted=true";
    } else if (f.starts_with("resumed=")) {
      resumed = resumed || f == "resumed=true";
    }
  }
  std::vector<std::string> out;
  if (ran_long) out.push_back("ran-long");
  if (interrupted) out.push_back("interrupted");
  if (resumed) out.push_back("resumed");
  return out;
}

std::string reviewCaveatCell(const record::Task& task) {
  return base::Join(draftCaveats(JoinRefs(task)), ",");
}

// Drops everything up to the first ":", or nothing if there is none; 7 is the length of "branch=".
// "passed:branch=feat/x ok" gives "feat/x", "failed:no branch" gives "".
std::string branchFromDraftVerdict(std::string_view verdict) {
  if (size_t colon = verdict.find(':'); colon != std::string_view::npos) {
    verdict = verdict.substr(colon + 1);
  }
  for (const std::string& f : base::Fields(verdict)) {
    if (f.starts_with("branch=")) return f.substr(7);
  }
  return "";
}

base::Result<record::Task> findReviewTask(const base::Context& ctx,
                                          const apiclient::Client& client,
                                          std::string_view prefix,
                                          std::string_view purpose) {
  // Every task is fetched and filtered here by id prefix; an empty prefix would match all, which
  // BlankId keeps callers from passing.
  auto tasks = client.ListTasks(ctx, "", "");
  if (!tasks) return base::Unexpected(tasks.error());
  std::vector<const record::Task*> reviews, others;
  for (const record::Task& t : *tasks) {
    if (!t.id.starts_with(prefix)) continue;
    (t.type == "review" ? reviews : others).push_back(&t);
  }
  bool read = purpose == "read";
  // One review match wins even when non-review tasks share the prefix; the errors below only
  // explain why no single review was found.
  if (reviews.size() == 1) return *reviews[0];
  if (reviews.size() > 1) {
    return base::Fail("%q matches %d review tasks; use a longer id", prefix,
                      reviews.size());
  }
  if (others.size() == 1) {
    const record::Task& t = *others[0];
    // An empty type is shown as "(no type set)" so the message has no gap.
    std::string type = t.type.empty() ? "(no type set)" : t.type;
    return base::Fail(
        read ? "task %s exists but is type %s, not a review — to see its "
               "verdict look at the paired type:review row's result_ref"
             : "task %s exists but is type %s, not a review — re-queue it "
               "as a review task before recording a verdict",
        t.id, type);
  }
  if (others.size() > 1) {
    return base::Fail(
        read ? "%q matches %d tasks, none of them reviews — to see a verdict "
               "look at the paired type:review row's result_ref"
             : "%q matches %d tasks, none of them reviews — re-queue one as "
               "a review task before recording a verdict",
        prefix, others.size());
  }
  return base::Fail("no review task matching %q", prefix);
}

base::Status cmdReviewListWithOutput(const base::Context& ctx,
                                     apiclient::Client& client,
                                     const Args& args, std::ostream& out) {
  // --all also lists reviews whose status is done or failed.
  auto fs = NewFlagSet("review list");
  bool* all = fs->Bool("all", false, "include completed reviews");
  if (auto st = ParseFlags(*fs, args); !st) return st;
  auto tasks = client.ListTasks(ctx, "", "");
  if (!tasks) return base::Unexpected(tasks.error());
  std::map<std::string, record::Pipeline, std::less<>> active;
  // A failed active listing is ignored: rows then get the no-pipeline attempts cell ("0 of ?" in
  // the tests). A later pipeline for the same review replaces an earlier one.
  if (auto ps = client.ListPipelines(ctx, "active")) {
    for (const record::Pipeline& p : *ps) {
      if (!p.review_task.empty()) active[p.review_task] = p;
    }
  }
  struct reviewRow {
    std::string id, status, attempts;
    bool final = false;
    std::string caveats, project, brief;
  };
  std::vector<reviewRow> rows;
  // All tasks go into by_id, not only listed reviews, so the approved section can find parent
  // briefs and hidden done reviews; emplace keeps the first task for a repeated id, and the
  // pointers stay valid while *tasks lives.
  std::map<std::string, const record::Task*, std::less<>> by_id;
  for (const record::Task& t : *tasks) {
    by_id.emplace(t.id, &t);
    if (t.type != "review") continue;
    if (!*all && (t.status == "done" || t.status == "failed")) continue;
    auto p = active.find(t.id);
    const record::Pipeline* pipe = p == active.end() ? nullptr : &p->second;
    // final asks the pipeline whether a reject at its max attempts is terminal; any final row
    // triggers the footnote.
    rows.push_back(reviewRow{
        .id = t.id,
        .status = t.status,
        .attempts = attemptsCell(pipe),
        .final = pipe != nullptr && pipe->RejectIsTerminal(pipe->max_attempts),
        .caveats = reviewCaveatCell(t),
        .project = t.project,
        .brief = truncate(t.brief, 50),
    });
  }
  // Unlike the active listing, a failed approved listing fails the command, and it is fetched
  // before anything is written, so the output stays empty.
  auto approved = client.ListPipelines(ctx, "approved");
  if (!approved) return base::Unexpected(approved.error());
  base::TabWriter tw(&out);
  if (!rows.empty()) {
    tw.Write("ID\tSTATUS\tATTEMPTS\tCAVEATS\tPROJECT\tBRIEF\n");
    bool any_final = false;
    for (const reviewRow& r : rows) {
      tw.Printf("%s\t%s\t%s\t%s\t%s\t%s\n", CleanCell(r.id),
                CleanCell(r.status), r.attempts, r.caveats,
                CleanCell(r.project), CleanCell(r.brief));
      any_final = any_final || r.final;
    }
    tw.Flush();
    if (any_final) out << kLastFootnote;
  }
  if (!approved->empty()) {
    // A blank line separates the sections only when both are printed.
    if (!rows.empty()) out << "\n";
    tw.Write("AWAITING REVIEW BEFORE LAND\n");
    tw.Write("ID\tREVIEW ID\tBRANCH\tCONDITION\tBRIEF\n");
    for (const record::Pipeline& p : *approved) {
      std::string condition = "-";
      auto review = by_id.find(p.review_task);
      // A condition shows only for an approve with text after "approve:" (8 characters): "approve:
      // keep the flag off   " shows "keep the flag off"; any other result stays "-".
      if (review != by_id.end() && review->second->type == "review" &&
          review->second->result_ref.starts_with("approve:")) {
        condition = truncate(
            base::TrimSpace(
                std::string_view(review->second->result_ref).substr(8)),
            40);
      }
      // The brief of the change waiting to land: its parent task's.
      std::string brief;
      if (auto parent = by_id.find(p.parent_task); parent != by_id.end()) {
        brief = parent->second->brief;
      }
      // A missing parent or an empty brief prints "(no brief)".
      brief = brief.empty() ? "(no brief)" : truncate(brief, 50);
      tw.Printf("%s\t%s\t%s\t%s\t%s\n", CleanCell(p.parent_task),
                CleanCell(p.review_task),
                CleanCell(branchFromDraftVerdict(p.draft_verdict)),
                CleanCell(condition), CleanCell(brief));
    }
    tw.Flush();
  }
  // The placeholder appears only when both sections are empty.
  if (rows.empty() && approved->empty()) out << "(no pending reviews)\n";
  return FinishOutput();
}

base::Status CmdReview(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  // The first argument picks the subcommand and the rest are passed on without it.
  if (args.empty()) {
    return base::Fail(
        "usage: kelvo review <list|show|claim|approve|reject [--escalate]> "
        "...");
  }
  Args rest(args.begin() + 1, args.end());
  const std::string& sub = args[0];
  if (sub == "list") return cmdReviewListWithOutput(ctx, client, rest, Out());
  if (sub == "show") return cmdReviewShow(ctx, client, rest);
  if (sub == "claim") return cmdReviewClaim(ctx, client, rest);
  if (sub == "approve") return cmdReviewApprove(ctx, client, rest);
  if (sub == "reject") return cmdReviewReject(ctx, client, rest);
  return base::Fail(
      "unknown review subcommand %q (want list|show|claim|approve|reject)",
      sub);
}

}  // namespace kelvo::cli
