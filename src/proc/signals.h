// Orderly stop on SIGINT and SIGTERM.
//
// StopOnSignals blocks SIGINT and SIGTERM in the calling thread and starts
// one thread that waits for them with sigwait. The first of them ends the
// returned context (Err() reads "context canceled"), so a program's loops
// wind down in order. A second one ends the program the default way, for
// an operator whose first interrupt did not stop it soon enough.
//
// Call it first thing in main, before any thread starts: threads inherit
// the blocked set, and a thread started earlier would still take the
// signal's default action. Later calls return the same context.
//
// Thread-safe. Cost: one thread for the life of the process.
#ifndef KELVO_PROC_SIGNALS_H_
#define KELVO_PROC_SIGNALS_H_

#include "base/context.h"

namespace kelvo::proc {

base::Context StopOnSignals();

}  // namespace kelvo::proc

#endif  // KELVO_PROC_SIGNALS_H_
