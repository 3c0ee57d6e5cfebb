// The two collection types that records carry in one TEXT column: a list of
// text (StrList) and a map of text to text (JSONMap).
//
// Both remember whether they are absent ("nil") as well as empty, because
// the wire tells the two apart: an absent list is sent as null, an empty
// one as []. A default-constructed value is absent; a value built from
// elements, or with Empty(), is present. Adding elements makes an absent
// value present.
//
// Plain values; not thread-safe.
#ifndef KELVO_RECORD_STRLIST_H_
#define KELVO_RECORD_STRLIST_H_

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

class StrList : public std::vector<std::string> {
 public:
  StrList() = default;
  StrList(std::initializer_list<std::string> items)
      : std::vector<std::string>(items), nil_(false) {}
  explicit StrList(std::vector<std::string> items)
      : std::vector<std::string>(std::move(items)), nil_(false) {}
  static StrList Empty() { return StrList(std::vector<std::string>()); }

  // True when absent: no elements and never set to a list.
  bool nil() const { return nil_ && empty(); }

  // True when an element equals `s` byte for byte (case-sensitive).
  bool Contains(std::string_view s) const;

 private:
  bool nil_ = true;
};

class JSONMap : public std::map<std::string, std::string> {
 public:
  JSONMap() = default;
  JSONMap(std::initializer_list<std::pair<const std::string, std::string>> items)
      : std::map<std::string, std::string>(items), nil_(false) {}
  explicit JSONMap(std::map<std::string, std::string> items)
      : std::map<std::string, std::string>(std::move(items)), nil_(false) {}
  static JSONMap Empty() { return JSONMap(std::map<std::string, std::string>()); }

  bool nil() const { return nil_ && empty(); }

 private:
  bool nil_ = true;
};

// Wire form: null when absent, else a JSON array / object of strings.
nlohmann::ordered_json ToJson(const StrList& list);
nlohmann::ordered_json ToJson(const JSONMap& map);

// Decodes the wire form like Go's json.Unmarshal: null gives an absent
// value, a non-string element is an error. On error *out is unchanged.
base::Status FromJson(const nlohmann::json& j, StrList* out);
base::Status FromJson(const nlohmann::json& j, JSONMap* out);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_STRLIST_H_
