/*
 * Decides from one answer whether the client follows a redirect. An empty plan means the answer is
 * returned as it is, plan.error fails the call, and plan.next is the rewritten request for the
 * next hop.
 */
#include "net/redirect.h"

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/text.h"
#include "net/client_errors.h"

namespace kelvo::net {
namespace {

constexpr int kMaxRedirects = 10;

void RemoveHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return base::EqualFoldASCII(h.name, n); });
  });
}

}  // namespace

RedirectPlan PlanRedirect(const HopRequest& current, const UrlParts& current_parts, int status,
                          const Headers& answer_headers, Redirects mode, int hops_done,
                          std::string_view op_method, const std::optional<std::string>& shown) {
  RedirectPlan plan;
  // Only these five statuses redirect; any other status, a mode of kNone or a missing Location
  // leaves both fields of the plan empty.
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (mode == Redirects::kNone || !redirect) return plan;
  std::string location(HeaderValue(answer_headers, "Location"));
  if (location.empty()) return plan;
  bool keep_body = status == 307 || status == 308;
  // 307 and 308 must resend the body, so a body that cannot be replayed ends redirects with this
  // answer as is.
  if (keep_body && current.has_body && !current.body_replayable) return plan;
  bool same_origin_only =
      mode == Redirects::kSameOrigin || mode == Redirects::kSameOriginSameMethod;
  bool changes_method = !keep_body && current.method != "GET" && current.method != "HEAD";
  // Under kSameOriginSameMethod, a redirect that would turn, say, a POST into a GET is not
  // followed.
  if (mode == Redirects::kSameOriginSameMethod && changes_method) return plan;

  auto target = ResolveReference(current.url, location);
  if (!target) {
    // The Location text may hold what `shown` keeps out of sight.
    plan.error =
        shown ? RequestError(op_method, *shown,
                             base::Errorf("failed to parse Location header: %w", target.error()))
              : RequestError(op_method, current.url,
                             base::Errorf("failed to parse Location header %q: %w", location,
                                          target.error()));
    return plan;
  }
  auto target_parts = ParseRequestURL(op_method, *target);
  // Under the same-origin modes, a target whose URL cannot be split, or whose scheme, host or port
  // differ, is not followed.
  if (same_origin_only &&
      (!target_parts || target_parts->scheme != current_parts.scheme ||
       target_parts->host != current_parts.host || target_parts->port != current_parts.port)) {
    return plan;
  }
  // hops_done counts requests before this answer's, so with hops_done at 9 the redirect that would
  // be the tenth fails.
  if (hops_done + 1 >= kMaxRedirects) {
    plan.error = RequestError(op_method, shown ? std::string_view(*shown) : location,
                              base::Error("stopped after 10 redirects"));
    return plan;
  }
  HopRequest next = current;
  next.url = *target;
  // Dropping the body also drops the headers that described it.
  if (!keep_body) {
    if (changes_method) next.method = "GET";
    next.has_body = false;
    RemoveHeaders(next.headers, {"Content-Type", "Content-Length"});
  }
  // Credentials are kept only when IsDomainOrSubdomain accepts the target host against the current
  // one; a target that could not be split always loses them.
  if (!target_parts || !IsDomainOrSubdomain(target_parts->host, current_parts.host)) {
    RemoveHeaders(next.headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
  }
  plan.next = std::move(next);
  return plan;
}

}  // namespace kelvo::net
