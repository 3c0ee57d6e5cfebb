/*
 * Table tests of Check: each case gives the caller's roles, the requirement and either success or
 * the exact refusal text, and every refusal must also wrap ErrUnauthorized.
 */
#include "directory/directory.h"

#include <gtest/gtest.h>

namespace kelvo::directory {
namespace {

TEST(CheckTest, Decisions) {
  struct Case {
    std::vector<std::string> caller;
    Requirement req;
    bool want_ok;
    const char* want_text;  // when refused
  };
  // The order of the caller's roles does not matter, and the missing list keeps the requirement's
  // order: holding only "user" against [user admin runner] leaves "[admin runner]".
  const Case cases[] = {
      {{"admin"}, {false, "", {"admin"}}, true, ""},
      {{"user", "runner"}, {false, "deploy", {"runner", "user"}}, true, ""},
      {{}, {true, "", {}}, true, ""},
      {{}, {true, "x", {"admin"}}, true, ""},  // allow_all wins over roles
      // Exact membership: a higher role does not stand in for a lower one.
      {{"admin"}, {false, "", {"user"}}, false,
       "directory: unauthorized: action \"\" requires roles [user] but caller is missing [user]"},
      {{"user"}, {false, "land", {"user", "admin", "runner"}}, false,
       "directory: unauthorized: action \"land\" requires roles [user admin runner] but caller "
       "is missing [admin runner]"},
      {{"User"}, {false, "a", {"user"}}, false,
       "directory: unauthorized: action \"a\" requires roles [user] but caller is missing [user]"},
      {{"admin"}, {false, "noop", {}}, false,
       "directory: unauthorized: action \"noop\" has no roles required and AllowAll is false"},
  };
  for (const auto& c : cases) {
    auto got = Check(c.caller, &c.req);
    EXPECT_EQ(got.has_value(), c.want_ok) << c.want_text;
    if (!got) {
      EXPECT_EQ(got.error().text(), c.want_text);
      // base::Is finds the sentinel through the wrapping, so callers can test for a refusal
      // without matching text.
      EXPECT_TRUE(base::Is(got.error(), ErrUnauthorized));
    }
  }
}

TEST(CheckTest, MissingRequirement) {
  auto got = Check({"admin"}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "directory: unauthorized: no requirement provided");
  EXPECT_TRUE(base::Is(got.error(), ErrUnauthorized));
}

}  // namespace
}  // namespace kelvo::directory
