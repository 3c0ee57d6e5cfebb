/*
 * Table tests pinning the record vocabularies: the tier each model name gets, which capability
 * word lists pass or fail validation and with what error text, and how role names rank.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "record/capability.h"
#include "record/role.h"
#include "record/tier.h"

namespace kelvo::record {
namespace {

TEST(TierTest, TierForModel) {
  struct Case {
    const char* name;
    int want;
  };
  // Case matters only for the family check, which runs before the size check: "GPT-5-mini:8b" is
  // 90, not 20. "12x3b" takes 3 because the first digit run has no b after it.
  const Case cases[] = {
      {"claude-Sonnet-4.5", 90},
      {"GPT-5-mini:8b", 90},
      {"opus", 90},
      {"gemini-2.5-pro", 90},
      {"grok-4", 90},
      {"gpt-4o", 90},
      {"model3.1:8b", 20},
      {"m:7b", 20},
      {"4bit-model", 20},
      {"coder2.5:32b", 45},
      {"m:14b", 45},
      {"m:39b", 45},
      {"m3.3:70b", 60},
      {"M3.3:70B", 60},
      {"m:40b", 60},
      {"m:80b", 70},
      {"m:405b", 70},
      {"12x3b", 20},  // the run 12 is not followed by b
      {"", 0},
      {"   ", 0},
      {"embed-text", 0},
      {"m:99999999999999999999b", 0},  // does not fit 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(TierForModel(c.name), c.want) << c.name;
}

TEST(CapabilityTest, Accepted) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"", "  "},
      {"can-execute", " has-gpu "},
      {"image-model:"},
      {"image-model:sdxl-turbo"},
      {"can-land", "can-review", "can-test", "can-write", "frontier", "gpu-render",
       "can-session", "image-gen", "is-lead", "is-server"},
  };
  // Blank words, padding around known words and any suffix after "image-model:", even none, must
  // all validate.
  for (const auto& words : cases) {
    auto st = validateCapabilities(words);
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
}

TEST(CapabilityTest, Refused) {
  struct Case {
    std::vector<std::string> words;
    const char* want;
    bool unknown;
  };
  // The first offending word in list order decides the error, so "can-fly" before "can-code"
  // reports unknown. Trimming applies, but letter case does not fold.
  const Case cases[] = {
      {{"can-code"}, "capability \"can-code\" was retired; use \"can-execute\" instead", false},
      {{"can-execute", " can-code "},
       "capability \"can-code\" was retired; use \"can-execute\" instead", false},
      {{"Can-Execute"}, "unknown capability: \"Can-Execute\"", true},
      {{"can-fly", "can-code"}, "unknown capability: \"can-fly\"", true},
      {{"Image-model:x"}, "unknown capability: \"Image-model:x\"", true},
  };
  for (const auto& c : cases) {
    auto st = validateCapabilities(c.words);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    // A retired word gets its own error, not ErrUnknownCapability; this checks the error's
    // identity separately from its text.
    EXPECT_EQ(base::Is(st.error(), ErrUnknownCapability), c.unknown) << c.want;
  }
}

TEST(RoleTest, Ranks) {
  EXPECT_TRUE(RoleAtLeast("admin", "runner"));
  EXPECT_TRUE(RoleAtLeast("user", "user"));
  EXPECT_FALSE(RoleAtLeast("runner", "admin"));
  EXPECT_FALSE(RoleAtLeast("", "user"));
  EXPECT_TRUE(RoleAtLeast("", ""));
  EXPECT_TRUE(RoleAtLeast("bogus", "other"));
  EXPECT_FALSE(ValidRole("Admin"));
  EXPECT_TRUE(ValidRole("runner"));
}

}  // namespace
}  // namespace kelvo::record
