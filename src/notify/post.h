// The poster the notification targets share.
//
// PostJSON sends one JSON payload on a process-wide HTTP client with a
// whole-exchange time-out of 15 s (connecting, redirects and the reply
// included) and the caller's context. A 2xx reply counts as delivered and
// is closed unread; any other status fails with
//   POST <scheme://host>: status <code>: <excerpt>
// where the excerpt is the reply trimmed of white space and, past 180
// bytes, cut to 180 bytes followed by "…". A reply that breaks off after
// its status and headers is judged by its status alone, its excerpt being
// what arrived. An incoming-webhook URL is itself the credential, so every
// failure, transport failures included, names the URL by scheme and host
// only (nothing when it cannot be read).
//
// Redirects are followed only within the same scheme, host and port and
// only when the method stays POST; any other redirect fails as a status,
// so a redirect can never turn the alert into a body-less GET that
// answers 200.
//
// Thread-safe.
#ifndef KELVO_NOTIFY_POST_H_
#define KELVO_NOTIFY_POST_H_

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/client.h"

namespace kelvo::notify {

inline constexpr base::Duration kPostTimeout = std::chrono::seconds(15);

// Called with the finished request just before it is sent; sets headers
// with net::SetHeader so that its value is the one sent.
using RequestHook = std::function<void(net::Request&)>;

// Posts `payload` (object keys in ascending byte order) with
// "Content-Type: application/json" and no Accept header.
base::Status PostJSON(const base::Context& ctx, std::string_view url, const base::Json& payload,
                      const RequestHook& hook = nullptr, base::Duration timeout = kPostTimeout);

}  // namespace kelvo::notify

#endif  // KELVO_NOTIFY_POST_H_
