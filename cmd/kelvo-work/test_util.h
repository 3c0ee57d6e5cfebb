// Helpers of kelvo-work's tests: a scripted runner and raw requests to the
// control page.
#ifndef KELVO_CMD_KELVO_WORK_TEST_UTIL_H_
#define KELVO_CMD_KELVO_WORK_TEST_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "manager.h"
#include "net/testkit.h"
#include "testsupport/wait.h"

namespace kelvo::work::testing {

struct FakeRunnerOptions {
  // Returned by Run as soon as it is called, when set.
  std::optional<base::Error> end;
  // How long a cancelled run lingers unless Release() comes first.
  base::Duration linger{0};
  // The factory fails with this, when set.
  std::optional<base::Error> build_error;
};

// Runners whose Run ends when its context ends, then lingers until
// released (as a real one unwinds its task), or returns `end` at once when
// that is set. Counts how many runs were in Run at the same time.
class FakeRunners {
 public:
  explicit FakeRunners(FakeRunnerOptions opts = {}) : opts_(std::move(opts)) {}

  RunnerFactory Factory() {
    return [this](const runner::Config& cfg)
               -> base::Result<std::unique_ptr<HostedRunner>> {
      std::lock_guard lock(mu_);
      configs_.push_back(cfg);
      if (opts_.build_error) return base::Unexpected(*opts_.build_error);
      // What a new run sees of the one before it.
      overlapped_ |= active_ > 0;
      return std::make_unique<run>(this);
    };
  }

  // Ends every lingering run.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Blocks until `n` runs have entered Run (kArrivalDeadline at most).
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kArrivalDeadline,
                        [&] { return started_ >= n; });
  }

  int built() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(configs_.size());
  }
  std::vector<runner::Config> configs() const {
    std::lock_guard lock(mu_);
    return configs_;
  }
  int max_active() const {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  int active() const {
    std::lock_guard lock(mu_);
    return active_;
  }
  // Whether a runner was built while another was still in Run.
  bool overlapped() const {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  class run final : public HostedRunner {
   public:
    explicit run(FakeRunners* f) : f_(f) {}
    base::Status Run(const base::Context& ctx) override {
      {
        std::lock_guard lock(f_->mu_);
        ++f_->started_;
        ++f_->active_;
        f_->max_active_ = std::max(f_->max_active_, f_->active_);
        f_->cv_.notify_all();
      }
      base::Status st = base::Ok();
      if (f_->opts_.end) {
        st = base::Unexpected(*f_->opts_.end);
      } else {
        while (!ctx.WaitUntil(std::chrono::steady_clock::now() +
                              std::chrono::hours(1))) {
        }
        std::unique_lock lock(f_->mu_);
        f_->cv_.wait_for(lock, f_->opts_.linger,
                         [this] { return f_->released_; });
        st = base::Unexpected(*ctx.Err());
      }
      std::lock_guard lock(f_->mu_);
      --f_->active_;
      f_->cv_.notify_all();
      return st;
    }

   private:
    FakeRunners* f_;
  };

  FakeRunnerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<runner::Config> configs_;
  int started_ = 0;
  int active_ = 0;
  int max_active_ = 0;
  bool overlapped_ = false;
  bool released_ = false;
};

// Collects the program logger's lines (without the time prefix).
class LogLines {
 public:
  LogLines() {
    base::DefaultLogger().SetTimePrefix(false);
    base::DefaultLogger().SetSink([this](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() {
    base::DefaultLogger().SetSink({});
    base::DefaultLogger().SetTimePrefix(true);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One request with exactly these header lines on a new connection to
// `address` ("127.0.0.1:port"); the connection closes after the reply.
inline base::Result<net::testkit::ClientResponse> Raw(
    const std::string& address, const std::string& method,
    const std::string& target, const std::vector<std::string>& header_lines) {
  auto conn = net::testkit::TestConn::Dial(address);
  if (!conn) return base::Unexpected(conn.error());
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& h : header_lines) req += h + "\r\n";
  req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  if (auto st = conn->Send(req); !st) return base::Unexpected(st.error());
  auto reply = conn->ReadResponse(method == "HEAD");
  if (!reply) return reply;
  if (method == "HEAD") {
    // Nothing may follow the header of a reply to HEAD.
    auto more = conn->ReadSome();
    if (more && !more->empty())
      return base::Fail("HEAD reply carried %d body bytes", more->size());
  }
  return reply;
}

}  // namespace kelvo::work::testing

#endif  // KELVO_CMD_KELVO_WORK_TEST_UTIL_H_
