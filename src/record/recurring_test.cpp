/*
 * Tests the cadence grammar against a table of accepted and refused texts, and checks the JSON
 * form of a recurring entry: its key order, how empty values encode, and a round trip. Success
 * rows compare the period. Failure rows only require the expected text to appear somewhere in the
 * error.
 */
#include "record/recurring.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"

namespace kelvo::record {
namespace {

using std::chrono::hours;

TEST(CadenceDurationTest, Table) {
  struct Case {
    const char* cadence;
    hours want;       // when err is empty
    const char* err;  // "" for success
  };
  // This is only the tail of the unparseable message, because each row's prefix quotes a different
  // text.
  const char* kUnparseable = "accepted: @hourly, @daily, HH:MM daily, every <N>h";
  const Case cases[] = {
      {"@daily", hours(24), ""},
      {"  @DAILY\t", hours(24), ""},
      {"@hourly", hours(1), ""},
      {"@Hourly ", hours(1), ""},
      {"07:30 daily", hours(24), ""},
      {"whenever daily", hours(24), ""},  // the part before " daily" is not read
      {"every 6h daily", hours(24), ""},  // " daily" wins over "every"
      {"every 6h", hours(6), ""},
      {"EVERY 12H", hours(12), ""},
      {"every +3h", hours(3), ""},
      {"every 2562047h", hours(2562047), ""},  // the largest count that fits
      {"every 0h", {}, "cadence \"every 0h\": invalid hour count"},
      {"every -2h", {}, "cadence \"every -2h\": invalid hour count"},
      {"every h", {}, "cadence \"every h\": invalid hour count"},
      {"every 6 h", {}, "cadence \"every 6 h\": invalid hour count"},
      {"every 1.5h", {}, "cadence \"every 1.5h\": invalid hour count"},
      {"every 2562048h", {}, "cadence \"every 2562048h\": invalid hour count"},
      {"every 99999999999999999999h",
       {},
       "cadence \"every 99999999999999999999h\": invalid hour count"},
      {"@weekly", {}, kUnparseable},
      {"daily", {}, kUnparseable},
      {"every 6", {}, kUnparseable},
      {"6h", {}, kUnparseable},
      {"", {}, kUnparseable},
  };
  for (const Case& c : cases) {
    auto got = CadenceDuration(c.cadence);
    // An empty err marks a success row, and want is read only for those rows.
    if (*c.err == '\0') {
      ASSERT_TRUE(got.has_value()) << c.cadence << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.cadence;
    } else {
      ASSERT_FALSE(got.has_value()) << c.cadence;
      // This is a substring match, so a row may give the whole message or just its tail.
      EXPECT_NE(got.error().text().find(c.err), std::string::npos)
          << c.cadence << ": " << got.error().text();
    }
  }
  // The message quotes the lower-cased, trimmed text.
  EXPECT_EQ(CadenceDuration("  @Weekly ").error().text(),
            "unparseable cadence \"@weekly\": accepted: @hourly, @daily, HH:MM daily, every <N>h");
}

TEST(RecurringJsonTest, KeysAndRoundTrip) {
  RecurringEntry e;
  e.id = "nightly";
  e.brief = "sweep";
  e.type = "execute";
  e.project = "default";
  e.priority = 3;
  e.required_caps = {"can-execute"};
  e.complexity = 2;
  e.tier_strict = true;
  e.cadence = "02:00 daily";
  e.pileup_policy = "skip";
  e.last_minted = 1700000000;
  e.enabled = true;
  // schedule is still empty at this point, so the expected text has no schedule key.
  EXPECT_EQ(base::DumpJson(ToJson(e)),
            R"({"id":"nightly","brief":"sweep","type":"execute","project":"default",)"
            R"("priority":3,"requiredCaps":["can-execute"],"complexity":2,"tierStrict":true,)"
            R"("cadence":"02:00 daily","pileupPolicy":"skip","lastMinted":1700000000,)"
            R"("enabled":true})");
  // A default entry shows how empty values encode: strings as "", numbers as 0, and the unset
  // capability list as null.
  EXPECT_EQ(base::DumpJson(ToJson(RecurringEntry{})),
            R"({"id":"","brief":"","type":"","project":"","priority":0,"requiredCaps":null,)"
            R"("complexity":0,"tierStrict":false,"cadence":"","pileupPolicy":"",)"
            R"("lastMinted":0,"enabled":false})");

  // Setting schedule before the round trip checks that the optional key is both written and read
  // back.
  e.schedule = "22:00-06:00";
  auto j = base::ParseJson(base::DumpJson(ToJson(e)));
  ASSERT_TRUE(j.has_value());
  RecurringEntry back;
  ASSERT_TRUE(FromJson(*j, &back));
  // Comparing the re-encoded text checks every field at once, because ToJson writes all of them
  // once schedule is set.
  EXPECT_EQ(base::DumpJson(ToJson(back)), base::DumpJson(ToJson(e)));
  EXPECT_EQ(back.schedule, "22:00-06:00");
}

}  // namespace
}  // namespace kelvo::record
