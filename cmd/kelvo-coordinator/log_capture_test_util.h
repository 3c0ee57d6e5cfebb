// Test-only: collects the program's log lines for one test.
#ifndef KELVO_CMD_COORDINATOR_LOG_CAPTURE_TEST_UTIL_H_
#define KELVO_CMD_COORDINATOR_LOG_CAPTURE_TEST_UTIL_H_

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace kelvo::coordinator::testing {

// Sends the default logger's lines into one string while alive; the sink captures `this`, so
// copies are deleted and the destructor clears the sink.
class LogCapture {
 public:
  LogCapture() {
    base::DefaultLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { base::DefaultLogger().SetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, because other threads may still be logging.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace kelvo::coordinator::testing

#endif  // KELVO_CMD_COORDINATOR_LOG_CAPTURE_TEST_UTIL_H_
