// Wall-clock time behind an interface, so stores and loops can be driven by
// a fake clock in tests instead of sleeping.
//
//   Store store(db, SystemClock());       // production
//   FakeClock clock(FromUnix(1700000000)); // tests
//   clock.Advance(std::chrono::minutes(5));
//
// Times in records and on the wire are Unix seconds; Unix() gives them.
// Thread-safe: SystemClock() is stateless and FakeClock locks its state.
#ifndef KELVO_BASE_CLOCK_H_
#define KELVO_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kelvo::base {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual SystemTime Now() const = 0;

  // Now() as whole Unix seconds (rounded down, also before 1970).
  int64_t Unix() const;
  // Now() as Unix milliseconds (rounded down).
  int64_t UnixMilli() const;
};

// The real clock (std::chrono::system_clock). Lives for the whole program.
const Clock& SystemClock();

// Unix seconds of the system clock: SystemClock().Unix().
int64_t UnixNow();
// Unix seconds of `clock`: clock.Unix().
int64_t UnixNow(const Clock& clock);

// Conversions between a time point and Unix seconds (rounded down).
SystemTime FromUnix(int64_t seconds);
int64_t ToUnix(SystemTime t);

// A clock that stands still until told to move. Starts at `start`
// (the Unix epoch by default).
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime());

  SystemTime Now() const override;

  // Moves the clock to `t` (backwards too).
  void Set(SystemTime t);
  // Moves the clock to Unix second `seconds`.
  void SetUnix(int64_t seconds);
  // Moves the clock by `d` (negative moves it back).
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_CLOCK_H_
