#include "version/version.h"

#include <gtest/gtest.h>

namespace kelvo::version {
namespace {

TEST(VersionTest, ParseBuildAndCommit) {
  struct Case {
    const char* v;
    int64_t build;
    const char* commit;
  };
  const Case cases[] = {
      {"0.1.0+1957.f79e01ca", 1957, "f79e01ca"},
      {"0.1.0+1957", 1957, ""},
      {"0.1.0", 0, ""},
      {"0.1.0+ 12 .abc", 12, "abc"},
      {"0.1.0+x.abc", 0, "abc"},
      {"0.1.0+7.a.b", 7, "a.b"},
      {"0.1.0+-3.a", -3, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBuildNum(c.v), c.build) << c.v;
    EXPECT_EQ(ParseCommit(c.v), c.commit) << c.v;
  }
}

TEST(VersionTest, StringHasTheFixedForm) {
  std::string v = String();
  ASSERT_EQ(v.rfind("0.1.0+", 0), 0u);
  EXPECT_EQ(ParseCommit(v).size(), 8u);
  auto n = Num();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(ParseBuildNum(v), *n);
}

TEST(VersionTest, IssueRefs) {
  EXPECT_EQ(IssueRefs("fixes #12, see #7b and #30."), (std::vector<int64_t>{12, 30}));
  EXPECT_EQ(IssueRefs("#42-fix #42_x #42abc #99999999999999999999 #"),
            (std::vector<int64_t>{42}));
  EXPECT_TRUE(IssueRefs("none").empty());
}

TEST(VersionDeathTest, MaybePrintExitsOnlyForExactWords) {
  MaybePrint({"--versions", "-V", "version=1", "--Version"});  // returns
  EXPECT_EXIT(MaybePrint({"-config", "x", "version"}), testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(MaybePrint({"run", "--version"}), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::version
