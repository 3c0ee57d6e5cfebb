#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvo::base {
namespace {

std::string Layout(std::string_view in, TabWriter::Options options = {}) {
  TabWriter tw(options);
  tw.Write(in);
  return tw.Flush();
}

TEST(TabWriterTest, Layout) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"no tabs", "hello\nworld\n", "hello\nworld\n"},
      {"one block", "a\tb\tc\naaa\tbbbb\tc\n", "a    b     c\naaa  bbbb  c\n"},
      // The last cell of a line is never padded, however long.
      {"last cell free", "id\tlong last cell\nidentifier\tx\n",
       "id          long last cell\nidentifier  x\n"},
      // A line with fewer cells ends the blocks to its right; a line
      // without tabs ends all of them.
      {"blocks",
       "aaaa\tb\tc\n"
       "a\tbbbbbb\n"
       "x\ty\tz\n"
       "no tabs\n"
       "k\tv\n",
       "aaaa  b  c\n"
       "a     bbbbbb\n"
       "x     y  z\n"
       "no tabs\n"
       "k  v\n"},
      {"column restarts after short line",
       "a\tb\n"
       "only\n"
       "cccccc\td\n",
       "a  b\n"
       "only\n"
       "cccccc  d\n"},
      {"empty cells padded", "\ta\nbb\tc\n", "    a\nbb  c\n"},
      {"tab-terminated last cells padded", "a\tb\t\naa\tbb\t\n", "a   b   \naa  bb  \n"},
      {"code points not bytes", "\u00e9\u00e9\tx\nabc\ty\n", "\u00e9\u00e9   x\nabc  y\n"},
      {"unfinished last line", "a\tb\nccc\td", "a    b\nccc  d"},
      {"vertical tab ends a cell", "a\vb\ncc\vd\n", "a   b\ncc  d\n"},
      // A form feed ends the blocks and becomes a newline.
      {"form feed", "a\tb\fcc\td\n", "a  b\ncc  d\n"},
      // Escaped text keeps its tab and its 0xFF bytes but not their width.
      {"escape", "\xff\t\xff" "a\tb\nc\td\n", "\xff\t\xff" "a  b\nc   d\n"},
      {"unfinished escape", "x\ty\n\xff" "ab", "x  y\n\xff" "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout(c.in), c.want) << c.name;
  }
}

TEST(TabWriterTest, PiecewiseWritesMatchOneWrite) {
  const std::string in =
      "NAME\tSTATUS\tAGE\n"
      "\u00fcber-task\tqueued\t3s\n"
      "t2\tclaimed\t\xff\t\xff\n"
      "summary line\n"
      "x\ty\n";
  const std::string whole = Layout(in);
  TabWriter tw;
  for (char ch : in) tw.Write(std::string_view(&ch, 1));
  EXPECT_EQ(tw.Flush(), whole);
  EXPECT_EQ(whole,
            "NAME       STATUS   AGE\n"
            "\u00fcber-task  queued   3s\n"
            "t2         claimed  \xff\t\xff\n"
            "summary line\n"
            "x  y\n");
}

TEST(TabWriterTest, Options) {
  TabWriter::Options wide;
  wide.min_width = 6;
  wide.padding = 1;
  wide.pad_char = '.';
  EXPECT_EQ(Layout("a\tb\nabcdefg\tc\n", wide), "a.......b\nabcdefg.c\n");
  EXPECT_EQ(Layout("a\tb\n", wide), "a.....b\n");

  // Tab padding rounds the column up to whole tab stops.
  TabWriter::Options tabs;
  tabs.pad_char = '\t';
  EXPECT_EQ(Layout("a\tb\nabcdefghij\tc\n", tabs), "a\t\tb\nabcdefghij\tc\n");
}

TEST(TabWriterTest, StreamOutputAndPrintf) {
  std::ostringstream out;
  TabWriter tw(&out);
  tw.Printf("%s\t%d\n", "x", 1);
  EXPECT_EQ(out.str(), "");  // buffered: a later line may widen the column
  tw.Printf("longer\t%d\nplain\n", 22);
  // A line without tabs settles everything before it.
  EXPECT_EQ(out.str(), "x       1\nlonger  22\nplain\n");
  tw.Printf("a\tb");
  EXPECT_EQ(tw.Flush(), "");
  EXPECT_EQ(out.str(), "x       1\nlonger  22\nplain\na  b");
  // The writer is reusable after a flush.
  tw.Printf("cc\td\n");
  tw.Flush();
  EXPECT_EQ(out.str(), "x       1\nlonger  22\nplain\na  bcc  d\n");
}

}  // namespace
}  // namespace kelvo::base
