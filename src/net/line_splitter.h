// Cuts a byte stream into lines, for line-oriented replies (server-sent
// events, newline-delimited JSON).
//
// A line ends at "\n"; a "\r" right before it is dropped, as is the "\n"
// itself. Chunks may split a line anywhere. A line longer than the cap is
// an error wrapping ErrLineTooLong, so a peer that never sends a newline
// cannot make the reader hold unbounded memory.
//
//   LineSplitter lines(1 << 20);
//   for each chunk: if (auto ok = lines.Feed(chunk, on_line); !ok) return ok;
//   return lines.Finish(on_line);
//
// Not thread-safe. Cost: each byte is copied at most once, and only when a
// line spans two chunks.
#ifndef KELVO_NET_LINE_SPLITTER_H_
#define KELVO_NET_LINE_SPLITTER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::net {

// "bufio.Scanner: token too long"
extern const base::Error ErrLineTooLong;

class LineSplitter {
 public:
  using LineFunc = std::function<base::Status(std::string_view line)>;

  // `max_line`: the most bytes accepted before a "\n" (a "\r" counts).
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  // Calls on_line for every line the chunk completes; stops at and returns
  // the first error of on_line.
  base::Status Feed(std::string_view chunk, const LineFunc& on_line);

  // Delivers a last line that had no "\n" (nothing when there is none).
  base::Status Finish(const LineFunc& on_line);

 private:
  base::Status Emit(std::string_view line, const LineFunc& on_line);

  size_t max_line_;
  std::string partial_;
};

}  // namespace kelvo::net

#endif  // KELVO_NET_LINE_SPLITTER_H_
