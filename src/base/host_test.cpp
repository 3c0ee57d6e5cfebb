/*
 * Checks Hostname against a direct gethostname call, and UserHomeDir against set, empty and unset
 * HOME, then puts the caller's HOME back.
 */
#include "base/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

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

TEST(UserHomeDirTest, FollowsHome) {
  const char* saved = getenv("HOME");
  std::optional<std::string> old;
  // HOME is copied now because setenv may invalidate the pointer that getenv returned.
  if (saved != nullptr) old = saved;

  setenv("HOME", "/home/someone", 1);
  auto got = UserHomeDir();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "/home/someone");

  // An empty HOME and an unset one must fail with the same text.
  for (bool unset : {false, true}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    auto none = UserHomeDir();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "$HOME is not defined");
  }

  // Restore HOME, or remove it if it was unset before the test.
  if (old) {
    setenv("HOME", old->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace kelvo::base
