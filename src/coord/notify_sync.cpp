/*
 * Builds one pass of announcements from the store and sends each to the notification targets of
 * its project. Tick groups the targets by project, then walks approved pipelines, unannounced
 * failed tasks of projects that have targets, active pipelines with an open review, and budgets.
 * Each item becomes an event with a dedupe key. emit records the key through MarkNotified before
 * any send, and sends only when the key is reported new. Run repeats Tick, either on a period or
 * on outside ticks, through base::RunLoop.
 */
#include "coord/notify_sync.h"

#include <time.h>

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "notify/safe_send.h"
#include "record/task.h"

namespace kelvo::coord {
namespace {

// "YYYY-MM" of a Unix time, in UTC.
std::string MonthOf(int64_t unix_seconds) {
  // gmtime_r fills a UTC calendar time in which tm_year counts from 1900 and tm_mon from 0, so
  // year 123 and month 10 print as 2023-11.
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return base::Sprintf("%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
}

}  // namespace

// The 160-byte cut applies only when there is no line feed; a 200-byte first line followed by a
// newline comes back whole.
std::string FirstLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) return std::string(text.substr(0, nl));
  if (text.size() > 160) return std::string(text.substr(0, 160)) + "…";
  return std::string(text);
}

// Only a reference to the registry is kept.
NotifySync::NotifySync(std::shared_ptr<store::Store> st,
                       const notify::Registry& targets)
    : st_(std::move(st)), targets_(targets) {}

std::unique_ptr<NotifySync> NewNotifySync(std::shared_ptr<store::Store> st,
                                          const notify::Registry& targets) {
  return std::make_unique<NotifySync>(std::move(st), targets);
}

base::Status NotifySync::Run(const base::Context& ctx, base::Duration period) {
  // A zero or negative period returns Ok without running any pass.
  if (period <= base::Duration::zero()) return base::Ok();
  return base::RunLoop(
      ctx, period, period, [this](const base::Context& c) { return Tick(c); },
      "notify sync");
}

base::Status NotifySync::Run(const base::Context& ctx,
                             base::TickSource& ticks) {
  return base::RunLoop(
      ctx, ticks, [this](const base::Context& c) { return Tick(c); },
      "notify sync");
}

base::Status NotifySync::Tick(const base::Context& ctx) {
  // Targets are read first, and with none at all the pass returns before pipelines, tasks or
  // budgets are read.
  auto all = st_->AllNotifyTargets(ctx);
  if (!all) return base::Unexpected(all.error());
  if (all->empty()) return base::Ok();
  TargetsByProject by_project;
  for (record::NotifyTarget& t : *all)
    by_project[t.project].push_back(std::move(t));

  auto approved = st_->PipelinesByStatus(ctx, "approved");
  if (!approved) return base::Unexpected(approved.error());
  // Approved pipelines whose parent cannot be read are skipped. The body shows only the first 8
  // characters of the parent id.
  for (const record::Pipeline& p : *approved) {
    auto parent = st_->GetTask(ctx, p.parent_task);
    if (!parent) continue;
    notify::Event ev;
    ev.kind = "land-waiting";
    ev.title = "A change is approved and waiting to land";
    ev.body =
        base::Sprintf("%q passed review. Run `kelvo land %s` to merge it.",
                      parent->brief, parent->id.substr(0, 8));
    ev.project = parent->project;
    ev.severity = "warn";
    emit(ctx, by_project, parent->project, "land:" + parent->id, ev);
  }

  // Failed tasks already announced are passed over in the database, so a
  // pass does not grow with the history of failures.
  std::vector<std::string> projects;
  // Only projects with targets are queried, so other projects' failures stay unannounced until
  // they have a target.
  for (const auto& [project, targets] : by_project) projects.push_back(project);
  auto failed = st_->UnannouncedFailedTasks(ctx, projects);
  if (!failed) return base::Unexpected(failed.error());
  for (const record::Task& t : *failed) {
    notify::Event ev;
    ev.kind = "run-failed";
    ev.title = "A run failed";
    ev.body = base::Sprintf("%q failed: %s", t.brief, FirstLine(t.result_ref));
    ev.project = t.project;
    ev.severity = "error";
    emit(ctx, by_project, t.project, "fail:" + t.id, ev);
  }

  auto active = st_->ActivePipelines(ctx);
  if (!active) return base::Unexpected(active.error());
  for (const record::Pipeline& p : *active) {
    // A review is announced while it is not done, whatever its other status, including failed.
    if (p.review_task.empty()) continue;
    auto review = st_->GetTask(ctx, p.review_task);
    if (!review || review->status == "done") continue;
    auto parent = st_->GetTask(ctx, p.parent_task);
    if (!parent) continue;
    notify::Event ev;
    ev.kind = "review-needed";
    ev.title = "A change is ready for review";
    ev.body = base::Sprintf("%q has a draft awaiting review (`kelvo review`).",
                            parent->brief);
    ev.project = parent->project;
    ev.severity = "info";
    emit(ctx, by_project, parent->project, "review:" + review->id, ev);
  }

  // Budgets run last, and their error becomes the pass's error.
  return budgets(ctx, by_project);
}

base::Status NotifySync::budgets(const base::Context& ctx,
                                 const TargetsByProject& targets) {
  const std::string month = MonthOf(st_->unixNow());
  auto all = st_->AllBudgets(ctx);
  if (!all) return base::Unexpected(all.error());
  for (const record::Budget& b : *all) {
    // A limit of zero or below is skipped, which also keeps the percentage from dividing by zero.
    if (b.monthly_limit <= 0) continue;
    auto spend = st_->SpendForProjectMTD(ctx, b.project);
    // A failed spend read is skipped without logging.
    if (!spend) continue;
    // For example, 85 spent of 100 gives 85, an alert at an 80 threshold; 12.5 of 10 gives 125 and
    // the over message.
    const double pct = *spend / b.monthly_limit * 100;
    notify::Event ev;
    ev.kind = "budget-alert";
    ev.project = b.project;
    const std::string key_base = "budget:" + b.project + ":" + month;
    if (pct >= 100) {
      ev.title = "Monthly budget reached";
      ev.severity = "error";
      ev.body = base::Sprintf(
          "Frontier spend this month is $%.2f of the $%.2f budget (%.0f%%).",
          *spend, b.monthly_limit, pct);
      if (b.hard_stop) {
        ev.body +=
            " New frontier-cost work is being HELD until next month or a "
            "raised limit.";
      }
      // The over and alert keys differ, so one month can announce both: the alert first, then over
      // once spend reaches the limit.
      emit(ctx, targets, b.project, key_base + ":over", ev);
    } else if (pct >= static_cast<double>(b.alert_pct)) {
      ev.title = base::Sprintf("Budget %.0f%% used", pct);
      ev.severity = "warn";
      ev.body = base::Sprintf(
          "Frontier spend this month is $%.2f of the $%.2f budget.", *spend,
          b.monthly_limit);
      emit(ctx, targets, b.project, key_base + ":alert", ev);
    }
  }
  return base::Ok();
}

void NotifySync::emit(const base::Context& ctx, const TargetsByProject& targets,
                      std::string_view project, std::string_view key,
                      const notify::Event& event) {
  // With no targets for the project, the key is not recorded and the event stays pending for a
  // later pass.
  auto it = targets.find(project);
  if (it == targets.end() || it->second.empty()) return;
  // The key is recorded before sending. A store error here is logged and nothing is sent.
  auto fresh = st_->MarkNotified(ctx, key);
  if (!fresh) {
    base::Logf("notify sync: mark %s: %v", key, fresh.error());
    return;
  }
  if (!*fresh) return;
  // Each target gets its own bounded send, and a failed send is logged without stopping the next
  // target.
  for (const record::NotifyTarget& t : it->second) {
    base::Status st = notify::SendBounded(targets_, ctx, notify::ConfigOf(t),
                                          event, send_timeout_);
    if (!st)
      base::Logf("notify sync: send %s/%s: %v", project, t.target, st.error());
  }
}

}  // namespace kelvo::coord
