// Whether and where to follow a redirect. Internal to the client.
//
// The rules are a browser's, as Go's client applies them: 301, 302 and 303
// turn any method but GET and HEAD into a GET without body; 307 and 308
// keep method and body, unless the body was streamed and cannot be sent
// again; Authorization and cookies stay behind when the host changes to
// one that is not a subdomain; the tenth redirect fails the call.
//
// Thread-safe: pure.
#ifndef KELVO_NET_REDIRECT_H_
#define KELVO_NET_REDIRECT_H_

#include <optional>
#include <string>

#include "base/error.h"
#include "net/client.h"
#include "net/url_parts.h"

namespace kelvo::net {

// One request of an exchange; changes as redirects are followed.
struct HopRequest {
  std::string method;
  std::string url;
  Headers headers;
  bool has_body = false;
  bool body_replayable = true;
};

struct RedirectPlan {
  // The next request, when the answer is to be followed.
  std::optional<HopRequest> next;
  // A redirect that cannot be followed and fails the call.
  std::optional<base::Error> error;
};

// `op_method`: the exchange's first method, which failures are named after.
// `hops_done`: requests completed before this answer's.
// `shown`: when set, failures name it in place of any URL and leave the
// Location header's text out.
RedirectPlan PlanRedirect(const HopRequest& current, const UrlParts& current_parts, int status,
                          const Headers& answer_headers, Redirects mode, int hops_done,
                          std::string_view op_method,
                          const std::optional<std::string>& shown = std::nullopt);

}  // namespace kelvo::net

#endif  // KELVO_NET_REDIRECT_H_
