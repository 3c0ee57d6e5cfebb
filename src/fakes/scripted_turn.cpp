/*
 * TurnScript hands out scripted turns in order and repeats the last one. PathControls keeps
 * per-path failure, delay and hold state under one mutex and condition variable. Apply consults
 * this state at the start of each request. Release and Shutdown wake parked requests, and WaitHeld
 * lets a test wait until a given number are parked.
 */
#include "fakes/scripted_turn.h"

#include <utility>

namespace kelvo::fakes {

void TurnScript::Set(std::vector<ScriptedTurn> turns) {
  std::lock_guard lock(mu_);
  turns_ = std::move(turns);
  // An empty script becomes a single "ok" turn, so Next always has a turn to return.
  if (turns_.empty()) turns_.push_back(ScriptedTurn{.text = "ok"});
  next_ = 0;
}

ScriptedTurn TurnScript::Next() {
  std::lock_guard lock(mu_);
  // next_ stops at the size, so with two turns the indices go 0, 1, 1, 1.
  size_t i = std::min(next_, turns_.size() - 1);
  if (next_ < turns_.size()) ++next_;
  return turns_[i];
}

void PathControls::Fail(std::string_view path, int status, std::string body,
                        int times) {
  std::lock_guard lock(mu_);
  paths_[std::string(path)].failure = Failure{status, std::move(body), times};
}

void PathControls::ClearFailure(std::string_view path) {
  std::lock_guard lock(mu_);
  paths_[std::string(path)].failure.reset();
}

void PathControls::Delay(std::string_view path, base::Duration delay) {
  std::lock_guard lock(mu_);
  paths_[std::string(path)].delay = delay;
}

void PathControls::Hold(std::string_view path) {
  std::lock_guard lock(mu_);
  paths_[std::string(path)].held = true;
}

void PathControls::Release(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    Path& p = paths_[std::string(path)];
    p.held = false;
    // Bumping the generation wakes the requests parked now, even if Hold is called again before
    // they run.
    ++p.generation;
  }
  cv_.notify_all();
}

bool PathControls::WaitHeld(std::string_view path, size_t n,
                            base::Duration timeout) {
  std::unique_lock lock(mu_);
  // The predicate creates the path's entry if it is missing. It is rechecked each time Apply
  // notifies, when a request parks.
  return cv_.wait_for(lock, timeout,
                      [&] { return paths_[std::string(path)].waiting >= n; });
}

void PathControls::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  cv_.notify_all();
}

bool PathControls::Apply(std::string_view path, net::ResponseWriter& w,
                         net::ServerRequest& r) {
  const base::Context& ctx = r.context();
  // Registered before the lock is taken: the callback takes it, and runs
  // at once on this thread when the context has already ended.
  base::Context::Callback wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::optional<Failure> failure;
  base::Duration delay{};
  {
    std::unique_lock lock(mu_);
    Path& p = paths_[std::string(path)];
    if (p.held && !shut_) {
      uint64_t gen = p.generation;
      ++p.waiting;
      // This wakes WaitHeld so it sees the new waiting count.
      cv_.notify_all();
      cv_.wait(lock,
               [&] { return shut_ || ctx.Done() || p.generation != gen; });
      --p.waiting;
      // If the client is gone, the request counts as handled and gets no reply. After Shutdown the
      // request goes on to the failure and delay steps.
      if (ctx.Done()) return true;
    }
    if (p.failure) {
      failure = *p.failure;
      // Only a positive count runs down; a count of 2 fails two requests and then clears. A zero
      // or negative count fails every request.
      if (p.failure->times > 0 && --p.failure->times == 0) p.failure.reset();
    }
    delay = p.delay;
  }
  // If the sleep is cut short, the request counts as handled and gets no reply.
  if (delay > base::Duration::zero() && !ctx.SleepFor(delay)) return true;
  if (!failure) return false;
  // A body starting with '{' is sent as JSON, and any other body as plain text.
  if (!failure->body.empty() && failure->body.front() == '{') {
    net::WriteJSONBody(w, failure->status, failure->body);
  } else {
    net::WriteText(w, failure->status, failure->body);
  }
  return true;
}

}  // namespace kelvo::fakes
