#include "store/conn_gate.h"

namespace kelvo::store {

base::Status ConnGate::Acquire(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      if (auto err = ctx.Err()) return base::Unexpected(*err);
      held_ = true;
      return base::Ok();
    }
  }
  // Contended: wake up when the gate frees or the context ends.
  base::Context::Callback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
  --waiting_;
  if (auto err = ctx.Err()) {
    // The wake-up of a free gate may have come to this caller: pass it on.
    if (!held_) cv_.notify_one();
    return base::Unexpected(*err);
  }
  held_ = true;
  return base::Ok();
}

void ConnGate::AcquireNoContext() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
}

int ConnGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void ConnGate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // One waiter is enough: waking all of them on every statement makes every
  // waiting request thread run, under load, only to find the gate taken.
  cv_.notify_one();
}

}  // namespace kelvo::store
