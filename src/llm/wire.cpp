/*
 * Shared exchange helpers for the model clients: HTTP options, one JSON POST with its failure
 * texts, status errors, and strict decoding of the reply. EmbedJson also checks a raw JSON text
 * and embeds it in a request with its key order kept.
 */
#include "llm/wire.h"

#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"
#include "net/client_errors.h"
#include "net/url_parts.h"

namespace kelvo::llm::wire {

net::Options HttpOptions(const ClientOptions& opts,
                         base::Duration default_timeout) {
  net::Options o;
  // A zero or negative timeout means unset; for example, zero with the OpenAI default gives 300
  // seconds.
  o.timeout =
      opts.timeout > base::Duration::zero() ? opts.timeout : default_timeout;
  o.redirects = net::Redirects::kSameOrigin;
  o.max_body_bytes = opts.max_body_bytes;
  // A body over the cap is cut and marked, and DecodeReply then rejects it through resp.truncated.
  o.truncate_body = true;
  return o;
}

base::Result<net::Response> PostJson(
    const net::Client& client, const base::Context& ctx, const std::string& url,
    const net::Headers& headers, const std::string& body,
    const net::Options& opts, std::string_view prefix) {
  // The URL is only validated here; the parsed parts are discarded and the request is built from
  // the string.
  if (auto parts = net::ParseRequestURL("POST", url); !parts) {
    return base::Fail("%s: new request: %w", prefix, parts.error());
  }
  net::Request req("POST", url);
  // Content-Type goes first, and the caller's headers, such as Authorization, are appended after
  // it.
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.body = body;
  auto resp = client.Do(ctx, req, opts);
  if (!resp) return base::Fail("%s: http: %w", prefix, resp.error());
  return resp;
}

base::Error StatusError(std::string_view prefix, const net::Response& resp,
                        bool unavailable_from_500) {
  std::string snippet = Snippet(resp.body);
  if (unavailable_from_500 && resp.status >= 500) {
    return base::Errorf("%s: status %d: %s: %w", prefix, resp.status, snippet,
                        ErrServerUnavailable);
  }
  return base::Errorf("%s: status %d: %s", prefix, resp.status, snippet);
}

base::Result<base::Json> DecodeReply(const net::Response& resp) {
  // A cut-off body is reported as too large before any parse is tried.
  if (resp.truncated) return base::Unexpected(net::ErrBodyTooLarge);
  size_t consumed = 0;
  auto value = base::ParseJson(resp.body, &consumed);
  if (!value) return base::Unexpected(value.error());
  // Only space, tab, newline and carriage return may follow the value. For example, a second
  // object after the first fails, naming its quoted "{".
  std::string_view rest = std::string_view(resp.body).substr(consumed);
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' ||
                             rest[i] == '\n' || rest[i] == '\r')) {
    ++i;
  }
  if (i < rest.size()) {
    return base::Fail("invalid character %s after top-level value",
                      base::QuoteRune(static_cast<unsigned char>(rest[i])));
  }
  return value;
}

base::Result<base::OrderedJson> EmbedJson(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  // Blank text becomes null, so a tool without a schema still encodes.
  if (text.empty()) return base::OrderedJson(nullptr);
  // The compacted text is used only as a check and then discarded. Parsing the original text as
  // OrderedJson is what keeps the written key order.
  if (auto compact = base::CompactJson(text); !compact)
    return base::Unexpected(compact.error());
  return base::ParseOrderedJson(text);
}

}  // namespace kelvo::llm::wire
