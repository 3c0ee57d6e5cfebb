// Aligned columns for tables printed to a terminal, laid out exactly as
// Go's text/tabwriter does (no flags), so listings keep their familiar
// shape:
//
//   TabWriter tw;
//   tw.Printf("ID\tSTATUS\tTITLE\n");
//   for (const auto& t : tasks) tw.Printf("%s\t%s\t%s\n", t.id, t.status, t.title);
//   std::cout << tw.Flush();
//
// Rules:
//   - A cell is text terminated by a tab ('\t', or '\v' which ends a cell
//     the same way). The text after a line's last tab is not a cell of any
//     column: it is printed as is and never padded.
//   - A column block is a run of consecutive lines that all have a
//     tab-terminated cell in that column; a line with fewer cells ends it.
//     Every cell of a block is padded to the block's widest cell plus
//     `padding` (at least `min_width`), widths counted in code points.
//   - A line with no tab, and a '\f', end every block and emit the lines
//     buffered so far (a '\f' is written as a newline).
//   - Text between two 0xFF bytes is one cell's text, tabs included, and
//     its width leaves out the two 0xFF bytes, which are written out.
//   - Flush() lays out and emits what is buffered, an unfinished last line
//     included. Text is written only at a line without tabs, a '\f' or a
//     Flush(), so always Flush() at the end.
//
// Not thread-safe. Cost: buffers the text of the current blocks.
#ifndef KELVO_BASE_TABWRITER_H_
#define KELVO_BASE_TABWRITER_H_

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kelvo::base {

struct TabWriterOptions {
  int min_width = 0;    // least cell width, padding included
  int tab_width = 8;    // width of a tab when pad_char is '\t'
  int padding = 2;      // added to the widest cell of a column
  char pad_char = ' ';  // '\t' pads with tabs, assuming tab_width
};

class TabWriter {
 public:
  using Options = TabWriterOptions;

  // Collects the output; Flush() returns it.
  TabWriter() : TabWriter(Options{}) {}
  explicit TabWriter(Options options);
  // Writes the output to `out`, which must outlive the writer; Flush()
  // then returns "".
  explicit TabWriter(std::ostream* out, Options options = Options{});

  void Write(std::string_view text);

  template <typename... Args>
  void Printf(std::string_view format, const Args&... args) {
    Write(Sprintf(format, args...));
  }

  // Lays out everything buffered. Returns the output produced since the
  // previous Flush() when collecting, else "".
  std::string Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes in buf_
    int width = 0;     // code points
    bool htab = false;  // ended by '\t'
  };

  void Emit(std::string_view s);
  void AppendText(std::string_view s);
  void UpdateWidth();
  void EndEscape();
  size_t TerminateCell(bool htab);
  void FlushBuffered();
  void Reset();
  void WritePadding(int text_width, int cell_width);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  size_t Format(size_t pos, size_t line0, size_t line1);

  Options options_;
  std::ostream* out_ = nullptr;
  std::string collected_;

  std::string buf_;       // cell text without tabs and line breaks
  size_t pos_ = 0;        // buf_ up to which cell_.width is counted
  Cell cell_;             // the unfinished cell
  bool in_escape_ = false;
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;  // column widths during layout
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_TABWRITER_H_
