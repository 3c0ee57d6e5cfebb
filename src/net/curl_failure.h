// libcurl's side of the client's failure texts. Internal to the client.
//
// Thread-safe: reads only the finished handle it is given.
#ifndef KELVO_NET_CURL_FAILURE_H_
#define KELVO_NET_CURL_FAILURE_H_

#include <curl/curl.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/url_parts.h"

namespace kelvo::net {

// The failure of a finished transfer on `easy` as a Go client would word
// it (`Get "url": dial tcp ...`), carrying a NetworkError. `request_bytes`
// is how much of the request the whole call wrote, on any connection.
base::Error CurlFailure(CURL* easy, CURLcode code, const char* errbuf, std::string_view method,
                        std::string_view url, const UrlParts& parts,
                        int64_t request_bytes);

}  // namespace kelvo::net

#endif  // KELVO_NET_CURL_FAILURE_H_
