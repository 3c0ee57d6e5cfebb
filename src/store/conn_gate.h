// The store's single connection as a resource that one caller holds at a
// time: one statement, or one transaction from begin to end.
//
// A waiting caller gives up when its context ends and gets the context's
// error. While a caller holds the gate, the end of its context interrupts
// the statement that is running (SQLite fails it with SQLITE_INTERRUPT).
//
// Thread-safe. Acquire costs one mutex round when the gate is free.
#ifndef KELVO_STORE_CONN_GATE_H_
#define KELVO_STORE_CONN_GATE_H_

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::store {

class ConnGate {
 public:
  // Blocks until the gate is free or `ctx` ends (then its error).
  base::Status Acquire(const base::Context& ctx);
  // Blocks until the gate is free; for Close, which has no context.
  void AcquireNoContext();
  void Release();

  // Callers blocked in Acquire right now (for tests and diagnostics).
  int waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace kelvo::store

#endif  // KELVO_STORE_CONN_GATE_H_
