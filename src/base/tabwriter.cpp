#include "base/tabwriter.h"

#include <algorithm>
#include <ostream>

#include "base/quote.h"

namespace kelvo::base {
namespace {

constexpr char kEscape = '\xff';

}  // namespace

TabWriter::TabWriter(Options options) : options_(options) { Reset(); }

TabWriter::TabWriter(std::ostream* out, Options options) : options_(options), out_(out) {
  Reset();
}

void TabWriter::Emit(std::string_view s) {
  if (out_ != nullptr) {
    out_->write(s.data(), static_cast<std::streamsize>(s.size()));
  } else {
    collected_.append(s);
  }
}

void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  in_escape_ = false;
  lines_.assign(1, {});
  widths_.clear();
}

void TabWriter::AppendText(std::string_view s) {
  buf_.append(s);
  cell_.size += s.size();
}

void TabWriter::UpdateWidth() {
  cell_.width += static_cast<int>(RuneCount(std::string_view(buf_).substr(pos_)));
  pos_ = buf_.size();
}

void TabWriter::EndEscape() {
  // The escaped text counts by its code points, less the two 0xFF bytes.
  UpdateWidth();
  cell_.width -= 2;
  pos_ = buf_.size();
  in_escape_ = false;
}

size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::WritePadding(int text_width, int cell_width) {
  if (options_.pad_char == '\t') {
    if (options_.tab_width == 0) return;  // tabs without width cannot pad
    int tw = options_.tab_width;
    cell_width = (cell_width + tw - 1) / tw * tw;
    int n = cell_width - text_width;
    Emit(std::string(static_cast<size_t>((n + tw - 1) / tw), '\t'));
    return;
  }
  if (cell_width > text_width) {
    Emit(std::string(static_cast<size_t>(cell_width - text_width), options_.pad_char));
  }
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; i++) {
    const std::vector<Cell>& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      const Cell& c = line[j];
      if (c.size > 0) {
        Emit(std::string_view(buf_).substr(pos, c.size));
        pos += c.size;
      }
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no line break yet: write what there is.
      Emit(std::string_view(buf_).substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      Emit("\n");
    }
  }
  return pos;
}

// Lays out lines [line0, line1) whose text starts at buf_[pos]: finds the
// block of lines that have a cell in the next column, fixes its width and
// recurses into the columns to its right. Returns the position after line1.
size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; cur++) {
    // A line's last cell ends at the line break, not a tab, and belongs to
    // no column.
    if (column + 1 >= lines_[cur].size()) continue;

    pos = WriteLines(pos, line0, cur);
    line0 = cur;

    int width = options_.min_width;
    for (; cur < line1; cur++) {
      const std::vector<Cell>& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + options_.padding);
    }

    widths_.push_back(width);
    pos = Format(pos, line0, cur);
    widths_.pop_back();
    // `cur` ended the block, so it has no cell in this column and the
    // loop may step past it.
    line0 = cur;
  }
  return WriteLines(pos, line0, line1);
}

void TabWriter::FlushBuffered() {
  if (cell_.size > 0) {
    if (in_escape_) EndEscape();  // an unfinished escape counts as finished
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

void TabWriter::Write(std::string_view text) {
  size_t n = 0;  // start of the text not yet appended
  for (size_t i = 0; i < text.size(); i++) {
    char ch = text[i];
    if (in_escape_) {
      if (ch == kEscape) {
        AppendText(text.substr(n, i + 1 - n));
        n = i + 1;
        EndEscape();
      }
      continue;
    }
    switch (ch) {
      case '\t':
      case '\v':
      case '\n':
      case '\f': {
        AppendText(text.substr(n, i - n));
        UpdateWidth();
        n = i + 1;
        size_t ncells = TerminateCell(ch == '\t');
        if (ch == '\n' || ch == '\f') {
          lines_.emplace_back();
          // A line of one cell takes no part in any column, so everything
          // before it is final; a '\f' forces the same.
          if (ch == '\f' || ncells == 1) FlushBuffered();
        }
        break;
      }
      case kEscape:
        AppendText(text.substr(n, i - n));
        UpdateWidth();
        n = i;
        in_escape_ = true;
        break;
      default:
        break;
    }
  }
  AppendText(text.substr(n));
}

std::string TabWriter::Flush() {
  FlushBuffered();
  std::string out;
  out.swap(collected_);
  return out;
}

}  // namespace kelvo::base
