// Helpers shared by the runner's tests.
#ifndef KELVO_RUNNER_TEST_UTIL_H_
#define KELVO_RUNNER_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kelvo::runner::testing {

// A fresh directory under the test temp dir, removed at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "kelvo-runner-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string File(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects the program logger's lines (without the time prefix) while it
// lives.
class LogCapture {
 public:
  LogCapture() {
    base::DefaultLogger().SetTimePrefix(false);
    base::DefaultLogger().SetSink([this](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    base::DefaultLogger().SetSink({});
    base::DefaultLogger().SetTimePrefix(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The sink runs under the logger's lock, and the tests read only after
  // the logging calls returned.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kelvo::runner::testing

#endif  // KELVO_RUNNER_TEST_UTIL_H_
