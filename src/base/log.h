// The program's one logger: plain lines on standard error, each prefixed
// with the local date and time to the second, as Go's standard logger
// writes them:
//
//   2024/05/01 14:03:07 reactor tick: claim task "ab12": database is locked
//
//   Logf("tracker sync: %v", err);
//
// Thread-safe: each line, prefix included, goes to the sink in one write,
// so lines from different threads never interleave. Cost: one local-time
// conversion, one format and one write(2) per line.
#ifndef KELVO_BASE_LOG_H_
#define KELVO_BASE_LOG_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"

namespace kelvo::base {

class Logger {
 public:
  // Receives each complete line, prefix and final newline included.
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error with the time prefix, on the system clock.
  Logger();

  // Writes `message` as one line: the prefix (unless turned off), the
  // message, and a newline unless the message already ends with one.
  void Print(std::string_view message);

  // Turns the "YYYY/MM/DD HH:MM:SS " prefix on or off (the command-line
  // client logs without it).
  void SetTimePrefix(bool on);

  // Sends lines to `sink` instead of standard error; an empty sink restores
  // standard error. The sink is called under the logger's lock.
  void SetSink(Sink sink);

  // The clock that stamps lines; must outlive its use. For tests.
  void SetClock(const Clock& clock);

 private:
  std::mutex mu_;
  bool time_prefix_ = true;
  Sink sink_;
  const Clock* clock_;
};

// The program's logger. Lives for the whole program.
Logger& DefaultLogger();

// The local time of `t` as "YYYY/MM/DD HH:MM:SS " (with the trailing space).
std::string LogTimePrefix(SystemTime t);

// Formats with Go's fmt rules (see format.h) and prints one line on the
// program's logger.
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  DefaultLogger().Print(Sprintf(format, args...));
}

// Prints `message` as one line on the program's logger.
void Log(std::string_view message);

// Logs one line and ends the process with status 1. Only for programs'
// entry points.
[[noreturn]] void FatalLine(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  FatalLine(Sprintf(format, args...));
}

}  // namespace kelvo::base

#endif  // KELVO_BASE_LOG_H_
