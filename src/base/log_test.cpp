/*
 * Checks the logger's line format, time zone handling and thread behaviour by routing lines into a
 * capturing sink instead of standard error.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kelvo::base {
namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // getenv returns null when TZ is unset, so old_ stays empty and the destructor unsets TZ
    // instead of restoring a value; tzset follows each change so localtime_r sees the new zone.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LogTest, PrefixIsLocalTimeToTheSecond) {
  // 1700000000 is 2023/11/14 22:13:20 UTC; the extra 999 ms must not round the prefix up to :21.
  FakeClock clock(FromUnix(1700000000) + std::chrono::milliseconds(999));
  std::vector<std::string> lines;
  Logger logger;
  logger.SetClock(clock);
  logger.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    ScopedTimeZone tz("UTC0");
    logger.Print("reactor tick: boom");
  }
  {
    ScopedTimeZone tz("XST-3");  // three hours east of UTC
    // In POSIX TZ syntax a negative offset lies east of UTC, so the same instant reads 01:13:20
    // the next day; the message's own newline is not doubled.
    logger.Print("tracker sync: done\n");
  }
  logger.SetTimePrefix(false);
  logger.Print("");
  logger.Print("plain");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2023/11/14 22:13:20 reactor tick: boom\n");
  EXPECT_EQ(lines[1], "2023/11/15 01:13:20 tracker sync: done\n");
  EXPECT_EQ(lines[2], "\n");
  EXPECT_EQ(lines[3], "plain\n");
}

TEST(LogTest, LogfFormatsOnTheProgramLogger) {
  std::vector<std::string> lines;
  Logger& logger = DefaultLogger();
  // DefaultLogger is shared by the whole process, so the test restores its sink and prefix at the
  // end.
  logger.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  logger.SetTimePrefix(false);
  Logf("self-update: %v (%d)", Error("no build"), 3);
  Log("done");
  logger.SetTimePrefix(true);
  logger.SetSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"self-update: no build (3)\n", "done\n"}));
}

TEST(LogTest, LinesFromThreadsStayWhole) {
  std::string all;
  Logger logger;
  logger.SetTimePrefix(false);
  // The sink appends without a lock of its own because Print calls it under the logger's mutex.
  logger.SetSink([&](std::string_view line) { all += line; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Print(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 200 lines of 50 letters plus a newline is 40800 bytes; each 51-byte record
  // must be one letter repeated and then a newline, which fails if two lines interleave.
  ASSERT_EQ(all.size(), 4u * 200 * 51);
  for (size_t pos = 0; pos < all.size(); pos += 51) {
    EXPECT_EQ(all.substr(pos, 50), std::string(50, all[pos]));
    EXPECT_EQ(all[pos + 50], '\n');
  }
}

}  // namespace
}  // namespace kelvo::base
