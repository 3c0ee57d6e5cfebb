/*
 * Builds one forge request from the connector's method, URL, headers and body, and sends it
 * through a single process-wide client with the caller's context and time-out. The URL shown in
 * errors has its user information stripped. Redirects are limited to the same origin and method. A
 * partial body is kept, so a reply that breaks off still gives its status.
 */
#include "forge/call.h"

#include <utility>

#include "net/client_errors.h"

namespace kelvo::forge {
namespace {

const net::Client& SharedClient() {
  // Allocated on first use and never destroyed, so every call shares this one client for the life
  // of the process.
  static const net::Client* client = new net::Client();
  return *client;
}

}  // namespace

base::Result<Answer> Call(const base::Context& ctx, std::string_view method,
                          std::string url, net::Headers headers,
                          std::string body, base::Duration timeout) {
  net::Request req(std::string(method), std::move(url));
  req.shown_url = net::StripUserinfo(req.url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  net::Options opts;
  opts.timeout = timeout;
  opts.redirects = net::Redirects::kSameOriginSameMethod;
  opts.keep_partial_body = true;
  auto resp = SharedClient().Do(ctx, req, opts);
  if (!resp) return base::Unexpected(resp.error());
  // cut_short is set whenever the client reports a body error, and the bytes that did arrive stay
  // in body.
  return Answer{resp->status, std::move(resp->body), resp->body_error.has_value()};
}

}  // namespace kelvo::forge
