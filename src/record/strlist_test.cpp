/*
 * Tests the absent-versus-empty distinction of StrList and JSONMap on the wire, exact membership,
 * and the decode error texts together with the no-change guarantee. A ModelCapability round trip
 * through text is also checked.
 */
#include "record/strlist.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "record/model_capability.h"

namespace kelvo::record {
namespace {

TEST(StrListTest, AbsentAndEmptyOnTheWire) {
  EXPECT_EQ(base::DumpJson(ToJson(StrList())), "null");
  EXPECT_EQ(base::DumpJson(ToJson(StrList::Empty())), "[]");
  EXPECT_EQ(base::DumpJson(ToJson(StrList{"a<b", "c"})), "[\"a\\u003cb\",\"c\"]");
  StrList grown;
  // Adding to a default-constructed list makes it present, so it would encode as ["x"], not null.
  grown.push_back("x");
  EXPECT_FALSE(grown.nil());
  EXPECT_EQ(base::DumpJson(ToJson(JSONMap())), "null");
  EXPECT_EQ(base::DumpJson(ToJson(JSONMap::Empty())), "{}");
  EXPECT_EQ(base::DumpJson(ToJson(JSONMap{{"role", "dev"}, {"host", "h1"}})),
            "{\"host\":\"h1\",\"role\":\"dev\"}");
}

TEST(StrListTest, Contains) {
  StrList caps{"can-execute", "gpu"};
  EXPECT_TRUE(caps.Contains("can-execute"));
  EXPECT_FALSE(caps.Contains("Can-execute"));
  // An absent list holds no element, so even the empty text is not found.
  EXPECT_FALSE(StrList().Contains(""));
}

TEST(StrListTest, FromJson) {
  StrList list{"keep"};
  // The bad second element fails after "a" was already read, yet list keeps its single element
  // "keep".
  auto bad = FromJson(*base::ParseJson("[\"a\", 1]"), &list);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(list, StrList{"keep"});  // unchanged on error

  ASSERT_TRUE(FromJson(*base::ParseJson("[\"a\", null]"), &list).has_value());
  EXPECT_EQ(list, (StrList{"a", ""}));
  // null resets a list that held elements to absent.
  ASSERT_TRUE(FromJson(*base::ParseJson("null"), &list).has_value());
  EXPECT_TRUE(list.nil());
  ASSERT_TRUE(FromJson(*base::ParseJson("[]"), &list).has_value());
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.nil());

  JSONMap map;
  // Any non-string map value fails; here the value is a bool.
  auto bad_map = FromJson(*base::ParseJson("{\"a\": true}"), &map);
  ASSERT_FALSE(bad_map.has_value());
  EXPECT_EQ(bad_map.error().text(), "json: cannot unmarshal bool into Go value of type string");
}

TEST(ModelCapabilityTest, JsonRoundTrip) {
  // Round trip of the three fields through text.
  ModelCapability m{"qwen:32b", 0.75, 1700000000};
  EXPECT_EQ(base::DumpJson(ToJson(m)),
            "{\"model\":\"qwen:32b\",\"score\":0.75,\"updated\":1700000000}");
  ModelCapability back;
  ASSERT_TRUE(FromJson(*base::ParseJson(base::DumpJson(ToJson(m))), &back).has_value());
  EXPECT_EQ(back.model, m.model);
  EXPECT_EQ(back.score, m.score);
  EXPECT_EQ(back.updated, m.updated);
}

}  // namespace
}  // namespace kelvo::record
