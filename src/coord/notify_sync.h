// Notification fan-out: each project's notification targets hear, once
// each, about changes waiting to land, failed runs, drafts awaiting review
// and the month's budget state.
//
// Nothing is watched as it happens: every pass derives the announcements
// pending in the store and sends each the first time its dedupe key is
// recorded ("land:<parent>", "fail:<task>", "review:<review task>",
// "budget:<project>:<YYYY-MM>:over" and ":alert", the month in UTC on the
// store's clock). The key is recorded before any send, so an announcement
// reaches each target at most once.
//
//   auto sync = NewNotifySync(store);             // notify::Global()
//   sync->Run(ctx, std::chrono::seconds(30));     // until ctx ends
//
// A target that hangs or fails never holds up the others: each send runs
// under its own deadline (send_timeout, 15 s) beside the target's, and a
// failure is logged with the target's URL and token masked.
//
// Not thread-safe: one loop thread calls Tick.
#ifndef KELVO_COORD_NOTIFY_SYNC_H_
#define KELVO_COORD_NOTIFY_SYNC_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "notify/notify.h"
#include "notify/registry.h"
#include "notify/safe_send.h"
#include "record/integration.h"
#include "store/store.h"

namespace kelvo::coord {

// The first line of a failed task's result: the text before the first line
// feed, or, without one, the whole text cut to 160 bytes plus "…".
std::string FirstLine(std::string_view text);

class NotifySync {
 public:
  using TargetsByProject =
      std::map<std::string, std::vector<record::NotifyTarget>, std::less<>>;

  // `targets` must outlive the loop.
  NotifySync(std::shared_ptr<store::Store> st, const notify::Registry& targets);

  // Passes every `period` (the first one period after the start) until
  // `ctx` ends; a pass's error is logged "notify sync: %v". Returns at once
  // for a period that is not positive.
  base::Status Run(const base::Context& ctx, base::Duration period);
  base::Status Run(const base::Context& ctx, base::TickSource& ticks);

  // One pass. Fails with the store's error when one of its five listings
  // fails; everything else is logged or skipped until the next pass.
  base::Status Tick(const base::Context& ctx);

  // Sends one announcement to the project's targets once: a project
  // without targets records nothing (still pending); a key already
  // recorded sends nothing.
  void emit(const base::Context& ctx, const TargetsByProject& targets,
            std::string_view project, std::string_view key,
            const notify::Event& event);

  // The deadline of each send; for tests.
  void set_send_timeout(base::Duration d) { send_timeout_ = d; }

 private:
  base::Status budgets(const base::Context& ctx,
                       const TargetsByProject& targets);

  std::shared_ptr<store::Store> st_;
  const notify::Registry& targets_;
  base::Duration send_timeout_ = notify::kSendTimeout;
};

std::unique_ptr<NotifySync> NewNotifySync(
    std::shared_ptr<store::Store> st,
    const notify::Registry& targets = notify::Global());

}  // namespace kelvo::coord

#endif  // KELVO_COORD_NOTIFY_SYNC_H_
