/*
 * Encodes plain or key-ordered JSON values with base::DumpJson, appends a line feed and sends the
 * text as a JSON reply through WriteJSONBody.
 */
#include "net/json_response.h"

namespace kelvo::net {

void WriteJSON(ResponseWriter& w, int status, const base::Json& value) {
  std::string body = base::DumpJson(value);
  body.push_back('\n');
  WriteJSONBody(w, status, body);
}

void WriteJSON(ResponseWriter& w, int status, const base::OrderedJson& value) {
  std::string body = base::DumpJson(value);
  body.push_back('\n');
  WriteJSONBody(w, status, body);
}

}  // namespace kelvo::net
