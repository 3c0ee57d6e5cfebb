/*
 * Derives Unix seconds and milliseconds from the virtual Now, provides one process-wide clock
 * backed by system_clock, and provides a FakeClock whose time changes only through Set, SetUnix or
 * Advance, each under its mutex.
 */
#include "base/clock.h"

namespace kelvo::base {
namespace {

class RealClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

int64_t Clock::Unix() const { return ToUnix(Now()); }

int64_t Clock::UnixMilli() const {
  // Floors toward negative infinity, so −1500 ms gives −1500, and the seconds from ToUnix give −2,
  // not −1.
  return std::chrono::floor<std::chrono::milliseconds>(Now().time_since_epoch())
      .count();
}

const Clock& SystemClock() {
  // Allocated once and never deleted, so the returned reference stays valid even while static
  // objects are destroyed.
  static const RealClock* clock = new RealClock();
  return *clock;
}

int64_t UnixNow() { return SystemClock().Unix(); }
int64_t UnixNow(const Clock& clock) { return clock.Unix(); }

SystemTime FromUnix(int64_t seconds) {
  return SystemTime(std::chrono::seconds(seconds));
}

int64_t ToUnix(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Set(SystemTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void FakeClock::SetUnix(int64_t seconds) { Set(FromUnix(seconds)); }

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  // duration_cast truncates toward zero if system_clock ticks more coarsely than nanoseconds.
  now_ += std::chrono::duration_cast<SystemTime::duration>(d);
}

}  // namespace kelvo::base
