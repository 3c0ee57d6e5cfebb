// How the client's methods spell paths and queries and read replies.
// Internal to the package.
//
// Thread-safe: pure functions and short-lived values.
#ifndef KELVO_APICLIENT_WIRE_H_
#define KELVO_APICLIENT_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/json.h"

namespace kelvo::apiclient {

// `v` escaped as one path segment. A segment of only "." or ".." has its
// dots escaped too: the transport would otherwise resolve it and send the
// request to another route.
std::string Seg(std::string_view v);

// A query built from named values, encoded with its keys in byte order.
class QueryBuilder {
 public:
  // Sent even when empty.
  QueryBuilder& Always(std::string key, std::string_view value);
  // Sent only when not empty.
  QueryBuilder& Optional(std::string key, std::string_view value);
  // Sent only when above 0, in decimal.
  QueryBuilder& Positive(std::string key, int64_t value);
  // "?k=v&..." or "" when nothing is sent.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// "?<key>=<escaped value>", sent even when the value is empty.
std::string KeyValue(std::string_view key, std::string_view value);

// Decodes into a record with FromJson.
template <typename T>
Decoder Into(T* out) {
  return [out](const nlohmann::json& v) { return FromJson(v, out); };
}

// Decodes a JSON list of records; null leaves an empty list.
template <typename T>
Decoder IntoList(std::vector<T>* out, std::string_view type_name) {
  return [out, type_name](const nlohmann::json& v) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_array()) {
      return base::Unexpected(
          base::Errorf("json: cannot unmarshal %s into Go value of type []%s",
                       v.is_object()    ? "object"
                       : v.is_string()  ? "string"
                       : v.is_boolean() ? "bool"
                                        : "number",
                       type_name));
    }
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto ok = FromJson(v[i], &items[i]); !ok) return ok;
    }
    *out = std::move(items);
    return base::Ok();
  };
}

// Decodes one text member of a reply object; `type_name` names the reply
// in a decode error.
Decoder IntoText(std::string_view key, std::string* out,
                 std::string_view type_name);

// Decodes a reply object as a free map, numbers as floating point, the way
// the commands that print such replies expect them.
Decoder IntoMap(nlohmann::json* out);

}  // namespace kelvo::apiclient

#endif  // KELVO_APICLIENT_WIRE_H_
