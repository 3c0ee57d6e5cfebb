/*
 * Runs the tracker synchronisation pass: Tick lists every connection in the store and runs
 * inbound, then outbound, for each. Inbound turns each unlinked item the tracker's search finds
 * into a pipeline task and link. Outbound maps each changed link's task status through
 * trackerReportFor into a comment and optional move, then records that status. Both Run overloads
 * only drive Tick through base::RunLoop.
 */
#include "coord/tracker_sync.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "record/task.h"

namespace kelvo::coord {

TrackerReport trackerReportFor(std::string_view task_status,
                               const record::TrackerConfig& conn) {
  if (task_status == "queued") return {};
  if (task_status == "claimed" || task_status == "blocked") {
    // Example: with status_start empty, a claimed task moves its item to "In Progress".
    return {"KelvoVorsk picked up this item and started work.",
            conn.status_start.empty() ? "In Progress" : conn.status_start,
            true};
  }
  if (task_status == "done") {
    return {"KelvoVorsk landed the change for this item.",
            conn.status_done.empty() ? "Done" : conn.status_done, true};
  }
  // An empty status with report true: outbound posts the comment and skips the move.
  if (task_status == "failed") {
    return {
        "KelvoVorsk could not complete this item automatically — a human "
        "should take it.",
        "", true};
  }
  // Nothing is recorded for such a status, so the next pass meets the link again and logs this
  // line again.
  base::Logf("trackerReportFor: unrecognised task status %q — not reporting",
             task_status);
  return {};
}

tracker::Config TrackerConfigOf(const record::TrackerConfig& conn) {
  return tracker::Config{conn.provider,     conn.base_url,   conn.email,
                         conn.token,        conn.query,      conn.label,
                         conn.status_start, conn.status_done};
}

TrackerSync::TrackerSync(std::shared_ptr<store::Store> st,
                         const tracker::Registry& trackers)
    : st_(std::move(st)), trackers_(trackers) {}

std::unique_ptr<TrackerSync> NewTrackerSync(std::shared_ptr<store::Store> st,
                                            const tracker::Registry& trackers) {
  return std::make_unique<TrackerSync>(std::move(st), trackers);
}

base::Status TrackerSync::Run(const base::Context& ctx, base::Duration period) {
  if (period <= base::Duration::zero()) return base::Ok();
  return base::RunLoop(
      ctx, period, period, [this](const base::Context& c) { return Tick(c); },
      "tracker sync");
}

base::Status TrackerSync::Run(const base::Context& ctx,
                              base::TickSource& ticks) {
  return base::RunLoop(
      ctx, ticks, [this](const base::Context& c) { return Tick(c); },
      "tracker sync");
}

base::Status TrackerSync::Tick(const base::Context& ctx) {
  // The store's error already reads "list tracker configs: <cause>".
  auto conns = st_->AllTrackerConfigs(ctx);
  if (!conns) return base::Unexpected(conns.error());
  // Inbound runs first, so an item imported in this pass is already linked when outbound reads the
  // changes; its queued task reports nothing.
  for (const record::TrackerConfig& conn : *conns) {
    inbound(ctx, conn);
    outbound(ctx, conn);
  }
  return base::Ok();
}

void TrackerSync::inbound(const base::Context& ctx,
                          const record::TrackerConfig& conn) {
  auto items = trackers_.Search(ctx, TrackerConfigOf(conn));
  // A failed search ends only the inbound half; Tick still runs outbound for this connection.
  if (!items) {
    base::Logf("tracker sync: search %q (%s): %v", conn.project, conn.provider,
               items.error());
    return;
  }
  for (const tracker::Item& item : *items) {
    auto linked = st_->ItemLinkExists(ctx, conn.project, item.id);
    // Skips items already linked to this project, and also items whose link lookup fails; the next
    // pass meets them again.
    if (!linked || *linked) continue;

    record::Task task;
    task.brief = "[" + item.id + "] " + item.title;
    task.type = "pipeline";
    task.pipeline = "execute-review";
    task.project = conn.project;
    // Task and link in one transaction: a failure leaves neither, so the
    // next pass imports the item once, not once more per failed pass.
    auto id = st_->CreateTaskForItem(ctx, task, item.id);
    if (!id) {
      base::Logf("tracker sync: create task for %s: %v", item.id, id.error());
      continue;
    }
    // An empty id means the item was linked between the check and the create; nothing is logged.
    if (id->empty()) continue;  // linked meanwhile
    base::Logf("tracker sync: %s item %s -> task %s", conn.provider, item.id,
               *id);
  }
}

void TrackerSync::outbound(const base::Context& ctx,
                           const record::TrackerConfig& conn) {
  // Only links whose task moved since the last report: the ones already
  // reported are passed over in the database.
  auto changes = st_->ItemLinkChanges(ctx, conn.project);
  if (!changes) {
    base::Logf("tracker sync: links %q: %v", conn.project, changes.error());
    return;
  }
  const tracker::Config cfg = TrackerConfigOf(conn);
  for (const auto& [link, status] : *changes) {
    TrackerReport rep = trackerReportFor(status, conn);
    // Skipped without recording, so the link's last status stays as it was.
    if (!rep.report) continue;
    // A failed comment skips the move and the record; the next pass reports whatever status the
    // task has by then.
    if (auto st = trackers_.AddComment(ctx, cfg, link.item_id, rep.comment);
        !st) {
      base::Logf("tracker sync: comment %s: %v", link.item_id, st.error());
      continue;
    }
    if (!rep.status.empty()) {
      // A failed move is only logged; the status is still recorded below, so the move is not
      // retried.
      if (auto st = trackers_.SetStatus(ctx, cfg, link.item_id, rep.status);
          !st) {
        base::Logf("tracker sync: set status %s -> %q: %v", link.item_id,
                   rep.status, st.error());
      }
    }
    // Recording the status takes this link out of the change list until its task moves again.
    if (auto st = st_->SetItemLinkStatus(ctx, conn.project, link.item_id, status); !st) {
      base::Logf("tracker sync: set link status %s: %v", link.item_id,
                 st.error());
    }
  }
}

}  // namespace kelvo::coord
