// JSON as peers that speak Go's encoding/json expect it.
//
// Values are nlohmann::json (keys sorted, as Go sorts map keys) or
// nlohmann::ordered_json (keys in insertion order, for records whose field
// order should show on the wire). Include this header only where JSON is
// needed: it pulls in nlohmann.
//
// Writing: DumpJson never throws and gives Go's bytes: compact, invalid
// UTF-8 replaced by U+FFFD, "<" ">" "&" U+2028 U+2029 escaped as \u003c
// \u003e \u0026 \u2028 \u2029, control characters as \n \r \t \b \f or
// \u00XX, floats in Go's shortest form (1 not 1.0, 1e-7, 1e+21), NaN and
// infinities (which Go refuses) as null.
//
// Reading: ParseJson decodes the first JSON value of a text like a Go
// json.Decoder and ignores whatever follows it. Strings with invalid UTF-8
// or lone surrogate escapes decode with U+FFFD as Go does. Errors carry Go's
// decoder texts ("EOF" for no value, "unexpected EOF", "invalid character
// 'x' looking for beginning of value", "exceeded max depth").
//
// Decoding a record: the getters and JsonReader behave like Go's
// json.Unmarshal into a struct field: a missing key or null leaves the zero
// value, keys match exactly first and then without regard to ASCII case,
// unknown keys are ignored, and a value of the wrong type is an error
//   json: cannot unmarshal number into Go struct field Task.brief of type string
//
//   Status FromJson(const Json& j, Task* t) {
//     return JsonReader(j, "Task")
//         .Get("id", &t->id).Get("brief", &t->brief)
//         .Get("priority", &t->priority).Get("deps", &t->deps)
//         .status();
//   }
//
// Thread-safe: free functions on values the caller owns.
#ifndef KELVO_BASE_JSON_H_
#define KELVO_BASE_JSON_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelvo::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact encoding with Go's bytes (see above). Never throws.
std::string DumpJson(const Json& value);
std::string DumpJson(const OrderedJson& value);

// Indented encoding like Go's json.MarshalIndent(v, prefix, indent):
// every element on its own line, empty objects and arrays as {} and [].
std::string DumpJsonIndent(const Json& value, std::string_view prefix,
                           std::string_view indent);
std::string DumpJsonIndent(const OrderedJson& value, std::string_view prefix,
                           std::string_view indent);

// Decodes the first JSON value in `text`; text after it is not examined.
// When `consumed` is given it receives the number of bytes up to the end of
// that value (leading white space included), so a caller can read a
// sequence of values. Integers that fit int64 (or else uint64) stay exact;
// other numbers become doubles. Nesting deeper than 10000 is refused.
Result<Json> ParseJson(std::string_view text, size_t* consumed = nullptr);
// The same, keeping object keys in document order.
Result<OrderedJson> ParseOrderedJson(std::string_view text,
                                     size_t* consumed = nullptr);
// The deepest nesting the decoders and the raw-text readers accept.
inline constexpr size_t kJsonMaxDepth = 10000;

// The kind of a value as Go's decoder names it in type errors: "string",
// "number", "bool", "array", "object" or "null".
std::string_view JsonKind(const Json& j);

// Raw JSON text, for values whose exact spelling must survive (a model's
// tool arguments, a schema): nlohmann sorts keys and respells numbers, these
// do not. Each takes a text holding exactly one JSON value, white space
// around it allowed; anything else fails with Go's scanner texts
// ("unexpected end of JSON input", "invalid character 'x' after top-level
// value", "invalid character 'x' looking for beginning of value").
//
// Go's json.Compact: the value with insignificant white space removed;
// nothing is reordered, respelt or escaped.
Result<std::string> CompactJson(std::string_view text);
// The raw text of the member named `key` of the object `object_text`
// (exactly as written, no surrounding white space; "null" for a null
// member): the last member with exactly that name, else the first whose
// name equals `key` without regard to ASCII case. nullopt when there is no
// such member or the value is null as a whole text. A value other than an
// object or null is an error ("json: cannot unmarshal array into Go value
// of type object").
Result<std::optional<std::string_view>> RawJsonMember(
    std::string_view object_text, std::string_view key);
// The raw texts of the elements of the array `array_text`, in order; empty
// for null. A value other than an array or null is an error.
Result<std::vector<std::string_view>> RawJsonElements(std::string_view array_text);

// The member of `obj` named `key`: the exact name, else the first whose name
// equals `key` without regard to ASCII case. nullptr when `obj` is not an
// object or has no such member.
const Json* FindKey(const Json& obj, std::string_view key);

// Lenient getters: a missing key, a null value or an `obj` that is not an
// object leave *out unchanged and return ok; a value of another type
// returns the unmarshal error and leaves *out unchanged. `type_name` names
// the record in the error text ("Task" gives "Go struct field Task.key").
//
// Integers: a JSON number that is not an integer, or does not fit, is an
// error ("cannot unmarshal number 1.5 into ... of type int64").
Status GetString(const Json& obj, std::string_view key, std::string* out,
                 std::string_view type_name = "");
Status GetInt64(const Json& obj, std::string_view key, int64_t* out,
                std::string_view type_name = "");
Status GetInt(const Json& obj, std::string_view key, int* out,
              std::string_view type_name = "");
Status GetDouble(const Json& obj, std::string_view key, double* out,
                 std::string_view type_name = "");
Status GetBool(const Json& obj, std::string_view key, bool* out,
               std::string_view type_name = "");
// A list of strings. A JSON null leaves *out unchanged; use the optional
// form to tell null (nullopt) from [] (an empty list).
Status GetStringList(const Json& obj, std::string_view key,
                     std::vector<std::string>* out,
                     std::string_view type_name = "");
Status GetStringList(const Json& obj, std::string_view key,
                     std::optional<std::vector<std::string>>* out,
                     std::string_view type_name = "");
// An object whose values are strings; a null member value gives "".
Status GetStringMap(const Json& obj, std::string_view key,
                    std::map<std::string, std::string>* out,
                    std::string_view type_name = "");
// Any value, copied as it stands (null included when present).
Status GetJson(const Json& obj, std::string_view key, Json* out,
               std::string_view type_name = "");

// Reads the members of one record and keeps the first error, continuing
// past it like Go does (later members are still filled). Constructed over a
// value that is neither an object nor null, it reports
// "json: cannot unmarshal array into Go value of type Task" and reads
// nothing. Not thread-safe; short-lived.
class JsonReader {
 public:
  explicit JsonReader(const Json& obj, std::string_view type_name = "");

  JsonReader& Get(std::string_view key, std::string* out);
  JsonReader& Get(std::string_view key, int64_t* out);
  JsonReader& Get(std::string_view key, int* out);
  JsonReader& Get(std::string_view key, double* out);
  JsonReader& Get(std::string_view key, bool* out);
  JsonReader& Get(std::string_view key, std::vector<std::string>* out);
  JsonReader& Get(std::string_view key,
                  std::optional<std::vector<std::string>>* out);
  JsonReader& Get(std::string_view key, std::map<std::string, std::string>* out);
  JsonReader& Get(std::string_view key, Json* out);

  // A nested record with `Status FromJson(const Json&, T*)` found by
  // argument-dependent lookup; null or missing leaves *out unchanged.
  template <typename T>
    requires requires(const Json& j, T* t) {
      { FromJson(j, t) } -> std::same_as<Status>;
    }
  JsonReader& Get(std::string_view key, T* out) {
    if (const Json* v = Member(key); v != nullptr) Keep(FromJson(*v, out));
    return *this;
  }

  // A list of nested records; null leaves *out unchanged, a non-array is an
  // unmarshal error.
  template <typename T>
    requires requires(const Json& j, T* t) {
      { FromJson(j, t) } -> std::same_as<Status>;
    }
  JsonReader& Get(std::string_view key, std::vector<T>* out) {
    const Json* v = Member(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      Keep(TypeError(*v, key, "[]struct"));
      return *this;
    }
    std::vector<T> items(v->size());
    for (size_t i = 0; i < v->size(); ++i) Keep(FromJson((*v)[i], &items[i]));
    *out = std::move(items);
    return *this;
  }

  // Ok, or the first error met.
  Status status() const;
  bool ok() const { return !error_.has_value(); }

 private:
  // The non-null member named `key`, or nullptr (also after a top-level
  // type error).
  const Json* Member(std::string_view key) const;
  void Keep(const Status& s);
  Status TypeError(const Json& v, std::string_view key,
                   std::string_view go_type) const;

  const Json& obj_;
  std::string type_name_;
  bool readable_ = true;
  std::optional<Error> error_;
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_JSON_H_
