#include "net/line_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::net {
namespace {

TEST(LineSplitterTest, Lines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\n", "c"}, {"ab", "c"}},            // split lines, unterminated last
      {{"a\r\n\r\n"}, {"a", ""}},                 // CRLF and an empty line
      {{"a\r", "\nb"}, {"a", "b"}},               // CR and LF in different chunks
      {{"a\rb\n"}, {"a\rb"}},                     // a lone CR stays
      {{"", "\n", ""}, {""}},
      {{"tail\r"}, {"tail"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter(16);
    std::vector<std::string> got;
    auto collect = [&](std::string_view line) -> base::Status {
      got.emplace_back(line);
      return base::Ok();
    };
    for (const auto& chunk : c.chunks) ASSERT_TRUE(splitter.Feed(chunk, collect).has_value());
    ASSERT_TRUE(splitter.Finish(collect).has_value());
    EXPECT_EQ(got, c.want) << c.chunks.front();
  }
}

TEST(LineSplitterTest, CapAndCallbackErrors) {
  auto ignore = [](std::string_view) -> base::Status { return base::Ok(); };
  LineSplitter at_cap(4);
  EXPECT_TRUE(at_cap.Feed("abcd\n", ignore).has_value());
  // Over the cap across chunks, before any newline arrives.
  LineSplitter over(4);
  ASSERT_TRUE(over.Feed("abc", ignore).has_value());
  auto err = over.Feed("de", ignore);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), ErrLineTooLong));
  EXPECT_EQ(err.error().text(), "bufio.Scanner: token too long (limit 4 bytes)");

  // The callback's error stops the feed at that line.
  const base::Error stop("stop");
  int calls = 0;
  LineSplitter lines(16);
  auto res = lines.Feed("a\nb\nc\n", [&](std::string_view) -> base::Status {
    ++calls;
    return base::Unexpected(stop);
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), stop));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvo::net
