/*
 * Checks the raw-text readers against Go's scanner behaviour: CompactJson must drop only white
 * space between tokens, never reorder keys, respell numbers or touch string escapes, and must
 * refuse malformed text with Go's error texts. RawJsonMember and RawJsonElements must return
 * slices of the caller's text as written, choose duplicates and case-blind names the way Go does,
 * and treat null as absent. Inputs that fail validation are expected to fail whole, even when the
 * wanted member could be found.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvo::base {
namespace {

TEST(JsonRawTest, CompactKeepsSpellingAndOrder) {
  struct Case {
    std::string in, want;
  };
  // Each want is the input with only white space outside strings removed; "<&>" stays unescaped
  // here, unlike DumpJson.
  const Case cases[] = {
      {R"( { "path" : "a.go" } )", R"({"path":"a.go"})"},
      {R"({"z": 1.50, "a": [1e2, -0, 3E-1], "m": null})",
       R"({"z":1.50,"a":[1e2,-0,3E-1],"m":null})"},
      {"{\n\t\"s\" : \" keep  inner \\u00e9 \\\" spaces \"\r\n}",
       R"({"s":" keep  inner \u00e9 \" spaces "})"},
      {R"(["<&>", true, false, {}, []])", R"(["<&>",true,false,{},[]])"},
      {R"("a string")", R"("a string")"},
      {"  42  ", "42"},
  };
  for (const auto& c : cases) {
    auto got = CompactJson(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(JsonRawTest, CompactRefusesInvalidText) {
  struct Case {
    std::string in, want;
  };
  // Truncated input reports end of input, while a wrong byte is quoted with the scanner's context;
  // "01" fails after the top-level value because a leading zero ends the number.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"{a:1}",
       "invalid character 'a' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")",
       "invalid character 'G' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    auto got = CompactJson(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
}

TEST(JsonRawTest, RawMemberKeepsTheWritersText) {
  const std::string doc =
      R"({"type":"tool_use", "input" : { "b" : 2, "a" : 1.0 } , "Name":"x",)"
      R"( "n": null, "dup": 1, "dup": [ 2 ], "esc\u0061": "yes"})";
  struct Case {
    // 231: Only the four white space bytes JSON allows count here; a form feed or vertical tab
    // between tokens reaches a value or separator check and fails as an invalid character.
    std::string key;
    std::optional<std::string> want;
  };
  // Member values keep their inner white space and number spelling, such as "1.0" inside the input
  // object.
  const Case cases[] = {
      {"input", R"({ "b" : 2, "a" : 1.0 })"},
      {"name", R"("x")"},  // case-blind when no exact match
      {"n", "null"},
      {"dup", "[ 2 ]"},      // the last exact member wins
      {"esca", R"("yes")"},  // escaped names compare decoded
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = RawJsonMember(doc, c.key);
    ASSERT_TRUE(got) << got.error().text();
    if (c.want) {
      ASSERT_TRUE(got->has_value()) << c.key;
      EXPECT_EQ(**got, *c.want) << c.key;
    } else {
      EXPECT_FALSE(got->has_value()) << c.key;
    }
  }
  // An exact name found later still beats an earlier case-blind match.
  auto exact = RawJsonMember(R"({"NAME":1,"name":2})", "name");
  ASSERT_TRUE(exact && exact->has_value());
  EXPECT_EQ(**exact, "2");

  // A null text and an empty object both give no value without an error.
  auto none = RawJsonMember(" null ", "a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = RawJsonMember("{ }", "a");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  auto arr = RawJsonMember("[1]", "a");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().text(),
            "json: cannot unmarshal array into Go value of type object");
  // Trailing text fails the whole call even though "a" is present.
  auto bad = RawJsonMember(R"({"a":1} tail)", "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid character 't' after top-level value");
}

TEST(JsonRawTest, RawElements) {
  // Element slices lose the white space around them but keep what is inside, as in "[ ]".
  auto got = RawJsonElements(R"( [ {"a" : 1} , "s", 1.0e1 ,[ ] ] )");
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string_view> want = {R"({"a" : 1})", R"("s")", "1.0e1",
                                        "[ ]"};
  EXPECT_EQ(*got, want);

  auto empty = RawJsonElements("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto null = RawJsonElements("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  auto obj = RawJsonElements("{}");
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().text(),
            "json: cannot unmarshal object into Go value of type array");
  // A cut-off array reports the scanner's end-of-input text, not a kind error.
  auto cut = RawJsonElements("[1,");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace kelvo::base
