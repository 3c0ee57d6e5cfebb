/*
 * Splits fed chunks into lines, holding an unfinished line in partial_ between Feed calls and
 * handing it out at the next newline or at Finish.
 */
#include "net/line_splitter.h"

#include "base/format.h"

namespace kelvo::net {

const base::Error ErrLineTooLong("bufio.Scanner: token too long");

base::Status LineSplitter::Emit(std::string_view line, const LineFunc& on_line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return on_line(line);
}

base::Status LineSplitter::Feed(std::string_view chunk, const LineFunc& on_line) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    // The cap counts the held bytes plus this piece up to its newline, so 4 bytes fit a cap of 4,
    // but "abc" followed by "de" fails; on failure partial_ is left as it was.
    if (partial_.size() + piece.size() > max_line_) {
      return base::Unexpected(base::Errorf("%w (limit %d bytes)", ErrLineTooLong, max_line_));
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return base::Ok();
    }
    chunk.remove_prefix(nl + 1);
    base::Status ok;
    if (partial_.empty()) {
      ok = Emit(piece, on_line);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      // Clearing after the move leaves partial_ empty whatever state the move left it in. E.g.
      // "a\r" then "\nb" joins to "a\r", which is emitted as "a".
      partial_.clear();
      ok = Emit(line, on_line);
    }
    if (!ok) return ok;
  }
  return base::Ok();
}

base::Status LineSplitter::Finish(const LineFunc& on_line) {
  if (partial_.empty()) return base::Ok();
  std::string line = std::move(partial_);
  partial_.clear();
  return Emit(line, on_line);
}

}  // namespace kelvo::net
