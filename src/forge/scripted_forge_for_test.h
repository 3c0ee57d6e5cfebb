// A scripted forge connector for tests of the forge's callers. Header
// only; never linked into a program.
//
// It records every call with the Config it was given and answers from a
// script: a web URL, the already-merged text, or an error. A test can make
// it hold MergeBranch calls until it releases them, to catch what callers
// do while a merge is in flight:
//
//   auto fake = std::make_shared<forge::ScriptedForge>();
//   forge::Register("forgejo", fake);
//   fake->HoldMerges();
//   ... start the caller on another thread ...
//   fake->WaitForCalls(1);
//   ... act while the merge is held ...
//   fake->Release();
//
// Thread-safe: calls may arrive from any thread at once.
#ifndef KELVO_FORGE_SCRIPTED_FORGE_FOR_TEST_H_
#define KELVO_FORGE_SCRIPTED_FORGE_FOR_TEST_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "forge/forge.h"

namespace kelvo::forge {

class ScriptedForge : public Provider {
 public:
  // One call as it reached the connector.
  struct Call {
    std::string op;  // "merge", "issue" or "state"
    Config cfg;
    std::string base;     // merge: base branch
    std::string head;     // merge: head branch
    std::string title;    // merge and issue
    bool squash = false;  // merge
    std::string url;      // state: the issue's URL
    std::string state;    // state: "open" or "closed"
  };

  // Every later call answers `url` (merge and issue) or success (state).
  void AnswerURL(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
    error_.reset();
    already_merged_ = false;
  }
  // Every later merge answers "already merged into <base>; nothing to do".
  void AnswerAlreadyMerged() {
    std::lock_guard lock(mu_);
    error_.reset();
    already_merged_ = true;
  }
  // Every later call fails with `text`.
  void AnswerError(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
  // Later MergeBranch calls wait until Release (or their context ends).
  void HoldMerges() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Lets every held and later merge go on.
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Blocks until at least `n` calls have arrived.
  void WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<std::string> CreateIssue(
      const base::Context&, const Config& cfg, std::string_view title,
      std::string_view, const std::vector<std::string>&) const override {
    Call c{.op = "issue", .cfg = cfg, .title = std::string(title)};
    std::lock_guard lock(mu_);
    Record(std::move(c));
    if (error_) return base::Fail("%s", *error_);
    return url_;
  }

  base::Result<std::string> MergeBranch(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view base_branch,
                                        std::string_view head_branch,
                                        std::string_view title,
                                        bool squash) const override {
    Call c{.op = "merge",
           .cfg = cfg,
           .base = std::string(base_branch),
           .head = std::string(head_branch),
           .title = std::string(title),
           .squash = squash};
    // Registered before the lock is taken: a context that has already ended
    // runs the callback at once, on this thread.
    base::Context::Callback wake = ctx.OnDone([this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    Record(std::move(c));
    cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
    if (hold_) return base::Fail("scripted merge: %v", *ctx.Err());
    if (error_) return base::Fail("%s", *error_);
    if (already_merged_) {
      return "already merged into " + std::string(base_branch) +
             "; nothing to do";
    }
    return url_;
  }

  base::Status SetIssueState(const base::Context&, const Config& cfg,
                             std::string_view issue_url, std::string_view state,
                             std::string_view) const override {
    Call c{.op = "state",
           .cfg = cfg,
           .url = std::string(issue_url),
           .state = std::string(state)};
    std::lock_guard lock(mu_);
    Record(std::move(c));
    if (error_) return base::Fail("%s", *error_);
    return base::Ok();
  }

 private:
  void Record(Call c) const {
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Call> calls_;
  std::string url_ = "https://forge.test/acme/web/pulls/1";
  std::optional<std::string> error_;
  bool already_merged_ = false;
  bool hold_ = false;
};

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_SCRIPTED_FORGE_FOR_TEST_H_
