/*
 * Builds each log line whole under one mutex (optional local-time prefix, message, newline) and
 * hands it in one call to a replaceable sink, or to standard error through write(2), so concurrent
 * lines never interleave. Log, Logf and FatalLine all print through the never-destroyed
 * DefaultLogger.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kelvo::base {
namespace {

void WriteStderr(std::string_view line) {
  // write(2) may take only part of the line, so the loop advances past what was written, retries
  // on EINTR and drops the rest on any other error.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::Logger() : clock_(&SystemClock()) {}

void Logger::Print(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string line;
  if (time_prefix_) line = LogTimePrefix(clock_->Now());
  line += message;
  // An empty message still yields the line "\n", and a message that already ends in a newline gets
  // no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (sink_) {
    sink_(line);
  } else {
    WriteStderr(line);
  }
}

void Logger::SetTimePrefix(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  time_prefix_ = on;
}

void Logger::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetClock(const Clock& clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = &clock;
}

Logger& DefaultLogger() {
  // Never destroyed: threads may still log while the program exits.
  static Logger* logger = new Logger();
  return *logger;
}

std::string LogTimePrefix(SystemTime t) {
  std::time_t secs = static_cast<std::time_t>(ToUnix(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view message) { DefaultLogger().Print(message); }

void FatalLine(std::string_view message) {
  DefaultLogger().Print(message);
  // _Exit runs no atexit handlers and flushes no stdio buffers, so pending standard output is
  // flushed by hand first.
  std::fflush(stdout);
  // Like Go's os.Exit: other threads may still run, so no static
  // destructors.
  std::_Exit(1);
}

}  // namespace kelvo::base
