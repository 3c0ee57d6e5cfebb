/*
 * Checks the percent-encoding helpers with table cases and exact error texts, and checks how
 * ServerRequest::SetTarget splits origin-form and absolute-form targets into decoded path, raw
 * path, host and query.
 */
#include "net/urlencoded.h"

#include <gtest/gtest.h>

#include "net/server_request.h"

namespace kelvo::net {
namespace {

TEST(UrlencodedTest, ParseQueryKeepsFirstValueAndSkipsBadPairs) {
  Query q =
      ParseQuery("worker=w%201&a=1&a=2&bad=%zz&x;y=3&empty=&plus=a+b&&novalue");
  EXPECT_EQ(q.Get("worker"), "w 1");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Values("a").size(), 2u);
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("x;y"));
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("plus"), "a b");
  EXPECT_TRUE(q.Has("novalue"));
}

TEST(UrlencodedTest, UnescapeErrors) {
  auto bad = PathUnescape("/a%2");
  ASSERT_FALSE(bad);
  // The escape is cut short at the end, so the error quotes only "%2".
  EXPECT_EQ(bad.error().text(), "invalid URL escape \"%2\"");
  EXPECT_EQ(*PathUnescape("a+b%41"), "a+bA");
  EXPECT_EQ(*QueryUnescape("a+b%41"), "a bA");
}

TEST(UrlencodedTest, PathEscapeKeepsOneSegment) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"0123abcdef", "0123abcdef"},
      {"a b/c", "a%20b%2Fc"},
      {"x/../../tokens", "x%2F..%2F..%2Ftokens"},
      {"a?b;c,d", "a%3Fb%3Bc%2Cd"},
      {"$&+:=@-_.~", "$&+:=@-_.~"},
      {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(UrlencodedTest, EncodeSortedQuery) {
  EXPECT_EQ(EncodeSortedQuery({}), "");
  EXPECT_EQ(EncodeSortedQuery({{"task", "t 1"}, {"name", "a&b"}, {"kind", ""}}),
            "kind=&name=a%26b&task=t+1");
  // Equal keys keep their order.
  EXPECT_EQ(EncodeSortedQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
}

TEST(UrlencodedTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},           {"/", "/"},           {"//a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},  {"/a/../../b", "/b"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"a", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(RequestTest, TargetForms) {
  ServerRequest r;
  // path() is decoded, raw_path() keeps the escape, and QueryValue gives the first of the repeated
  // "x".
  ASSERT_TRUE(r.SetTarget("/files/a%20b?x=1&x=2"));
  EXPECT_EQ(r.path(), "/files/a b");
  EXPECT_EQ(r.raw_path(), "/files/a%20b");
  EXPECT_EQ(r.QueryValue("x"), "1");
  // In absolute form the host comes from the target itself.
  ASSERT_TRUE(r.SetTarget("http://coord:7000/next?worker=w"));
  EXPECT_EQ(r.path(), "/next");
  EXPECT_EQ(r.host(), "coord:7000");
  EXPECT_EQ(r.QueryValue("worker"), "w");
  // A target that is not rooted, and one with a bad escape, are both rejected.
  EXPECT_FALSE(r.SetTarget("files"));
  EXPECT_FALSE(r.SetTarget("/a%zz"));
}

}  // namespace
}  // namespace kelvo::net
