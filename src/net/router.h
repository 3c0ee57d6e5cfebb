// Dispatch of requests by method and path.
//
// Patterns read "[METHOD ]PATH", e.g. "POST /tasks/{id}/complete":
//   - a literal segment matches itself (escapes in the request are decoded
//     segment by segment, so "%2F" never splits a segment);
//   - "{name}" matches one whole non-empty segment; the handler reads the
//     decoded value with r.PathValue("name");
//   - a final "{name...}" matches the rest of the path (possibly empty),
//     and a path ending in "/" matches that whole subtree ("GET /" serves
//     every path no other GET route claims);
//   - "/{$}" at the end matches only a path ending right there ("GET /{$}"
//     is the root alone);
//   - without a method the route serves every method.
// When several patterns match, the most specific wins: at the first segment
// where they differ a literal beats "{name}", which beats a rest match; on
// the same path an exact method beats GET (which also answers HEAD), which
// beats a route without a method. No match answers 404 "404 page not
// found"; a path that only other methods serve answers 405 with an "Allow"
// header listing them (sorted, HEAD beside GET). A path with "." or ".."
// segments or doubled slashes is redirected (301) to its clean form, and
// "/x" to "/x/" when only the subtree "/x/" serves it.
//
// Build the table once at start-up; a malformed pattern, or one that
// repeats a registered pattern for the same method, is a programming error
// and ends the process with a message. Serve is thread-safe afterwards.
// Cost: one walk of a prefix tree per request.
#ifndef KELVO_NET_ROUTER_H_
#define KELVO_NET_ROUTER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/handler.h"

namespace kelvo::net {

struct RouteOptions {
  // The route's request body limit; unset keeps the server's default. Use
  // Body::kUnlimited for uploads of any size.
  std::optional<int64_t> max_body_bytes{};
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Handle(std::string_view pattern, Handler handler,
              RouteOptions opts = {});

  // Answers `r` through the matching route, or with 301, 404 or 405.
  void Serve(ResponseWriter& w, ServerRequest& r) const;

  // Serve as a Handler. The router must outlive the handler.
  Handler AsHandler() const;

  // The patterns registered, as given to Handle and in that order.
  std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::net

#endif  // KELVO_NET_ROUTER_H_
