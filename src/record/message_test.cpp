/*
 * Checks the JSON forms of messages and integration settings. It covers the exact key order and
 * zero values of a mostly empty Message and the empty deliveries list. It also runs dump-and-parse
 * round trips of MessageStatus and TrackerConfig, and checks the names String gives to
 * DelabelState values.
 */
#include "record/message.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "record/integration.h"

namespace kelvo::record {
namespace {

TEST(MessageJsonTest, EveryKeyWrittenAndReadBack) {
  Message m;
  m.id = "m1";
  m.recipient = "all";
  EXPECT_EQ(base::DumpJson(ToJson(m)),
            R"({"id":"m1","project":"","sender":"","recipient":"all","body":"","kind":"",)"
            R"("acked":false,"ts":0,"deliveredAt":0,"readAt":0})");

  MessageStatus s;
  s.message = m;
  EXPECT_EQ(base::DumpJson(ToJson(s)["deliveries"]), "[]");
  // The aggregate order is recipient, delivered_at, read_at, acked_at. So bob is delivered at 5,
  // read at 6 and acknowledged at 7, and the checks below read 7 and 6 back.
  s.deliveries.push_back({"bob", 5, 6, 7});
  auto j = base::ParseJson(base::DumpJson(ToJson(s)));
  ASSERT_TRUE(j.has_value());
  MessageStatus back;
  ASSERT_TRUE(FromJson(*j, &back).has_value());
  EXPECT_EQ(back.message.recipient, "all");
  ASSERT_EQ(back.deliveries.size(), 1u);
  EXPECT_EQ(back.deliveries[0].acked_at, 7);
  EXPECT_EQ(back.deliveries[0].read_at, 6);
}

TEST(IntegrationJsonTest, KeysAndDelabelNames) {
  EXPECT_EQ(base::DumpJson(ToJson(DefaultForge{"forgejo", "https://f", "acme", "t"})),
            R"({"provider":"forgejo","serverUrl":"https://f","owner":"acme","token":"t"})");
  // The empty token is still written, as an empty string, and the keys follow field order.
  EXPECT_EQ(base::DumpJson(ToJson(NotifyTarget{"p", "slack", "u", "", "#c", "r", "info"})),
            R"({"project":"p","target":"slack","url":"u","token":"","channel":"#c",)"
            R"("recipients":"r","minSeverity":"info"})");
  TrackerConfig c{"p", "jira", "https://j", "a@b", "t", "q", "l", "s1", "s2"};
  auto j = base::ParseJson(base::DumpJson(ToJson(c)));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["statusStart"], "s1");
  TrackerConfig back;
  ASSERT_TRUE(FromJson(*j, &back).has_value());
  // TrackerConfig has a defaulted ==, so this compares all nine fields after the round trip.
  EXPECT_EQ(back, c);

  EXPECT_EQ(String(DelabelUnknown), "DelabelUnknown");
  EXPECT_EQ(String(DelabelFailed), "DelabelFailed");
  EXPECT_EQ(String(DelabelOK), "DelabelOK");
  EXPECT_EQ(String(static_cast<DelabelState>(7)), "DelabelState(7)");
}

}  // namespace
}  // namespace kelvo::record
