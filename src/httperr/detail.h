// The server's own reason for a refused call, as clients quote it.
//
// When a reply carries a status other than the one a caller expects, the
// caller puts a short piece of its body next to method, path and status
// ("POST /tasks/ab/complete: 409: task is not claimed"). The body is never
// parsed: a JSON error object comes back verbatim.
//
// Thread-safe: pure functions.
#ifndef KELVO_HTTPERR_DETAIL_H_
#define KELVO_HTTPERR_DETAIL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "net/client.h"

namespace kelvo::httperr {

// The most body bytes a detail is made of. Callers that read the body
// themselves read no more than this (net::Options::max_body_bytes with
// truncate_body), so an error page of any size costs one bounded read.
inline constexpr size_t kDetailLimit = 2048;

// The first kDetailLimit bytes of `body`, trimmed of leading and trailing
// white space (Unicode white space included). The cut counts bytes, not
// characters: a character straddling the limit keeps its leading bytes.
// Interior white space and line breaks stay. Never fails.
std::string Detail(std::string_view body);

// As above for a received reply; an absent reply gives "".
std::string Detail(const net::Response* response);

}  // namespace kelvo::httperr

#endif  // KELVO_HTTPERR_DETAIL_H_
