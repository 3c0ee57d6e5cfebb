#include "tracker/helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "tracker/tracker_json.h"

namespace kelvo::tracker {
namespace {

TEST(TrackerHelpersTest, BasicAuth) {
  EXPECT_EQ(BasicAuth("me@example.test", "s3cret"), "Basic bWVAZXhhbXBsZS50ZXN0OnMzY3JldA==");
  EXPECT_EQ(BasicAuth("", "tok"), "Basic OnRvaw==");  // ":tok"
  EXPECT_EQ(BasicAuth("", ""), "Basic Og==");
}

TEST(TrackerHelpersTest, GqlStr) {
  EXPECT_EQ(GqlStr("plain"), "\"plain\"");
  EXPECT_EQ(GqlStr("say \"hi\"\\\n\t<b>&"), R"("say \"hi\"\\\n\t\u003cb\u003e\u0026")");
  EXPECT_EQ(GqlStr(std::string("a\x01", 2)), R"("a\u0001")");
  EXPECT_EQ(GqlStr(""), "\"\"");
}

TEST(TrackerHelpersTest, Snippet) {
  EXPECT_EQ(Snippet(""), "");
  EXPECT_EQ(Snippet("  short  "), "  short  ");  // untrimmed
  std::string page = "<html>" + std::string(500, 'p');
  EXPECT_EQ(Snippet(page), page.substr(0, 200));
}

TEST(TrackerHelpersTest, FlexID) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"12345", "12345"},
      {"\"12345\"", "12345"},
      {"null", "null"},
      {"\"PROJ-7\"", "PROJ-7"},
      {"\"\"\"x\"\"\"", "x"},  // every leading and trailing quote goes
      {"\"a\\\"b\"", "a\\\"b"},  // escapes are not resolved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlexID::FromRaw(c.json).String(), c.want) << c.json;
  }

  // From a parsed reply, numbers and strings read alike; null is "null".
  auto reply = base::ParseJson(R"({"a": 12345, "b": "12345", "c": null, "d": "x\"y"})");
  ASSERT_TRUE(reply);
  FlexID a, b, c, d, missing = FlexID::FromRaw("kept");
  GetFlexID(*reply, "a", &a);
  GetFlexID(*reply, "B", &b);  // keys match without regard to case, as in records
  GetFlexID(*reply, "c", &c);
  GetFlexID(*reply, "d", &d);
  GetFlexID(*reply, "zzz", &missing);
  EXPECT_EQ(a.String(), "12345");
  EXPECT_EQ(b.String(), "12345");
  EXPECT_EQ(c.String(), "null");
  EXPECT_EQ(d.String(), "x\\\"y");
  EXPECT_EQ(missing.String(), "kept");
}

TEST(TrackerJsonTest, JsonBodySortsKeys) {
  base::Json body = {{"z", 1}, {"a", "<x>"}, {"m", {"p", "q"}}, {"t", true}};
  EXPECT_EQ(JsonBody(body), R"({"a":"\u003cx\u003e","m":["p","q"],"t":true,"z":1})");
}

TEST(TrackerJsonTest, ConfigKeys) {
  Config cfg;
  cfg.provider = "jira";
  cfg.base_url = "https://x.example.test";
  cfg.email = "me@example.test";
  cfg.token = "t";
  cfg.query = "project = KV";
  cfg.label = "ai";
  cfg.status_start = "In Progress";
  cfg.status_done = "Done";
  std::string text = base::DumpJson(ToJson(cfg));
  EXPECT_EQ(text,
            R"({"provider":"jira","baseUrl":"https://x.example.test","email":"me@example.test",)"
            R"("token":"t","query":"project = KV","label":"ai","statusStart":"In Progress",)"
            R"("statusDone":"Done"})");
  auto parsed = base::ParseJson(text);
  ASSERT_TRUE(parsed);
  Config back;
  ASSERT_TRUE(FromJson(*parsed, &back));
  EXPECT_EQ(back, cfg);
}

}  // namespace
}  // namespace kelvo::tracker
