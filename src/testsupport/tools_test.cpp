/*
 * Checks that KELVO_MISSING_TOOL skips a test unless KELVO_REQUIRE_TOOLS is exactly "1", in which
 * case it fails fatally instead. Each case sets the variable through a RequireToolsEnv guard, runs
 * NeedsFrob under a fake reporter that captures its results, and then compares the single result's
 * type and message. The variable is process-wide state, so each guard puts the old value back
 * before the next case sets it.
 */
#include "testsupport/tools.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace kelvo::testsupport {
namespace {

using ::testing::TestPartResult;

// Sets KELVO_REQUIRE_TOOLS (unset for nullopt) and puts back what the
// test run had at destruction.
class RequireToolsEnv {
 public:
  explicit RequireToolsEnv(std::optional<std::string> value) {
    // getenv returns null when the variable is unset, which leaves had_ empty, so the destructor
    // unsets the variable again instead of setting it to an empty string.
    if (const char* had = std::getenv(kName)) had_ = had;
    Set(value);
  }
  ~RequireToolsEnv() { Set(had_); }

 private:
  static constexpr char kName[] = "KELVO_REQUIRE_TOOLS";
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      // The overwrite flag of 1 replaces any value the run already had.
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  std::optional<std::string> had_;
};

// went_on stays false only if the macro leaves the function; the message is streamed from a
// runtime string.
void NeedsFrob(bool* went_on) {
  const std::string tool = "frob";
  KELVO_MISSING_TOOL(tool << " is not installed");
  *went_on = true;
}

TEST(MissingToolTest, SkipsOrFailsByTheVariable) {
  const std::string fail_text =
      "Failed\na tool this test needs is missing, and KELVO_REQUIRE_TOOLS=1 "
      "makes that a failure: frob is not installed";
  struct Case {
    std::optional<std::string> value;
    TestPartResult::Type want;
    std::string want_message;
  };
  // An empty string and "true" still skip, because only the exact text "1" turns the skip into a
  // failure.
  const Case cases[] = {
      {std::nullopt, TestPartResult::kSkip, "frob is not installed"},
      {"", TestPartResult::kSkip, "frob is not installed"},
      {"0", TestPartResult::kSkip, "frob is not installed"},
      {"true", TestPartResult::kSkip, "frob is not installed"},
      {"1", TestPartResult::kFatalFailure, fail_text},
  };
  for (const Case& c : cases) {
    // No SCOPED_TRACE: it would add itself to the intercepted message.
    const std::string value = c.value.value_or("<unset>");
    // The guard is declared inside the loop, so each case restores the variable before the next
    // case changes it.
    RequireToolsEnv env(c.value);
    EXPECT_EQ(ToolsRequired(), c.value == "1") << value;
    ::testing::TestPartResultArray results;
    bool went_on = false;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &results);
      // Results are captured only while the reporter is in scope, so the braces end interception
      // before the checks below report normally.
      NeedsFrob(&went_on);
    }
    EXPECT_FALSE(went_on) << value;  // returned at the macro either way
    // ASSERT stops here when there is not exactly one result, because GetTestPartResult(0) would
    // otherwise read an entry that is not there.
    ASSERT_EQ(results.size(), 1) << value;
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want) << value;
    EXPECT_EQ(results.GetTestPartResult(0).message(), c.want_message) << value;
  }
}

}  // namespace
}  // namespace kelvo::testsupport
