/*
 * Implements the request core behind the coordinator client. NewClient fills in the fields and
 * creates the one HTTP client that copies share. NewRequest builds the method, URL and bearer
 * header, and BoundedOptions sets the time-out, same-origin redirects and the body cap. doJSON
 * checks and serializes the body, streams the reply through a callback, and then either decodes
 * the wanted status or turns any other status into an error that carries the body's detail.
 */
#include "apiclient/client.h"

#include <cmath>
#include <optional>
#include <utility>

#include "apiclient/wire.h"
#include "base/format.h"
#include "base/json.h"
#include "httperr/detail.h"
#include "net/client.h"
#include "net/url_parts.h"

namespace kelvo::apiclient {

using base::Fail;

const base::Error ErrNotFound("not found");

namespace {

// Go's encoder refuses what JSON cannot hold; sending null instead would
// reach the coordinator as 0.
std::optional<base::Error> UnsupportedValue(const nlohmann::ordered_json& v) {
  // Only floating-point numbers can be NaN or infinite, so integers, strings and booleans pass
  // unchecked.
  if (v.is_number_float()) {
    double f = v.get<double>();
    if (std::isnan(f)) return base::Error("json: unsupported value: NaN");
    if (std::isinf(f))
      return base::Error(f > 0 ? "json: unsupported value: +Inf"
                               : "json: unsupported value: -Inf");
    return std::nullopt;
  }
  // Walks arrays and object values recursively and stops at the first unsupported value found.
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto bad = UnsupportedValue(item)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

Client NewClient(std::string base, std::string token, ClientOptions opts) {
  Client c;
  c.base_ = std::move(base);
  c.token_ = std::move(token);
  c.opts_ = opts;
  // Held by shared_ptr so every copy of the Client uses this same HTTP client.
  c.hc_ = std::make_shared<const net::Client>();
  return c;
}

net::Options Client::BoundedOptions() const {
  net::Options o;
  o.timeout = opts_.timeout;
  o.redirects = net::Redirects::kSameOrigin;
  // Only an answer that is not streamed is buffered, and only for its
  // detail.
  o.max_body_bytes = static_cast<int64_t>(httperr::kDetailLimit);
  o.truncate_body = true;
  return o;
}

base::Status Client::NewRequest(std::string_view method, std::string_view path,
                                net::Request* req) const {
  req->method = std::string(method);
  req->url = URL(path);
  // Parsing the joined URL here makes a malformed base fail before anything is sent.
  if (auto parsed = net::ParseRequestURL(method, req->url); !parsed) {
    return base::Unexpected(parsed.error());
  }
  if (!token_.empty())
    req->headers.push_back({"Authorization", "Bearer " + token_});
  return base::Ok();
}

base::Status Client::doJSON(const base::Context& ctx, std::string_view method,
                            std::string_view path,
                            const nlohmann::ordered_json* body,
                            const Decoder& out, int want) const {
  std::string payload;
  if (body != nullptr) {
    if (auto bad = UnsupportedValue(*body))
      return Fail("marshal body: %w", *bad);
    payload = base::DumpJson(*body);
  }
  net::Request req;
  if (auto ok = NewRequest(method, path, &req); !ok) {
    return Fail("new request %s %s: %w", method, path, ok.error());
  }
  // NewRequest has already pushed Authorization, so inserting at the front puts Content-Type
  // first.
  if (body != nullptr) {
    // Content-Type goes before Authorization, as the request is built.
    req.headers.insert(req.headers.begin(),
                       {"Content-Type", "application/json"});
    req.body = std::move(payload);
  }

  // A 2xx answer arrives through the callback. Only a body to decode is
  // read whole: any other is at most an error's, so no more than a
  // detail's worth is read.
  const bool read_all = static_cast<bool>(out);
  std::string got;
  auto resp = hc_->Stream(
      ctx, req, BoundedOptions(), [&](std::string_view chunk) -> base::Status {
        got.append(chunk);
        // With a 2,048-byte limit, chunks of 1,500 and 1,000 bytes give 2,500. That is cut back to
        // 2,048, and ErrStop ends the transfer early.
        if (!read_all && got.size() >= httperr::kDetailLimit) {
          got.resize(httperr::kDetailLimit);
          return base::Unexpected(net::ErrStop);
        }
        return base::Ok();
      });
  if (!resp) return Fail("do %s %s: %w", method, path, resp.error());

  int status = resp->status;
  // Only the exact wanted status succeeds; a different 2xx status still takes the error path
  // below.
  if (status == want) {
    if (!out) return base::Ok();
    auto value = base::ParseJson(got);
    if (!value)
      return Fail("decode %s %s response: %w", method, path, value.error());
    if (auto ok = out(*value); !ok) {
      return Fail("decode %s %s response: %w", method, path, ok.error());
    }
    return base::Ok();
  }
  // A 2xx body arrived through the callback into got, while any other status's body was buffered
  // in resp->body under the capped options.
  std::string detail = httperr::Detail(status >= 200 && status < 300
                                           ? std::string_view(got)
                                           : std::string_view(resp->body));
  if (status == 404) {
    // Formatting with %w keeps ErrNotFound in the chain, so base::Is can detect a 404.
    if (detail.empty()) return Fail("%s %s: %w", method, path, ErrNotFound);
    return Fail("%s %s: %w: %s", method, path, ErrNotFound, detail);
  }
  if (detail.empty())
    return Fail("%s %s: unexpected status %d", method, path, status);
  return Fail("%s %s: %d: %s", method, path, status, detail);
}

}  // namespace kelvo::apiclient
