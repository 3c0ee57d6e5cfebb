// One request of a forge connector.
//
// Every connector request goes through Call: one process-wide HTTP client,
// a whole-exchange time-out (15 s unless a test passes a shorter one), the
// caller's context, and exactly the headers and body the connector gives.
// Redirects are followed only within the same scheme, host and port and
// only when the method stays the same; any other redirect comes back as
// the answer. Failures name the URL without its user information; the
// cause chain (base::ErrCanceled, net::NetworkError) is kept.
//
// Thread-safe: the shared client serves any number of calls at once.
#ifndef KELVO_FORGE_CALL_H_
#define KELVO_FORGE_CALL_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/client.h"

namespace kelvo::forge {

inline constexpr base::Duration kCallTimeout = std::chrono::seconds(15);

// A forge's answer: its status and whole body (up to the client's cap;
// a larger body fails the call with net::ErrBodyTooLarge).
//
// An answer whose body breaks off after its status and headers arrived
// (the connection ends or fails, the time-out passes) is still an answer:
// the forge decided by its status, so a merge it accepted must not read as
// failed. `body` then holds what arrived and `cut_short` is set.
struct Answer {
  int status = 0;
  std::string body;
  bool cut_short = false;
};

base::Result<Answer> Call(const base::Context& ctx, std::string_view method,
                          std::string url, net::Headers headers,
                          std::string body = "",
                          base::Duration timeout = kCallTimeout);

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_CALL_H_
