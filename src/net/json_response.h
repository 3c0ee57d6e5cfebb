// JSON replies. Kept apart from response.h because it pulls in nlohmann;
// include it only in files that answer with JSON.
//
// Thread-safe: free functions.
#ifndef KELVO_NET_JSON_RESPONSE_H_
#define KELVO_NET_JSON_RESPONSE_H_

#include "base/json.h"
#include "net/response.h"

namespace kelvo::net {

// "Content-Type: application/json", `status`, then the compact encoding
// (<, > and & escaped) and a line feed.
void WriteJSON(ResponseWriter& w, int status, const base::Json& value);
void WriteJSON(ResponseWriter& w, int status, const base::OrderedJson& value);

}  // namespace kelvo::net

#endif  // KELVO_NET_JSON_RESPONSE_H_
