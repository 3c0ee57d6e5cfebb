/*
 * Checks that Unix seconds floor on both sides of the epoch, that FakeClock moves add up exactly
 * when several threads advance it at once, and that SystemClock reads between two direct
 * system_clock reads.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvo::base {
namespace {

TEST(ClockTest, UnixRoundsDownAlsoBeforeEpoch) {
  FakeClock clock(FromUnix(1700000000));
  EXPECT_EQ(clock.Unix(), 1700000000);
  // 1700000000 s plus 1.999 s floors to 1700000001, while UnixMilli keeps the 999.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(clock.Unix(), 1700000001);
  EXPECT_EQ(clock.UnixMilli(), 1700000001999);
  clock.Set(SystemTime(std::chrono::milliseconds(-1500)));
  EXPECT_EQ(clock.Unix(), -2);
  EXPECT_EQ(UnixNow(clock), -2);
  clock.SetUnix(42);
  EXPECT_EQ(ToUnix(clock.Now()), 42);
  clock.Advance(-std::chrono::seconds(50));
  // 42 − 50 = −8.
  EXPECT_EQ(clock.Unix(), -8);
}

TEST(ClockTest, FakeClockIsSafeAcrossThreads) {
  FakeClock clock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        clock.Advance(std::chrono::seconds(1));
        (void)clock.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 1000 one-second steps = 4000 s after the epoch; a lost update would leave less.
  EXPECT_EQ(clock.Unix(), 4000);
}

TEST(ClockTest, SystemClockIsNearTheRealTime) {
  int64_t before = ToUnix(std::chrono::system_clock::now());
  int64_t got = UnixNow();
  int64_t after = ToUnix(std::chrono::system_clock::now());
  // Bracketing is used instead of equality because the second can change between the reads.
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

}  // namespace
}  // namespace kelvo::base
