/*
 * Tests FrontierEquivCost to the exact bit and the cost records' JSON encoding and decoding. The
 * expected encodings are full strings, so the order of keys, the numeric formatting and null for
 * an empty day list all count. The decode cases show that a wrong value type fails with the
 * reader's message, and that absent keys do not fail.
 */
#include "record/cost.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvo::record {
namespace {

// Expected values computed independently in IEEE doubles, written as hex so
// the comparison is of exact bits. Several of them differ in the last bit
// from a formula that uses 0.1 for the uncached share or folds the input
// terms together.
TEST(FrontierEquivCostTest, BitExact) {
  struct Case {
    int64_t in, out;
    double ref_in, ref_out;
    double want;
  };
  // Zero tokens give exactly 0. A million output tokens at 15 give exactly 15, because only the
  // output term is non-zero and 1 × 15 is exact.
  const Case cases[] = {
      {1000000, 0, 3, 15, 0x1.23d70a3d70a3dp-1},  // about 0.57
      {0, 1000000, 3, 15, 15},
      {0, 0, 3, 15, 0},
      {3, 0, 3, 15, 0x1.cb064e22cdb55p-20},
      {7777777, 333, 1.25, 5, 0x1.d950a9300f924p+0},
      {123457, 98765, 3, 15, 0x1.8d45befbfebe9p+0},
      {1, 1, 2.5, 10, 0x1.5f7b909a16971p-17},
      {987654321, 123456789, 3, 15, 0x1.2dda12d3313fep+11},
  };
  for (const Case& c : cases) {
    const double got = FrontierEquivCost(c.in, c.out, c.ref_in, c.ref_out);
    // EXPECT_EQ on doubles compares exact values, and hexfloat output shows a last-bit mismatch
    // that decimal printing could hide.
    EXPECT_EQ(got, c.want) << c.in << " in, " << c.out << " out: got " << std::hexfloat << got
                           << " want " << c.want;
  }
}

TEST(CostJsonTest, KeysAndNulls) {
  struct Case {
    std::string got, want;
  };
  // Two days whose amounts are exact in binary, so their decimal text in the expected JSON is
  // predictable.
  CostSummary two_days{1.5, 2.25, {{"2026-03-10", 0.5, 1}, {"2026-03-11", 1, 1.25}}};
  // Each case compares whole dumped strings, so a reordered key or an empty array in place of null
  // fails it.
  const Case cases[] = {
      {base::DumpJson(ToJson(Budget{"p", 12.5, 80, true})),
       R"({"project":"p","monthlyLimit":12.5,"alertPct":80,"hardStop":true})"},
      {base::DumpJson(ToJson(CostSummary{})),
       R"({"frontierAvoided":0,"frontierSpent":0,"byDay":null})"},
      {base::DumpJson(ToJson(two_days)), R"({"frontierAvoided":1.5,"frontierSpent":2.25,"byDay":[)"
                                         R"({"day":"2026-03-10","avoided":0.5,"spent":1},)"
                                         R"({"day":"2026-03-11","avoided":1,"spent":1.25}]})"},
      {base::DumpJson(ToJson(RunRow{7, "t1", "draft", "e1", 10, 20, 0.5, 0.75, 1700, "p", "done"})),
       R"({"id":7,"taskId":"t1","stage":"draft","endpointId":"e1","tokensIn":10,)"
       R"("tokensOut":20,"cost":0.5,"frontierEquivCost":0.75,"ts":1700,"project":"p",)"
       R"("outcome":"done"})"},
      {base::DumpJson(ToJson(WorkerStats{"(unassigned)", 3, 1, 1, 2, 0, 1})),
       R"j({"worker":"(unassigned)","attempted":3,"done":1,"failed":1,"approved":2,)j"
       R"j("rejected":0,"other":1})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CostJsonTest, Decode) {
  auto j = base::ParseJson(
      R"({"frontierAvoided":1.5,"frontierSpent":2,"byDay":[{"day":"2026-03-10","avoided":0.5,"spent":2}]})");
  ASSERT_TRUE(j.has_value());
  CostSummary s;
  ASSERT_TRUE(FromJson(*j, &s));
  EXPECT_EQ(s.frontier_avoided, 1.5);
  EXPECT_EQ(s.frontier_spent, 2);
  ASSERT_EQ(s.by_day.size(), 1u);
  EXPECT_EQ(s.by_day[0].day, "2026-03-10");
  EXPECT_EQ(s.by_day[0].spent, 2);

  // monthlyLimit is given as a string, which must make the decode fail with the reader's
  // type-mismatch text.
  auto b = base::ParseJson(R"({"project":"p","monthlyLimit":"10"})");
  ASSERT_TRUE(b.has_value());
  Budget budget;
  auto st = FromJson(*b, &budget);
  // The status holds no value when the decode failed; its error text is checked next.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "json: cannot unmarshal string into Go struct field Budget.monthlyLimit of type "
            "float64");

  // The done, failed, rejected and other keys are absent, and the decode still succeeds.
  auto w = base::ParseJson(R"({"worker":"w1","attempted":4,"approved":1})");
  ASSERT_TRUE(w.has_value());
  WorkerStats stats;
  ASSERT_TRUE(FromJson(*w, &stats));
  EXPECT_EQ(stats.worker, "w1");
  EXPECT_EQ(stats.attempted, 4);
  EXPECT_EQ(stats.approved, 1);
}

}  // namespace
}  // namespace kelvo::record
