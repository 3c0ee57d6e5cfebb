/*
 * Contexts form a tree of shared State nodes: WithCancel, WithDeadline and WithTimeout link a new
 * child to its parent, and a Canceler or a passed deadline calls Cancel. Cancel marks a node done,
 * wakes its waiters, runs its OnDone callbacks outside the lock and then cancels each child that
 * is still alive. A deadline is enforced lazily, when Done or WaitUntil looks at the clock, and
 * also by one background DeadlineTimer thread. A child's deadline is never later than its
 * parent's. A Callback handle unregisters when destroyed and, if its callback is already running
 * on another thread, waits for it to finish.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelvo::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace context_internal {

// Each child owns its parent through `parent`, but the parent holds its children only weakly, so a
// child that is dropped does not linger. A timer_id of 0 means no timer entry exists. `firing` and
// `firing_thread` let a Callback destructor wait for a running callback unless it is on that
// callback's own thread.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  bool firing = false;
  std::thread::id firing_thread;
  std::unordered_map<State*, std::weak_ptr<State>> children;
  uint64_t timer_id = 0;
};

}  // namespace context_internal

using context_internal::State;

namespace {

void Cancel(const std::shared_ptr<State>& s, const Error& err);

// One thread that ends contexts whose deadline passed, so callbacks run on
// time even when nobody polls. Leaked on purpose: it outlives static
// destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  // The thread starts on the first deadline. The (time, id) key keeps equal deadlines apart, and
  // the notify makes the loop recheck which entry is earliest.
  uint64_t Add(SteadyTime at, std::weak_ptr<State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(at, id), std::move(s));
    cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime at, uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::make_pair(at, id));
  }

 private:
  // Sleeps until the earliest entry is due, then pops it and cancels with mu_ released. Cancel
  // calls Remove, which takes mu_, so holding the lock here would deadlock.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        // A copy: Remove() may erase the entry while this waits.
        SteadyTime at = first->first.first;
        // A notify for a new earlier entry or a removal can end the wait early; `continue` then
        // rereads the first entry.
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<State> w = first->second;
      entries_.erase(first);
      lock.unlock();
      // If the state is already gone, its entry is simply dropped.
      if (auto s = w.lock()) Cancel(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<State>> entries_;
};

// Only the first call acts; later calls return at once. Callbacks and children are swapped out
// under the lock so they run without it, which lets a callback call back into the context.
// `firing` is set only when there are callbacks to run.
void Cancel(const std::shared_ptr<State>& s, const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::unordered_map<State*, std::weak_ptr<State>> children;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
    children.swap(s->children);
    s->firing = !callbacks.empty();
    s->firing_thread = std::this_thread::get_id();
  }
  s->cv.notify_all();
  uint64_t timer_id;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    timer_id = s->timer_id;
  }
  // Drops the timer entry; if the timer loop has already popped it, erasing it does nothing.
  if (timer_id != 0) DeadlineTimer::Get().Remove(*s->deadline, timer_id);
  for (auto& [id, fn] : callbacks) {
    try {
      fn();
    } catch (...) {
      // A callback must not stop the others from running.
    }
  }
  // Lets Callback destructors that are waiting on another thread go on.
  if (s->firing) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->firing = false;
    s->cv.notify_all();
  }
  // Children get the parent's error. A child with a later deadline whose parent is cancelled
  // therefore ends with ErrCanceled.
  for (auto& [ptr, weak] : children) {
    if (auto child = weak.lock()) Cancel(child, err);
  }
  // Unlinks from the parent, so the parent's children map does not keep dead entries.
  if (s->parent) {
    std::lock_guard<std::mutex> lock(s->parent->mu);
    s->parent->children.erase(s.get());
  }
}

// Ends the context when its deadline has passed; true when it is done.
bool CheckDone(const std::shared_ptr<State>& s) {
  bool expired;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return true;
    expired = s->deadline && std::chrono::steady_clock::now() >= *s->deadline;
  }
  if (expired) Cancel(s, ErrDeadlineExceeded);
  return expired;
}

}  // namespace

Context::Context() = default;

// A default-constructed context, which has no state, is never done.
bool Context::Done() const { return state_ && CheckDone(state_); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

// Returns true if the context ends before `until` and false once `until` is reached; without state
// it just sleeps. Each wait stops at the earlier of `until` and the deadline, so the deadline
// check fires on time even without the timer thread. The loop also absorbs spurious wakeups.
bool Context::WaitUntil(SteadyTime until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  for (;;) {
    if (CheckDone(state_)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock<std::mutex> lock(state_->mu);
    SteadyTime wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    state_->cv.wait_until(lock, wake, [&] { return state_->done; });
  }
}

bool Context::SleepFor(Duration d) const {
  // True only when the whole duration passed without the context ending.
  return !WaitUntil(std::chrono::steady_clock::now() + d);
}

// On an already-done context, fn runs at once on the calling thread and an empty Callback comes
// back. On a stateless context, fn never runs.
Context::Callback Context::OnDone(std::function<void()> fn) const {
  Callback cb;
  if (!state_) return cb;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      cb.state_ = state_;
      cb.id_ = state_->next_id++;
      state_->callbacks.emplace(cb.id_, std::move(fn));
      return cb;
    }
  }
  fn();
  return cb;
}

Context::Callback::Callback(Callback&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  // An id of 0 marks the source as moved from, so its destructor does nothing.
  o.id_ = 0;
}

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    // `old` takes over this object's registration and unregisters it when it leaves scope.
    Callback old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() {
  if (!state_ || id_ == 0) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  // Successful removal means the callback will never run. Otherwise Cancel has already taken it.
  if (state_->callbacks.erase(id_) > 0) return;
  // Already handed to Cancel: wait until it has run, unless it is this
  // very thread that runs it.
  if (state_->firing_thread != std::this_thread::get_id()) {
    // The same-thread check avoids a self-deadlock when a callback destroys its own handle.
    state_->cv.wait(lock, [&] { return !state_->firing; });
  }
}

Canceler& Canceler::operator=(Canceler&& o) noexcept {
  if (this != &o) {
    (*this)();
    state_ = std::move(o.state_);
  }
  return *this;
}

// A Canceler going out of scope ends its context; a moved-from one has no state and does nothing.
Canceler::~Canceler() { (*this)(); }

void Canceler::operator()() const {
  if (state_) Cancel(state_, ErrCanceled);
}

namespace {

// Takes the earlier of the asked-for deadline and the parent's: a parent at 5 s and a request for
// 10 s give 5 s. If the parent is already done, the child is cancelled with the parent's error and
// gets no child link or timer entry. The lock is released first because Cancel locks the parent to
// erase the child.
std::shared_ptr<State> NewChild(const std::shared_ptr<State>& p,
                                std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  if (p) {
    std::unique_lock<std::mutex> lock(p->mu);
    if (p->deadline && (!s->deadline || *p->deadline < *s->deadline)) {
      s->deadline = p->deadline;
    }
    s->parent = p;
    if (p->done) {
      Error err = *p->err;
      lock.unlock();
      Cancel(s, err);
      return s;
    }
    p->children.emplace(s.get(), s);
  }
  if (s->deadline) {
    // The timer holds only a weak_ptr, so a pending deadline does not keep the state alive.
    uint64_t id = DeadlineTimer::Get().Add(*s->deadline, s);
    std::lock_guard<std::mutex> lock(s->mu);
    s->timer_id = id;
  }
  return s;
}

}  // namespace

std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = NewChild(parent.state_, deadline);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_, std::nullopt);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Ticker::Ticker(Duration period) : Ticker(period, period) {}

Ticker::Ticker(Duration first_delay, Duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + first_delay) {}

// Returns false when ctx ends before the next tick.
bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  auto now = std::chrono::steady_clock::now();
  next_ += period_;
  if (next_ <= now) {
    // Drop the ticks that were missed.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * period_;
  }
  return true;
}

}  // namespace kelvo::base
