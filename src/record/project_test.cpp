/*
 * Pins the exact JSON for projects and policies, including where lists become null or []. It also
 * checks decoding: lists are read into a StrList, a null allowedLanders is read as empty, and a
 * wrongly typed field produces an error.
 */
#include "record/project.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvo::record {
namespace {

TEST(ProjectJsonTest, KeysAndNulls) {
  struct Case {
    std::string got, want;
  };
  // Each case pairs a compact dump with its exact expected text, so both key order and spacing are
  // checked.
  const Case cases[] = {
      {base::DumpJson(ToJson(Project{"p", 1700, "retired", "https://x/r.git", "main", "make"})),
       R"({"name":"p","created":1700,"status":"retired","repoUrl":"https://x/r.git",)"
       R"("baseRef":"main","buildTest":"make"})"},
      {base::DumpJson(ToJson(ProjectPolicy{"p", true, "", StrList::Empty()})),
       R"({"project":"p","localOnly":true,"commandMode":"","allowedCommands":[]})"},
      {base::DumpJson(ToJson(ProjectPolicy{})),
       R"({"project":"","localOnly":false,"commandMode":"","allowedCommands":null})"},
      {base::DumpJson(ToJson(LandPolicy{"p", 2, StrList::Empty()})),
       R"({"project":"p","minApprovers":2,"allowedLanders":null})"},
      {base::DumpJson(ToJson(LandPolicy{"p", 1, {"alice", "admin"}})),
       R"({"project":"p","minApprovers":1,"allowedLanders":["alice","admin"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ProjectJsonTest, Decode) {
  auto p = base::ParseJson(R"({"project":"p","localOnly":true,"allowedCommands":["go","make"]})");
  ASSERT_TRUE(p.has_value());
  ProjectPolicy policy;
  ASSERT_TRUE(FromJson(*p, &policy));
  EXPECT_TRUE(policy.local_only);
  EXPECT_EQ(policy.allowed_commands, (StrList{"go", "make"}));

  auto l = base::ParseJson(R"({"project":"p","minApprovers":2,"allowedLanders":null})");
  ASSERT_TRUE(l.has_value());
  LandPolicy land;
  ASSERT_TRUE(FromJson(*l, &land));
  EXPECT_EQ(land.min_approvers, 2);
  EXPECT_TRUE(land.allowed_landers.empty());

  // created is a number field, so a string value must fail. name comes earlier and is still read,
  // which the last check confirms.
  auto bad = base::ParseJson(R"({"name":"p","created":"yesterday"})");
  ASSERT_TRUE(bad.has_value());
  Project project;
  auto st = FromJson(*bad, &project);
  ASSERT_FALSE(st.has_value());
  // The exact error text is compared; it names the struct, the field and the expected type.
  EXPECT_EQ(st.error().text(),
            "json: cannot unmarshal string into Go struct field "
            "Project.created of type int64");
  EXPECT_EQ(project.name, "p");
}

}  // namespace
}  // namespace kelvo::record
