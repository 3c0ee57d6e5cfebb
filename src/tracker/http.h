// The HTTP calls the tracker connectors share: one JSON exchange
// (HttpJSON) and one GraphQL query over it (GraphQL).
//
// Requests go out on a process-wide HTTP client with a whole-exchange
// time-out of 30 s (connecting, redirects and the reply included) and the
// caller's context. Redirects are followed only within the same scheme,
// host and port and only when the method stays the same; any other
// redirect is answered as a status failure. Reply bodies are read up to
// the client's cap (net::ErrBodyTooLarge beyond). A reply whose body breaks
// off after its status and headers arrived (the connection ends or fails,
// the time-out passes) is not a failed call: what arrived is the body, so a
// 2xx stays a success and any other status keeps its status text.
//
// A connector may pass a credential as a URL parameter, so every failure,
// transport failures included, names the URL without its query string,
// fragment and user information; the cause chain (base::ErrCanceled,
// net::NetworkError) is kept.
//
// Thread-safe.
#ifndef KELVO_TRACKER_HTTP_H_
#define KELVO_TRACKER_HTTP_H_

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/client.h"

namespace kelvo::tracker {

inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);

// Called with the finished request just before it is sent: a connector's
// authentication. It sets headers with net::SetHeader, so a header it sets
// replaces the one HttpJSON set (its Content-Type is the one sent).
using RequestHook = std::function<void(net::Request&)>;

// Where a reply is decoded: nowhere, a raw value, or a record read by its
// own `base::Status FromJson(const base::Json&, T*)` (JsonReader's rules:
// unknown keys ignored, missing or null keys keep the field, a value of
// the wrong type fails).
class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(std::nullptr_t) {}  // NOLINT: implicit by design
  JsonOut(base::Json* raw)    // NOLINT: implicit by design
      : decode_([raw](const base::Json& j) -> base::Status {
          *raw = j;
          return base::Ok();
        }) {}
  template <typename T>
  requires requires(const base::Json& j, T* t) {
    { FromJson(j, t) } -> std::same_as<base::Status>;
  }
  JsonOut(T* record)  // NOLINT: implicit by design
      : decode_([record](const base::Json& j) { return FromJson(j, record); }) {}

  explicit operator bool() const { return static_cast<bool>(decode_); }
  base::Status Decode(const base::Json& j) const { return decode_(j); }

 private:
  std::function<base::Status(const base::Json&)> decode_;
};

// One JSON call:
//  1. `method` to `url`, with `body` when given;
//  2. "Accept: application/json", and with a body "Content-Type:
//     application/json";
//  3. the hook, when given;
//  4. sent on the shared client; a failure to send is returned as it is;
//  5. the reply body read whole, or as far as it arrived;
//  6. 2xx: when `out` is given and the body is not empty, the body decoded
//     into it (a decoding failure is returned);
//  7. any other status: "<method> <url>: status <code>: <Snippet(body)>".
base::Status HttpJSON(const base::Context& ctx, std::string_view method, std::string_view url,
                      std::optional<std::string> body, const JsonOut& out,
                      const RequestHook& hook = nullptr, base::Duration timeout = kRequestTimeout);

// A GraphQL query: POSTs {"query": <query>} (no variables: values are
// written into the query text with GqlStr) through HttpJSON and reads the
// reply as {"data": ..., "errors": [{"message": ...}]}. HttpJSON's failure
// is returned unchanged; an errors list with an entry fails with
// "graphql: <first message>" whatever data holds; otherwise data, when
// present and not null, is decoded into `out`.
base::Status GraphQL(const base::Context& ctx, std::string_view url, std::string_view query,
                     const JsonOut& out, const RequestHook& hook = nullptr,
                     base::Duration timeout = kRequestTimeout);

// For connectors that read replies their own way but keep HttpJSON's rules:
// the process-wide client, the options HttpJSON sends with (time-out,
// same-origin redirects, the body cap, a body cut short kept as the body),
// and the URL as failures name it (no user information, query or fragment;
// set it as Request::shown_url).
const net::Client& SharedClient();
net::Options RequestOptions(base::Duration timeout = kRequestTimeout);
std::string ShownURL(std::string_view url);

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_HTTP_H_
