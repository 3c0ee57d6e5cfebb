/*
 * Checks that ToJson writes all six Config fields in their fixed key order, and that FromJson
 * reads the same text back into an equal Config.
 */
#include "notify/notify_json.h"

#include <gtest/gtest.h>

namespace kelvo::notify {
namespace {

TEST(NotifyJsonTest, ConfigKeys) {
  Config cfg;
  cfg.target = "slack";
  cfg.url = "https://hooks.example.test/T/B/x";
  cfg.token = "t";
  cfg.channel = "#ops";
  cfg.recipients = "a,b";
  cfg.min_severity = "warn";
  std::string text = base::DumpJson(ToJson(cfg));
  EXPECT_EQ(text,
            R"({"target":"slack","url":"https://hooks.example.test/T/B/x","token":"t",)"
            R"("channel":"#ops","recipients":"a,b","minSeverity":"warn"})");
  auto parsed = base::ParseJson(text);
  ASSERT_TRUE(parsed);
  Config back;
  ASSERT_TRUE(FromJson(*parsed, &back));
  // Round trip: every field survives the dump and the parse unchanged.
  EXPECT_EQ(back, cfg);
}

}  // namespace
}  // namespace kelvo::notify
