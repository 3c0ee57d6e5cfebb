/*
 * Spells request paths and queries and turns reply JSON into records, lists, text or free maps.
 * QueryBuilder collects pairs through Always, Optional and Positive, and Encode emits them with
 * their keys sorted by net::EncodeSortedQuery. Every decoder is a closure that writes through a
 * pointer the caller owns, so that target must outlive the decoder.
 */
#include "apiclient/wire.h"

#include "base/gcc12_warnings.h"
#include "net/urlencoded.h"

namespace kelvo::apiclient {

std::string Seg(std::string_view v) {
  if (v == ".") return "%2E";
  if (v == "..") return "%2E%2E";
  return net::PathEscape(v);
}

QueryBuilder& QueryBuilder::Always(std::string key, std::string_view value) {
  pairs_.emplace_back(std::move(key), std::string(value));
  return *this;
}

QueryBuilder& QueryBuilder::Optional(std::string key, std::string_view value) {
  if (!value.empty()) pairs_.emplace_back(std::move(key), std::string(value));
  return *this;
}

// Zero and negative values are dropped; 5 is sent as "5".
QueryBuilder& QueryBuilder::Positive(std::string key, int64_t value) {
  if (value > 0) pairs_.emplace_back(std::move(key), std::to_string(value));
  return *this;
}

std::string QueryBuilder::Encode() const {
  // No pairs gives "", so a path carries no bare "?".
  if (pairs_.empty()) return "";
  KELVO_GCC12_STRING_REPLACE_BEGIN  // "?" is a literal
  return "?" + net::EncodeSortedQuery(pairs_);
  KELVO_GCC12_STRING_REPLACE_END
}

std::string KeyValue(std::string_view key, std::string_view value) {
  KELVO_GCC12_STRING_REPLACE_BEGIN  // "?" is a literal
  return "?" + std::string(key) + "=" + net::QueryEscape(value);
  KELVO_GCC12_STRING_REPLACE_END
}

Decoder IntoText(std::string_view key, std::string* out,
                 std::string_view type_name) {
  return [key, out, type_name](const nlohmann::json& v) {
    // The key and type name are held as string_views, so the strings behind them must outlive the
    // decoder.
    return base::JsonReader(v, type_name).Get(key, out).status();
  };
}

namespace {

// Go decodes every number of a free value as float64.
void NumbersToFloat(nlohmann::json* v) {
  // Integers become doubles, and arrays and objects are walked recursively, so {"n":3,"a":[1,"x"]}
  // becomes {"n":3.0,"a":[1.0,"x"]}; strings, bools and null stay as they are.
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *v = v->get<double>();
    return;
  }
  if (v->is_structured()) {
    for (auto& item : *v) NumbersToFloat(&item);
  }
}

}  // namespace

Decoder IntoMap(nlohmann::json* out) {
  return [out](const nlohmann::json& v) -> base::Status {
    // Null is accepted and stored as null; floats fall into the "number" branch of the message.
    if (!v.is_object() && !v.is_null()) {
      return base::Unexpected(
          base::Errorf("json: cannot unmarshal %s into Go value of type "
                       "map[string]interface {}",
                       v.is_array()     ? "array"
                       : v.is_string()  ? "string"
                       : v.is_boolean() ? "bool"
                                        : "number"));
    }
    // Works on a copy, so the reply's own JSON keeps its integers.
    nlohmann::json copy = v;
    NumbersToFloat(&copy);
    *out = std::move(copy);
    return base::Ok();
  };
}

}  // namespace kelvo::apiclient
