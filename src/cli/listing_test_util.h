// A CmdTest with the client's clock stopped and the time zone pinned, for
// the listings whose times print in local time.
#ifndef KELVO_CLI_LISTING_TEST_UTIL_H_
#define KELVO_CLI_LISTING_TEST_UTIL_H_

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/clock.h"
#include "cli/cmd_test_util.h"

namespace kelvo::cli {

// 2024-03-05 14:07:09 UTC, a Tuesday.
inline constexpr int64_t kListingNow = 1709647629;

class ListingTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    // Two hours east of UTC, abbreviated "XST", with no zone files needed.
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
    clock_.SetUnix(kListingNow);
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    CmdTest::TearDown();
  }

  // The only request sent; fails the test unless exactly one was.
  net::testkit::RecordedRequest OnlyRequest() const {
    auto reqs = server_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? net::testkit::RecordedRequest{} : reqs[0];
  }

  base::FakeClock clock_;
  ClockOverride clock_override_{&clock_};
  std::optional<std::string> old_tz_;
};

}  // namespace kelvo::cli

#endif  // KELVO_CLI_LISTING_TEST_UTIL_H_
