// Cancellation and deadlines for every blocking call.
//
// A Context is a cheap handle (copies share state) that ends when it is
// cancelled or its deadline passes; its children end with it. Err() then
// reads "context canceled" or "context deadline exceeded", and Is() matches
// ErrCanceled / ErrDeadlineExceeded through wraps.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10));
//   auto res = client.Do(ctx, req);   // gives up when ctx ends
//
// Thread-safe.
#ifndef KELVO_BASE_CONTEXT_H_
#define KELVO_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kelvo::base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace context_internal {
struct State;
}

class Context {
 public:
  // The background context: never ends.
  Context();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context ended, or nullopt while it has not.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;

  // Sleeps for `d` or until the context ends; true when the full time passed.
  bool SleepFor(Duration d) const;
  // Blocks until the context ends or `until` is reached; true when it ended.
  bool WaitUntil(SteadyTime until) const;

  // Registration of a function to run once when the context ends (at once,
  // on this thread, if it already has). Destroying the handle unregisters
  // it; the destructor waits for a callback that is running right then.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();

   private:
    friend class Context;
    std::shared_ptr<context_internal::State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}
  friend class Canceler;
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, SteadyTime);

  std::shared_ptr<context_internal::State> state_;
};

// Ends its context with ErrCanceled when called or destroyed.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&&) noexcept;
  ~Canceler();
  void operator()() const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, SteadyTime);
  explicit Canceler(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}
  std::shared_ptr<context_internal::State> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout);

// A ticker whose first tick comes one period (or `first_delay`) after its
// start and which drops ticks that were missed while the caller was busy.
class Ticker {
 public:
  explicit Ticker(Duration period);
  Ticker(Duration first_delay, Duration period);
  // Blocks until the next tick; false when the context ended first.
  bool Wait(const Context& ctx);

 private:
  Duration period_;
  SteadyTime next_;
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_CONTEXT_H_
