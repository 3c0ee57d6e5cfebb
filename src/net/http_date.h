// Dates in HTTP headers ("Sun, 06 Nov 1994 08:49:37 GMT").
//
// Thread-safe: pure functions.
#ifndef KELVO_NET_HTTP_DATE_H_
#define KELVO_NET_HTTP_DATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::net {

// Unix seconds as an IMF-fixdate in GMT.
std::string FormatHTTPDate(int64_t unix_seconds);

// Reads the three date forms that HTTP allows (IMF-fixdate, the obsolete
// RFC 850 form and asctime's); nullopt for anything else.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace kelvo::net

#endif  // KELVO_NET_HTTP_DATE_H_
