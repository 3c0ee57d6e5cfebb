// The forge brief poller: open forge issues labelled "needs-brief" become
// "brief" tasks for lead seats.
//
// Every pass, for each project with a forge connection of its own whose
// connector can list issues by label (IssueLister): each labelled issue
// gets a brief task and a link from its URL, and the label is removed
// (LabelRemover) so that the next pass leaves it alone. A re-labelled issue
// gets a new brief, up to three; an issue whose label removal was never
// confirmed is skipped as a stale label. Task and link are one store
// transaction. In dry run nothing is written anywhere and the pass logs
// what it would have created.
//
//   auto poll = NewBriefPoll(store, /*dry_run=*/false);  // forge::Global()
//   poll->Run(ctx, interval);                            // until ctx ends
//
// One loop thread calls Tick; mu_ guards the dry-run count and the set of
// issues already logged as skipped, never across a store or forge call.
#ifndef KELVO_COORD_BRIEF_POLL_H_
#define KELVO_COORD_BRIEF_POLL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "forge/forge.h"
#include "forge/registry.h"
#include "store/store.h"

namespace kelvo::coord {

inline constexpr std::string_view kNeedsBriefLabel = "needs-brief";

// The brief of a forge issue's task; a number of 0 or below reads
// "unknown".
std::string BriefTaskText(const forge::Issue& issue);

class BriefPoll {
 public:
  // `forges` must outlive the loop.
  BriefPoll(std::shared_ptr<store::Store> st, bool dry_run,
            const forge::Registry& forges);

  // Passes every `period` (the first one period after the start) until
  // `ctx` ends; a pass's error is logged "brief poll: %v". Returns at once
  // for a period that is not positive.
  base::Status Run(const base::Context& ctx, base::Duration period);
  base::Status Run(const base::Context& ctx, base::TickSource& ticks);

  // One pass; fails only when the forge connections cannot be listed.
  base::Status Tick(const base::Context& ctx);

  // One connection's part of a pass; logs its own failures.
  void pollProject(const base::Context& ctx, const forge::Config& conn);

  bool dry_run() const { return dry_run_; }

 private:
  std::shared_ptr<store::Store> st_;
  const bool dry_run_;
  const forge::Registry& forges_;
  std::mutex mu_;
  int64_t would_create_ = 0;              // guarded by mu_
  std::set<std::string> skipped_issues_;  // guarded by mu_
};

std::unique_ptr<BriefPoll> NewBriefPoll(
    std::shared_ptr<store::Store> st, bool dry_run,
    const forge::Registry& forges = forge::Global());

}  // namespace kelvo::coord

#endif  // KELVO_COORD_BRIEF_POLL_H_
