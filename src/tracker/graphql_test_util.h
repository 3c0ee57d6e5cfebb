// Test-only: reading back the string literals a GraphQL connector wrote
// into its documents, as the service's parser would.
#ifndef KELVO_TRACKER_GRAPHQL_TEST_UTIL_H_
#define KELVO_TRACKER_GRAPHQL_TEST_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvo::tracker::conformance {

// The document of a {"query": ...} request body, or "" when there is none.
inline std::string GqlDocument(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object() || !j->contains("query") ||
      !(*j)["query"].is_string()) {
    return "";
  }
  return (*j)["query"].get<std::string>();
}

// Every string literal of `doc`, in order, each decoded; a literal that
// does not decode comes back as "<bad literal ...>".
inline std::vector<std::string> GqlLiterals(std::string_view doc) {
  std::vector<std::string> out;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != '"') continue;
    size_t end = i + 1;
    while (end < doc.size() && doc[end] != '"') end += doc[end] == '\\' ? 2 : 1;
    std::string_view raw = doc.substr(i, end + 1 - i);
    auto value = base::ParseJson(raw);
    if (value && value->is_string()) {
      out.push_back(value->get<std::string>());
    } else {
      out.push_back("<bad literal " + std::string(raw) + ">");
    }
    i = end;
  }
  return out;
}

}  // namespace kelvo::tracker::conformance

#endif  // KELVO_TRACKER_GRAPHQL_TEST_UTIL_H_
