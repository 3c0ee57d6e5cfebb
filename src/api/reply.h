// The conventions every handler shares: reading a JSON body, writing a
// JSON reply, and answering an operation that returns only an error.
// Errors are plain text: the status, "text/plain; charset=utf-8" and the
// message with a line feed (net::WriteError).
//
// Pulls in nlohmann: include it only in handler files.
//
// Thread-safe: free functions on the caller's request and writer.
#ifndef KELVO_API_REPLY_H_
#define KELVO_API_REPLY_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/json_response.h"
#include "net/response.h"
#include "net/server_request.h"

namespace kelvo::api {

// The largest JSON request body read. Uploads have a route of their own
// and no such cap.
inline constexpr int64_t kMaxJSONBodyBytes = 8 << 20;

// The first JSON value of the request body; anything after it is not
// read. Caps the body at kMaxJSONBodyBytes (a smaller route limit stays).
// Errors: the decoder's message ("EOF" for an empty body), or
// net::ErrRequestBodyTooLarge.
base::Result<base::Json> ReadJSONValue(net::ServerRequest& r);

// Answers a failed ReadJSON: 413 "request body too large" for an
// oversized body, else 400 with the decoder's message.
void WriteReadError(net::ResponseWriter& w, const base::Error& err);

// Decodes the body into `out` with `FromJson(const Json&, T*)` (found by
// argument-dependent lookup). Keys `out` does not know are ignored. On
// failure answers the request (WriteReadError) and returns false.
template <typename T>
bool ReadJSON(net::ResponseWriter& w, net::ServerRequest& r, T* out) {
  auto value = ReadJSONValue(r);
  if (!value) {
    WriteReadError(w, value.error());
    return false;
  }
  if (auto st = FromJson(*value, out); !st) {
    WriteReadError(w, st.error());
    return false;
  }
  return true;
}

// "Content-Type: application/json", `status`, then the value's compact
// encoding (<, > and & escaped) and a line feed. The encoding never fails.
using net::WriteJSON;

// The reply of an operation that returns only an error:
//   no error                         -> 204, no body
//   the store's no-rows error        -> 404 "not found"
//   anywhere in the chain
//   record::ErrWorkerNameMismatch    -> 409 with the error's text
//   anywhere in the chain
//   any other error                  -> 500 with the error's text
void WriteNoContentOr404(net::ResponseWriter& w, const base::Status& st);

// 404 "not found".
void WriteNotFound(net::ResponseWriter& w);

}  // namespace kelvo::api

#endif  // KELVO_API_REPLY_H_
