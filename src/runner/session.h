// Session tasks: a task meant for an interactive agent session is handed to
// the session through the configured transport (supplied in code, never by
// a configuration file) and completed once the session acknowledges it.
//
// The acknowledgement is awaited on a background thread that shares the
// transport and a one-slot answer with the handler, so it may finish after
// the handler has given up without touching anything freed; its context
// ends on every way out of the handler, telling a running Ack to stop.
//
// Session tasks book no tokens and write no diagnostic entry.
#ifndef KELVO_RUNNER_SESSION_H_
#define KELVO_RUNNER_SESSION_H_

#include "base/context.h"
#include "record/task.h"
#include "runner/runner.h"

namespace kelvo::runner {

// Used when the session block's ack_timeout is 0.
inline constexpr base::Duration kDefaultAckTimeout = std::chrono::seconds(10);

// Delivers one session task and completes or fails it.
void handleSession(const base::Context& ctx, Runner& r,
                   const record::Task& task);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_SESSION_H_
