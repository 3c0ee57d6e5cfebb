#include "record/diag.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace kelvo::record {
namespace {

const std::string kEllipsis = "\u2026";

TEST(ScrubDetailTest, CollapsesWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n  ", ""},
      {"exit  status\t1\n\nstderr:\r\n boom ", "exit status 1 stderr: boom"},
      // Unicode white space splits words too (no-break and ideographic space).
      {"a\u00a0b\u3000c\u2028d", "a b c d"},
      // Non-space control and other characters are kept.
      {"k=\x01v \"q\"", "k=\x01v \"q\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubDetail(c.in), c.want) << c.in;
}

TEST(ScrubDetailTest, CutsAtByteLimit) {
  const std::string exact(240, 'x');
  EXPECT_EQ(ScrubDetail(exact), exact);
  // Trailing white space is trimmed before the length is judged.
  EXPECT_EQ(ScrubDetail(exact + "  \n"), exact);

  const std::string over(241, 'x');
  const std::string cut = ScrubDetail(over);
  EXPECT_EQ(cut, exact + kEllipsis);
  EXPECT_EQ(cut.size(), 243u);

  // White space is collapsed first: 300 bytes of input with long runs fit.
  std::string runs;
  for (int i = 0; i < 60; ++i) runs += "ab    ";
  EXPECT_EQ(ScrubDetail(runs).size(), 60u * 3 - 1);
}

TEST(ScrubDetailTest, CutMaySplitAMultiByteCharacter) {
  // 239 ASCII bytes and a two-byte "é": the cut keeps the first byte of it.
  const std::string in = std::string(239, 'a') + "\u00e9";
  const std::string got = ScrubDetail(in);
  EXPECT_EQ(got, std::string(239, 'a') + "\xc3" + kEllipsis);
  EXPECT_EQ(got.size(), 243u);

  // A scrubbed text passes a second scrub unchanged (the store re-scrubs
  // what the runner sends).
  EXPECT_EQ(ScrubDetail(got), got);
  const std::string spaced = std::string(239, 'a') + " bcd";
  EXPECT_EQ(ScrubDetail(ScrubDetail(spaced)), ScrubDetail(spaced));
}

TEST(DiagEntryJsonTest, RoundTripWithEveryKey) {
  DiagEntry e;
  e.id = 7;
  e.ts = 1700000000;
  e.level = "error";
  e.component = "runner";
  e.event = "execute.fail";
  e.task_id = "t1";
  e.task_type = "execute";
  e.project = "p";
  e.worker = "w";
  e.model = "m";
  e.stage = "draft";
  e.dur_ms = 1234;
  e.tokens_in = 10;
  e.tokens_out = 20;
  e.err_class = "timeout";
  e.detail = "d";
  const std::string text = base::DumpJson(ToJson(e));
  EXPECT_EQ(
      text,
      "{\"id\":7,\"ts\":1700000000,\"level\":\"error\",\"component\":"
      "\"runner\","
      "\"event\":\"execute.fail\",\"taskId\":\"t1\",\"taskType\":\"execute\","
      "\"project\":\"p\",\"worker\":\"w\",\"model\":\"m\",\"stage\":\"draft\","
      "\"durMs\":1234,\"tokensIn\":10,\"tokensOut\":20,\"errClass\":"
      "\"timeout\","
      "\"detail\":\"d\"}");
  auto parsed = base::ParseJson(text);
  ASSERT_TRUE(parsed.has_value());
  DiagEntry back;
  ASSERT_TRUE(FromJson(*parsed, &back).has_value());
  EXPECT_EQ(base::DumpJson(ToJson(back)), text);

  // An empty entry still writes every key.
  EXPECT_EQ(ToJson(DiagEntry()).size(), 16u);
  // A wrong type is an unmarshal error.
  auto bad = base::ParseJson(R"({"durMs":"slow"})");
  ASSERT_TRUE(bad.has_value());
  DiagEntry out;
  EXPECT_FALSE(FromJson(*bad, &out).has_value());
}

}  // namespace
}  // namespace kelvo::record
