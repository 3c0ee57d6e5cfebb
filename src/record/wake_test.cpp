/*
 * Checks that both wake vocabularies match exactly (case, padding and the other list's words all
 * fail) and that WakeRecord's JSON uses the capitalised keys in both directions.
 */
#include "record/wake.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvo::record {
namespace {

TEST(WakeVocabularyTest, ExactMembership) {
  for (std::string_view d : kWakeDecisions) EXPECT_TRUE(isValidWakeDecision(d)) << d;
  for (std::string_view t : kTriggerClasses) EXPECT_TRUE(isValidTrigger(t)) << t;
  // "schedule" is a trigger word, so it must fail as a decision.
  for (const char* bad : {"Fired", "fired ", "skipped", "", "schedule"}) {
    EXPECT_FALSE(isValidWakeDecision(bad)) << bad;
  }
  for (const char* bad : {"Board", " inbox", "", "fired"}) EXPECT_FALSE(isValidTrigger(bad)) << bad;
}

TEST(WakeRecordJsonTest, CapitalisedKeys) {
  const WakeRecord w{"reviewer", 1700000000, "skipped-busy", "busy <now>"};
  EXPECT_EQ(base::DumpJson(ToJson(w)),
            R"({"Role":"reviewer","Ts":1700000000,"Decision":"skipped-busy",)"
            R"("Detail":"busy \u003cnow\u003e"})");
  auto j = base::ParseJson(R"({"Role":"r","Ts":5,"Decision":"fired","Detail":"d"})");
  ASSERT_TRUE(j.has_value());
  WakeRecord back;
  ASSERT_TRUE(FromJson(*j, &back));
  EXPECT_EQ(back.role, "r");
  EXPECT_EQ(back.ts, 5);
  EXPECT_EQ(back.decision, "fired");
  EXPECT_EQ(back.detail, "d");
}

}  // namespace
}  // namespace kelvo::record
