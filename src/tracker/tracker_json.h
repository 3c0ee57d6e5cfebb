// JSON for the tracker connectors: the settings record, identifiers that
// come as numbers or strings, and request bodies. Pulls in nlohmann; include
// only where JSON is handled.
#ifndef KELVO_TRACKER_TRACKER_JSON_H_
#define KELVO_TRACKER_TRACKER_JSON_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "tracker/helpers.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// {"provider", "baseUrl", "email", "token", "query", "label",
// "statusStart", "statusDone"} in that order.
base::OrderedJson ToJson(const Config& cfg);

// Reads the eight keys like Go's json.Unmarshal (missing or null keys leave
// the field unchanged, a wrong type is an error).
base::Status FromJson(const base::Json& j, Config* cfg);

// Decodes any value as FlexID::FromRaw of its JSON text; never fails.
// A parsed string is re-encoded first, so an escape the service sent
// (other than for '"', '\\' and control characters) reads resolved.
base::Status FromJson(const base::Json& j, FlexID* id);

// The member `key` of `obj` (found as base::FindKey does) as a FlexID; a
// JSON null gives the text "null", a missing key leaves *id unchanged.
// (JsonReader::Get skips null members, so read FlexID fields with this.)
void GetFlexID(const base::Json& obj, std::string_view key, FlexID* id);

// A reply that is a JSON list of records, each read by its own FromJson
// (found by argument-dependent lookup). A null reply leaves the list empty;
// any other non-list fails with Go's text ("json: cannot unmarshal object
// into Go value of type []issue", the element type named by `kTypeName`).
template <typename T>
struct JsonList {
  std::vector<T> items;
};

template <typename T>
base::Status FromJson(const base::Json& j, JsonList<T>* list) {
  if (j.is_null()) return base::Ok();
  if (!j.is_array()) {
    return base::Fail("json: cannot unmarshal %s into Go value of type []%s",
                      base::JsonKind(j), T::kTypeName);
  }
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto ok = FromJson(j[i], &items[i]); !ok) return ok;
  }
  list->items = std::move(items);
  return base::Ok();
}

// A request body: `value` encoded as compact JSON, object keys in ascending
// byte order. Never fails.
std::string JsonBody(const base::Json& value);

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_TRACKER_JSON_H_
