#include "base/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kelvo::base {
namespace {

TEST(HostnameTest, MatchesKernel) {
  char want[256] = {};
  ASSERT_EQ(gethostname(want, sizeof(want) - 1), 0);
  auto got = Hostname();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->empty());
}

}  // namespace
}  // namespace kelvo::base
