/*
 * Implements membership and the JSON wire form of the two nil-aware collections. Encoding maps an
 * absent value to null and a present one to an array or object. Decoding builds into a local value
 * and assigns *out only on success, so any error leaves the target as it was.
 */
#include "record/strlist.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"

namespace kelvo::record {

namespace {

// Builds the Go-style type-mismatch text; a number element, for example, gives "cannot unmarshal
// number into Go value of type string".
base::Error TypeError(const base::Json& j, std::string_view go_type) {
  return base::Errorf("json: cannot unmarshal %s into Go value of type %s", base::JsonKind(j),
                      go_type);
}

}  // namespace

bool StrList::Contains(std::string_view s) const {
  // An absent list has no elements, so it never contains anything, not even "".
  return std::find(begin(), end(), s) != end();
}

nlohmann::ordered_json ToJson(const StrList& list) {
  if (list.nil()) return nullptr;
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

nlohmann::ordered_json ToJson(const JSONMap& map) {
  if (map.nil()) return nullptr;
  auto out = nlohmann::ordered_json::object();
  // std::map iterates in key order, so the object's keys come out sorted: a map with role and host
  // is written host first.
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

base::Status FromJson(const nlohmann::json& j, StrList* out) {
  // null resets the target to the absent state and discards any earlier elements.
  if (j.is_null()) {
    *out = StrList();
    return base::Ok();
  }
  if (!j.is_array()) return base::Unexpected(TypeError(j, "StrList"));
  // The list starts present, so [] decodes to an empty but non-nil list.
  StrList list = StrList::Empty();
  for (const auto& item : j) {
    // As in Go, a null element decodes to the empty text.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return base::Unexpected(TypeError(item, "string"));
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return base::Ok();
}

base::Status FromJson(const nlohmann::json& j, JSONMap* out) {
  if (j.is_null()) {
    *out = JSONMap();
    return base::Ok();
  }
  if (!j.is_object()) return base::Unexpected(TypeError(j, "JSONMap"));
  JSONMap map = JSONMap::Empty();
  for (const auto& [k, v] : j.items()) {
    // A null value becomes the empty text, as list elements do.
    if (v.is_null()) {
      map[k] = "";
      continue;
    }
    if (!v.is_string()) return base::Unexpected(TypeError(v, "string"));
    map[k] = v.get<std::string>();
  }
  *out = std::move(map);
  return base::Ok();
}

}  // namespace kelvo::record
