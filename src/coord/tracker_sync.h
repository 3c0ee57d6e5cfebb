// Tracker synchronisation: each project's tracker connection both feeds the
// task queue and hears how its items' tasks are doing.
//
// Every pass, for every project with a tracker connection: the items the
// tracker's query finds and the project has not linked yet become
// "execute-review" pipeline tasks of that project (inbound), and each linked
// task whose status changed since it was last reported gets a comment on
// its item and, for start and done, a move of the item (outbound).
//
//   auto sync = NewTrackerSync(store);            // tracker::Global()
//   sync->Run(ctx, std::chrono::seconds(60));     // until ctx ends
//
// Links are per project: two projects may each import their own item 12.
// Task and link are written in one transaction, so an item is never
// imported twice by one project. Everything remembered lives in the store.
//
// Not thread-safe: one loop thread calls Tick. Cost of a pass: one search
// and one link listing per connection, one task read per link.
#ifndef KELVO_COORD_TRACKER_SYNC_H_
#define KELVO_COORD_TRACKER_SYNC_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "record/integration.h"
#include "store/store.h"
#include "tracker/registry.h"
#include "tracker/tracker.h"

namespace kelvo::coord {

// What the tracker hears about a task status.
struct TrackerReport {
  std::string comment;  // posted on the item
  std::string status;   // the item's new status; "" for no move
  bool report = false;  // false: nothing is posted
};

// "claimed"/"blocked": the start comment and status_start ("In Progress"
// when empty); "done": the landed comment and status_done ("Done");
// "failed": the hand-over comment, no move; "queued": nothing; any other
// status: nothing, and a logged "unrecognised task status" line.
TrackerReport trackerReportFor(std::string_view task_status,
                               const record::TrackerConfig& conn);

// The connector settings of a connection: its fields less the project.
tracker::Config TrackerConfigOf(const record::TrackerConfig& conn);

class TrackerSync {
 public:
  // `trackers` must outlive the loop.
  TrackerSync(std::shared_ptr<store::Store> st,
              const tracker::Registry& trackers);

  // Passes every `period` (the first one period after the start) until
  // `ctx` ends; a pass's error is logged "tracker sync: %v". Returns at
  // once for a period that is not positive.
  base::Status Run(const base::Context& ctx, base::Duration period);
  base::Status Run(const base::Context& ctx, base::TickSource& ticks);

  // One pass. Fails only when the connections cannot be listed ("list
  // tracker configs: ..."); everything else is logged and the pass goes on.
  base::Status Tick(const base::Context& ctx);

  // The two halves of a pass for one connection; they log their failures.
  void inbound(const base::Context& ctx, const record::TrackerConfig& conn);
  void outbound(const base::Context& ctx, const record::TrackerConfig& conn);

 private:
  std::shared_ptr<store::Store> st_;
  const tracker::Registry& trackers_;
};

std::unique_ptr<TrackerSync> NewTrackerSync(
    std::shared_ptr<store::Store> st,
    const tracker::Registry& trackers = tracker::Global());

}  // namespace kelvo::coord

#endif  // KELVO_COORD_TRACKER_SYNC_H_
