/*
 * Checks that the nlohmann-based encoder and decoder match Go's encoding/json byte for byte. Dump
 * tests cover escaping of HTML characters, control bytes and invalid UTF-8, Go's switch between
 * plain and exponent number forms, and key order for sorted and ordered values. Parse tests cover
 * reading only the first value and reporting the bytes consumed, exact integers, surrogate
 * handling, Go's decoder error texts and the depth limit. The getter and JsonReader tests check
 * lenient handling of missing and null members, case-blind key matching, type error texts, and
 * that a reader keeps its first error while still filling later members.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvo::base {
namespace {

TEST(JsonTest, DumpEscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  // Only bytes below 0x20 become escapes; 0x7f is expected back as a raw byte.
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"ok \xff end", R"("ok \ufffd end")"},          // invalid byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},  // kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DumpJson(Json(c.in)), c.want) << c.in;
  }
}

TEST(JsonTest, DumpNumbersLikeGo) {
  struct Case {
    Json in;
    const char* want;
  };
  // Plain decimal is used from 1e-6 up to 1e20; 1e-7 and 1e21 switch to exponent form, the latter
  // with an explicit '+'. Integral doubles drop the ".0" and -0 keeps its sign.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {2.5e-3, "0.0025"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.in), c.want);
}

TEST(JsonTest, DumpStructure) {
  // Json writes keys sorted whatever the insertion order; OrderedJson below keeps insertion order.
  Json sorted = {{"b", 1}, {"a", Json::array()}, {"c", Json::object()}, {"d", nullptr}};
  EXPECT_EQ(DumpJson(sorted), R"({"a":[],"b":1,"c":{},"d":null})");
  OrderedJson ordered;
  ordered["z"] = true;
  ordered["a"] = {"x", 2};
  EXPECT_EQ(DumpJson(ordered), R"({"z":true,"a":["x",2]})");
  EXPECT_EQ(DumpJsonIndent(ordered, "", "  "),
            "{\n  \"z\": true,\n  \"a\": [\n    \"x\",\n    2\n  ]\n}");
  // An empty object stays "{}" and the prefix does not appear at all in this output.
  EXPECT_EQ(DumpJsonIndent(Json::object(), ">", "\t"), "{}");
  // A binary value is written as a base64 string, as Go writes a byte slice.
  EXPECT_EQ(DumpJson(Json::binary({'h', 'i'})), R"("aGk=")");
}

TEST(JsonTest, ParseReadsFirstValueOnly) {
  struct Case {
    std::string in;
    std::string want;  // re-encoded value
    size_t consumed;
  };
  // `consumed` counts leading white space and stops right after the value: " [1,2]\n[3]" gives 1 +
  // 5 = 6, and "\t-1.5e3 " gives 1 + 6 = 7 with the trailing space not counted.
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})", 7},
      {" [1,2]\n[3]", "[1,2]", 6},
      {"123x", "123", 3},
      {"truex", "true", 4},
      {"01", "0", 1},
      {R"("s"{)", R"("s")", 3},
      {"\t-1.5e3 ", "-1500", 7},
  };
  for (const auto& c : cases) {
    size_t consumed = 0;
    auto got = ParseJson(c.in, &consumed);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(DumpJson(*got), c.want) << c.in;
    EXPECT_EQ(consumed, c.consumed) << c.in;
  }
  auto ordered = ParseOrderedJson(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(DumpJson(*ordered), R"({"z":1,"a":2})");
}

TEST(JsonTest, ParseValues) {
  // One document covers the extremes: the largest uint64 stays an exact integer, 1E2 becomes a
  // float although integral, and a duplicated key keeps its last value.
  auto v = ParseJson(
      R"({"i":-12,"u":18446744073709551615,"f":0.5,"e":1E2,"s":"\u00e9\ud83d\ude00\/",)"
      R"("lone":"\ud800x","bad":")" "\xff" R"(","dup":1,"dup":2,"n":null})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<int64_t>(), -12);
  EXPECT_EQ((*v)["u"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*v)["e"].is_number_float());
  EXPECT_EQ((*v)["e"].get<double>(), 100.0);
  EXPECT_EQ((*v)["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
  // A lone high surrogate escape decodes to U+FFFD and the following 'x' is kept; the raw invalid
  // byte under "bad" gives U+FFFD as well.
  EXPECT_EQ((*v)["lone"].get<std::string>(), "\xef\xbf\xbdx");
  EXPECT_EQ((*v)["bad"].get<std::string>(), "\xef\xbf\xbd");
  EXPECT_EQ((*v)["dup"].get<int>(), 2);
  EXPECT_TRUE((*v)["n"].is_null());
}

TEST(JsonTest, ParseErrorsReadLikeGo) {
  struct Case {
    std::string in;
    const char* err;
  };
  // No value at all reads "EOF" while a value cut short reads "unexpected EOF", unlike the raw
  // readers' "unexpected end of JSON input". A number too large for float64 is refused with Go's
  // unmarshal text.
  const Case cases[] = {
      {"", "EOF"},
      {" \n ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"a":)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tree", "invalid character 'e' in literal true (expecting 'u')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", "invalid character 'x' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto got = ParseJson(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.err) << c.in;
  }
}

TEST(JsonTest, ParseRefusesDeepNestingWithoutCrashing) {
  // 10001 open brackets pass the limit by one and must fail with an error rather than overflow the
  // stack.
  std::string deep(10001, '[');
  auto got = ParseJson(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid character '[' exceeded max depth");
  // Exactly kJsonMaxDepth levels, closed again, is accepted.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJson(ok));
}

TEST(JsonTest, GettersAreLenient) {
  // "ID" has no exact match for "id", so the getter finds it case-blind; "id2" and "none" are
  // null, "caps" holds a null element and "big" is the largest int64.
  auto j = ParseJson(R"({"ID":"ab12","id2":null,"priority":2,"cost":1,
      "caps":["a",null],"none":null,"empty":[],"meta":{"role":"lead","x":null},
      "ok":true,"big":9223372036854775807})");
  ASSERT_TRUE(j);
  std::string id = "keep", missing = "keep", id2 = "keep";
  int priority = 0;
  double cost = 0;
  bool ok = false;
  int64_t big = 0;
  std::vector<std::string> caps, none = {"keep"};
  // none_opt starts engaged so the null member must reset it to nullopt, while empty_opt and
  // absent_opt start as nullopt.
  std::optional<std::vector<std::string>> none_opt = std::vector<std::string>{},
                                          empty_opt, absent_opt;
  std::map<std::string, std::string> meta;
  EXPECT_TRUE(GetString(*j, "id", &id));  // matched without regard to case
  EXPECT_TRUE(GetString(*j, "id2", &id2));
  EXPECT_TRUE(GetString(*j, "missing", &missing));
  EXPECT_TRUE(GetInt(*j, "priority", &priority));
  EXPECT_TRUE(GetDouble(*j, "cost", &cost));
  EXPECT_TRUE(GetBool(*j, "ok", &ok));
  EXPECT_TRUE(GetInt64(*j, "big", &big));
  EXPECT_TRUE(GetStringList(*j, "caps", &caps));
  EXPECT_TRUE(GetStringList(*j, "none", &none));
  EXPECT_TRUE(GetStringList(*j, "none", &none_opt));
  EXPECT_TRUE(GetStringList(*j, "empty", &empty_opt));
  EXPECT_TRUE(GetStringList(*j, "absent", &absent_opt));
  EXPECT_TRUE(GetStringMap(*j, "meta", &meta));
  EXPECT_EQ(id, "ab12");
  EXPECT_EQ(id2, "keep");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(priority, 2);
  EXPECT_EQ(cost, 1.0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(big, 9223372036854775807);
  // A null list element becomes "", just as a null value in the string map becomes "".
  EXPECT_EQ(caps, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(none, (std::vector<std::string>{"keep"}));
  EXPECT_EQ(none_opt, std::nullopt);
  EXPECT_EQ(empty_opt, std::vector<std::string>{});
  EXPECT_EQ(absent_opt, std::nullopt);
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"role", "lead"}, {"x", ""}}));
  // Exact name wins over a case-insensitive one.
  auto both = ParseJson(R"({"Name":"a","name":"b"})");
  // "name" has an exact match ("b"); "NAME" has none, so the first case-blind one, "Name", is
  // returned.
  EXPECT_EQ(FindKey(*both, "name")->get<std::string>(), "b");
  EXPECT_EQ(FindKey(*both, "NAME")->get<std::string>(), "a");
}

TEST(JsonTest, GetterTypeErrors) {
  auto j = ParseJson(R"({"n":5,"f":1.5,"s":"x","b":true,"a":[1],"o":{"k":1},
      "huge":18446744073709551615,"wide":3000000000})");
  ASSERT_TRUE(j);
  std::string s;
  int64_t i64 = 7;
  int i = 7;
  double d = 0;
  bool b = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  struct Case {
    Status got;
    const char* err;
  };
  // An empty type_name leaves nothing before the dot in "Go struct field .a". Only the integer
  // errors quote the number text. A list or map with a wrongly typed element names the element
  // type string, not the container type.
  const Case cases[] = {
      {GetString(*j, "n", &s, "Task"),
       "json: cannot unmarshal number into Go struct field Task.n of type string"},
      {GetString(*j, "a", &s), "json: cannot unmarshal array into Go struct field .a of type string"},
      {GetInt64(*j, "f", &i64),
       "json: cannot unmarshal number 1.5 into Go struct field .f of type int64"},
      {GetInt64(*j, "huge", &i64),
       "json: cannot unmarshal number 18446744073709551615 into Go struct field .huge of type int64"},
      {GetInt(*j, "wide", &i),
       "json: cannot unmarshal number 3000000000 into Go struct field .wide of type int"},
      {GetInt(*j, "s", &i), "json: cannot unmarshal string into Go struct field .s of type int"},
      {GetDouble(*j, "b", &d), "json: cannot unmarshal bool into Go struct field .b of type float64"},
      {GetBool(*j, "o", &b), "json: cannot unmarshal object into Go struct field .o of type bool"},
      {GetStringList(*j, "s", &list),
       "json: cannot unmarshal string into Go struct field .s of type []string"},
      {GetStringList(*j, "a", &list),
       "json: cannot unmarshal number into Go struct field .a of type string"},
      {GetStringMap(*j, "o", &map),
       "json: cannot unmarshal number into Go struct field .o of type string"},
      {GetStringMap(*j, "a", &map),
       "json: cannot unmarshal array into Go struct field .a of type map[string]string"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.err;
    EXPECT_EQ(c.got.error().text(), c.err);
  }
  // Failed integer reads leave the targets at their starting value of 7.
  EXPECT_EQ(i64, 7);
  EXPECT_EQ(i, 7);
}

struct Endpoint {
  std::string model;
  int tier = 0;
};
// These FromJson overloads sit in the same namespace as their types, so JsonReader's template Get
// finds them by argument-dependent lookup for nested records and lists of records.
Status FromJson(const Json& j, Endpoint* e) {
  return JsonReader(j, "Endpoint").Get("model", &e->model).Get("capabilityTier", &e->tier).status();
}
struct Worker {
  std::string id;
  int64_t last = 0;
  Endpoint primary;
  std::vector<Endpoint> endpoints;
};
Status FromJson(const Json& j, Worker* w) {
  return JsonReader(j, "Worker")
      .Get("id", &w->id)
      .Get("lastHeartbeat", &w->last)
      .Get("primary", &w->primary)
      .Get("endpoints", &w->endpoints)
      .status();
}

TEST(JsonTest, ReaderKeepsFirstErrorAndReadsNested) {
  // Both "id" and "lastHeartbeat" have the wrong type; only the first error is reported. The
  // second endpoint has no capabilityTier and so keeps tier 0.
  auto j = ParseJson(R"({"id":7,"lastHeartbeat":"x","primary":{"model":"m"},
      "endpoints":[{"model":"a","capabilityTier":60},{"model":"b"}]})");
  Worker w;
  Status s = FromJson(*j, &w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "json: cannot unmarshal number into Go struct field Worker.id of type string");
  // Later members were still read.
  EXPECT_EQ(w.primary.model, "m");
  ASSERT_EQ(w.endpoints.size(), 2u);
  EXPECT_EQ(w.endpoints[0].tier, 60);
  EXPECT_EQ(w.endpoints[1].model, "b");

  // A null record is read as nothing with no error, while an array fails at the top level before
  // any member is read.
  Worker from_null;
  EXPECT_TRUE(FromJson(Json(nullptr), &from_null));
  Status arr = FromJson(*ParseJson("[1]"), &from_null);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().text(), "json: cannot unmarshal array into Go value of type Worker");
}

}  // namespace
}  // namespace kelvo::base
