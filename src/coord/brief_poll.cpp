/*
 * Run drives Tick on a timer or a tick source through base::RunLoop. Tick lists the forge
 * connections from the store and hands each one to pollProject. pollProject finds the connector by
 * provider and skips connectors that cannot list issues by label. For each labelled issue it
 * checks the link state, creates the task and link together, then removes the label and records
 * that in the store. mu_ guards the dry-run count and the set of issues already logged as skipped.
 */
#include "coord/brief_poll.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "record/integration.h"
#include "record/task.h"

namespace kelvo::coord {

// Example: issue 42 titled "Crash" gives "Scope and produce a brief for this issue:\n\n[forge#42]
// Crash\n\n" followed by the body.
std::string BriefTaskText(const forge::Issue& issue) {
  const std::string number =
      issue.number > 0 ? std::to_string(issue.number) : "unknown";
  return "Scope and produce a brief for this issue:\n\n[forge#" + number +
         "] " + issue.title + "\n\n" + issue.body;
}

BriefPoll::BriefPoll(std::shared_ptr<store::Store> st, bool dry_run,
                     const forge::Registry& forges)
    : st_(std::move(st)), dry_run_(dry_run), forges_(forges) {}

std::unique_ptr<BriefPoll> NewBriefPoll(std::shared_ptr<store::Store> st,
                                        bool dry_run,
                                        const forge::Registry& forges) {
  return std::make_unique<BriefPoll>(std::move(st), dry_run, forges);
}

base::Status BriefPoll::Run(const base::Context& ctx, base::Duration period) {
  if (period <= base::Duration::zero()) return base::Ok();
  // The same period serves as the first delay and the interval.
  return base::RunLoop(
      ctx, period, period, [this](const base::Context& c) { return Tick(c); },
      "brief poll");
}

// Passes happen on each tick from an external source instead of a timer.
base::Status BriefPoll::Run(const base::Context& ctx, base::TickSource& ticks) {
  return base::RunLoop(
      ctx, ticks, [this](const base::Context& c) { return Tick(c); },
      "brief poll");
}

base::Status BriefPoll::Tick(const base::Context& ctx) {
  // The store's error already reads "list forge configs: <cause>".
  auto conns = st_->AllForgeConfigs(ctx);
  if (!conns) return base::Unexpected(conns.error());
  {
    std::lock_guard lock(mu_);
    would_create_ = 0;
  }
  if (conns->empty())
    base::Log("brief poll: no forge projects configured; nothing to poll");
  // Failures within one connection are logged inside pollProject and never fail the pass.
  for (const forge::Config& conn : *conns) pollProject(ctx, conn);
  if (dry_run_) {
    int64_t n;
    {
      std::lock_guard lock(mu_);
      n = would_create_;
    }
    base::Logf("brief poll: dry run — would create %d tasks", n);
  }
  return base::Ok();
}

void BriefPoll::pollProject(const base::Context& ctx,
                            const forge::Config& conn) {
  auto connector = forges_.Get(conn.provider);
  if (!connector) {
    base::Logf("brief poll: unknown provider %q for project %q: %v",
               conn.provider, conn.project, connector.error());
    return;
  }
  const auto* lister =
      dynamic_cast<const forge::IssueLister*>(connector->get());
  // A connector that cannot list by label is skipped without a log; one that cannot remove labels
  // still gets tasks.
  if (lister == nullptr) return;
  const auto* remover =
      dynamic_cast<const forge::LabelRemover*>(connector->get());

  auto issues = lister->ListIssuesByLabel(ctx, conn, kNeedsBriefLabel);
  if (!issues) {
    base::Logf("brief poll: list issues %q (%s): %v", conn.project,
               conn.provider, issues.error());
    return;
  }
  for (const forge::Issue& issue : *issues) {
    // A failed lookup skips only this issue; the next pass retries it.
    auto link = st_->ForgeIssueLinkDelabelState(ctx, issue.url);
    if (!link) {
      base::Logf("brief poll: check link state %s: %v", issue.url,
                 link.error());
      continue;
    }
    std::string_view reason;
    if (link->linked && link->state == record::DelabelFailed) {
      reason = "stale label from failed de-label";
    } else if (link->linked && link->attempts >= 3) {
      reason = "brief attempt bound reached";
    }
    if (!reason.empty()) {
      std::lock_guard lock(mu_);
      // The set only grows, so each skipped issue is logged once for the poller's lifetime.
      if (skipped_issues_.insert(issue.url).second) {
        base::Logf("brief poll: skipping %s (%s) — %s", issue.url, conn.project,
                   reason);
      }
      continue;
    }

    // Dry run counts the issue before any store or forge write.
    if (dry_run_) {
      base::Logf("brief poll: would create task for project %q issue #%d (%s)",
                 conn.project, issue.number, issue.url);
      std::lock_guard lock(mu_);
      ++would_create_;
      continue;
    }

    record::Task task;
    task.type = "brief";
    task.priority = 3;
    task.required_caps = {"is-lead"};
    task.context_refs = {"forge-issue=" + issue.url};
    task.project = conn.project;
    task.brief = BriefTaskText(issue);
    // Task and link in one transaction: a failed link leaves no task that
    // the next pass would duplicate.
    auto id = st_->CreateBriefTask(ctx, task, issue.url);
    if (!id) {
      base::Logf("brief poll: create task for %s: %v", issue.url, id.error());
      continue;
    }
    if (id->empty()) continue;  // its label removal went unconfirmed meanwhile

    if (remover == nullptr) {
      base::Logf(
          "brief poll: provider %q does not support RemoveIssueLabel — issue "
          "#%d will keep its "
          "label",
          conn.provider, issue.number);
    } else if (auto st = remover->RemoveIssueLabel(ctx, conn, issue.number,
                                                   kNeedsBriefLabel);
               !st) {
      base::Logf(
          "brief poll: DE-LABEL FAIL %s (issue #%d): %v — task and link exist; "
          "recoverable on "
          "next run",
          issue.url, issue.number, st.error());
    } else if (auto ok = st_->MarkDelabelOK(ctx, issue.url); !ok) {
      base::Logf("brief poll: MarkDelabelOK %s: %v", issue.url, ok.error());
    }
    // Logged whatever happened to the label.
    base::Logf("brief poll: %s issue %s -> task %s", conn.provider, issue.url,
               *id);
  }
}

}  // namespace kelvo::coord
