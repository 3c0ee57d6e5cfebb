/*
 * Tests the column codecs in store/codec.h. Table-driven cases drive Scan for StrList and JSONMap
 * through NULL, empty text and bytes, "null", valid JSON, wrong element types, trailing text,
 * truncated input and number columns. Other tests check Value's encoding of empty, escaped and
 * key-sorted collections, then write and read both types through a real in-memory SQLite table.
 * Every Scan starts from a receiver that already holds a sentinel value, so a failing case can
 * show that a failed Scan leaves its receiver untouched.
 */
#include "store/codec.h"

#include <gtest/gtest.h>

namespace kelvo::store {
namespace {

using record::JSONMap;
using record::StrList;
using SV = sqlite::Value;

TEST(CodecTest, StrListScan) {
  // want_nil tells an absent list (from the text "null") from an empty present one. error is
  // compared byte for byte, Go-style wording included.
  struct Case {
    const char* name;
    sqlite::Value in;
    bool ok;
    StrList want;
    bool want_nil;
    const char* error;
  };
  // The "bytes" case pads the array with a space and a newline, showing that white space around
  // the top-level value is accepted.
  const Case cases[] = {
      {"NULL", SV::Null(), true, {}, false, ""},
      {"empty text", SV::Text(""), true, {}, false, ""},
      {"empty bytes", SV::Bytes(""), true, {}, false, ""},
      {"[]", SV::Text("[]"), true, {}, false, ""},
      {"null", SV::Text("null"), true, {}, true, ""},
      {"text", SV::Text("[\"a\",\"b c\"]"), true, {"a", "b c"}, false, ""},
      {"bytes", SV::Bytes(" [\"x\"] \n"), true, {"x"}, false, ""},
      {"number element", SV::Text("[\"a\",1]"), false, {}, false,
       "unmarshal StrList: json: cannot unmarshal number into Go value of type string"},
      {"object", SV::Text("{}"), false, {}, false,
       "unmarshal StrList: json: cannot unmarshal object into Go value of type StrList"},
      {"trailing text", SV::Text("[\"a\"] x"), false, {}, false,
       "unmarshal StrList: invalid character 'x' after top-level value"},
      {"truncated", SV::Text("[\"a\""), false, {}, false,
       "unmarshal StrList: unexpected end of JSON input"},
      {"integer column", SV::Int(7), false, {}, false,
       "store: cannot scan int64 into StrList"},
      {"real column", SV::Float(1.5), false, {}, false,
       "store: cannot scan float64 into StrList"},
  };
  for (const auto& c : cases) {
    // The sentinel element is what the failure branch checks for after Scan returns.
    StrList got{"previous"};
    auto st = Scan(c.in, &got);
    // ASSERT rather than EXPECT: reading st.error() or the decoded list makes no sense once the ok
    // flag disagrees, so this case stops the test.
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
      EXPECT_EQ(got, StrList{"previous"}) << c.name << ": receiver changed";
      continue;
    }
    // The casts compare only the elements. Absence is checked on its own through nil(), so an
    // empty list and an absent list both match an empty want here.
    EXPECT_EQ(static_cast<const std::vector<std::string>&>(got),
              static_cast<const std::vector<std::string>&>(c.want))
        << c.name;
    EXPECT_EQ(got.nil(), c.want_nil) << c.name;
  }
}

TEST(CodecTest, JSONMapScan) {
  struct Case {
    const char* name;
    sqlite::Value in;
    // Empty error text marks a case that must decode, and only then are size and nil checked.
    const char* error;  // "" when it decodes
    size_t size;
    bool nil;
  };
  const Case cases[] = {
      {"NULL", SV::Null(), "", 0, false},
      {"empty", SV::Text(""), "", 0, false},
      {"null", SV::Text("null"), "", 0, true},
      {"object", SV::Text("{\"role\":\"dev\",\"host\":\"h\"}"), "", 2, false},
      {"number value", SV::Text("{\"n\":1}"), "unmarshal JSONMap: json: cannot unmarshal "
                                                 "number into Go value of type string",
       0, false},
      {"array", SV::Text("[]"), "unmarshal JSONMap: json: cannot unmarshal array into Go "
                                   "value of type JSONMap",
       0, false},
      {"integer column", SV::Int(1), "store: cannot scan int64 into JSONMap", 0, false},
  };
  for (const auto& c : cases) {
    // The "old" entry is the sentinel that a failed Scan must leave in place.
    JSONMap got{{"old", "x"}};
    auto st = Scan(c.in, &got);
    // Tests the C string for emptiness by its first character.
    if (*c.error != '\0') {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
      EXPECT_EQ(got.at("old"), "x") << c.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    EXPECT_EQ(got.size(), c.size) << c.name;
    EXPECT_EQ(got.nil(), c.nil) << c.name;
  }
}

TEST(CodecTest, ValueNeverNull) {
  // A default list and StrList::Empty() both encode as "[]", so Value never hands NULL to a
  // column.
  EXPECT_EQ(Value(StrList()), "[]");
  EXPECT_EQ(Value(StrList::Empty()), "[]");
  EXPECT_EQ(Value(StrList{"a&b", "<x>"}), "[\"a\\u0026b\",\"\\u003cx\\u003e\"]");
  EXPECT_EQ(Value(JSONMap()), "{}");
  // Keys come out in byte order: "B" (0x42) sorts before "a" (0x61), which sorts before "b",
  // whatever the insertion order.
  EXPECT_EQ(Value(JSONMap{{"b", "2"}, {"a", "1"}, {"B", "3"}}),
            "{\"B\":\"3\",\"a\":\"1\",\"b\":\"2\"}");
}

// Through a real column: what is written reads back the same, and the
// stored text is what the file format promises.
TEST(CodecTest, RoundTripThroughColumn) {
  // An in-memory database, so the test needs no file and leaves none behind.
  sqlite::Conn db(":memory:");
  ASSERT_TRUE(db.ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, caps TEXT, meta TEXT)"));
  // The embedded double quote checks that JSON escaping survives the trip into the column and
  // back.
  const StrList caps{"can-execute", "image-model:a\"b"};
  const JSONMap meta{{"role", "lead"}, {"version", "0.1.0+1.abc"}};
  const std::string caps_text = Value(caps), meta_text = Value(meta);
  ASSERT_TRUE(db.Exec("INSERT INTO t (caps, meta) VALUES (?, ?)",
                      {{sqlite::Arg(caps_text), sqlite::Arg(meta_text)}}));
  // The second row stores empty collections, to show that what reaches the column is JSON text and
  // not NULL.
  ASSERT_TRUE(db.Exec("INSERT INTO t (caps, meta) VALUES (?, ?)",
                      {{sqlite::Arg(Value(StrList())), sqlite::Arg(Value(JSONMap()))}}));
  // typeof(caps) is read as a third column to check the stored type. ORDER BY id keeps the rows in
  // insertion order for the indexes below.
  auto rows = db.Query("SELECT caps, meta, typeof(caps) FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  StrList got_caps;
  JSONMap got_meta;
  ASSERT_TRUE(Scan((*rows)[0][0], &got_caps));
  ASSERT_TRUE(Scan((*rows)[0][1], &got_meta));
  EXPECT_EQ(got_caps, caps);
  EXPECT_EQ(got_meta, meta);
  EXPECT_EQ((*rows)[1][0].AsText(), "[]");
  EXPECT_EQ((*rows)[1][1].AsText(), "{}");
  // SQLite reports "text" for the empty list: Value's "[]" is stored as a TEXT value, not NULL.
  EXPECT_EQ((*rows)[1][2].AsText(), "text");
}

}  // namespace
}  // namespace kelvo::store
