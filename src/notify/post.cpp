#include "notify/post.h"

#include <string>

#include "base/format.h"
#include "base/text.h"
#include "net/client_errors.h"

namespace kelvo::notify {
namespace {

const net::Client& SharedClient() {
  static const net::Client* client = new net::Client();
  return *client;
}

// The reply trimmed, cut to 180 bytes and "…" beyond.
std::string Snippet(std::string_view body) {
  constexpr size_t kKeep = 180;
  std::string_view text = base::TrimSpace(body);
  if (text.size() <= kKeep) return std::string(text);
  return std::string(text.substr(0, kKeep)) + "\u2026";
}

}  // namespace

base::Status PostJSON(const base::Context& ctx, std::string_view url, const base::Json& payload,
                      const RequestHook& hook, base::Duration timeout) {
  const std::string shown = net::OriginOf(url);
  net::Request req("POST", std::string(url));
  req.shown_url = shown;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::DumpJson(payload);
  if (hook) hook(req);

  net::Options opts;
  opts.timeout = timeout;
  opts.redirects = net::Redirects::kSameOriginSameMethod;
  // The status is the receiver's verdict; a reply that breaks off after it
  // neither undoes a delivery nor hides a refusal (its excerpt is what
  // arrived).
  opts.keep_partial_body = true;
  // A delivered alert's reply is of no interest: stop at its first byte.
  auto resp = SharedClient().Stream(ctx, req, opts, [](std::string_view) -> base::Status {
    return base::Unexpected(net::ErrStop);
  });
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status >= 200 && resp->status < 300) return base::Ok();
  return base::Fail("POST %s: status %d: %s", shown, resp->status, Snippet(resp->body));
}

}  // namespace kelvo::notify
