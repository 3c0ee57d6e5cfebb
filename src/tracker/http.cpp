#include "tracker/http.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "net/client_errors.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"

namespace kelvo::tracker {

const net::Client& SharedClient() {
  static const net::Client* client = new net::Client();
  return *client;
}

net::Options RequestOptions(base::Duration timeout) {
  net::Options opts;
  opts.timeout = timeout;
  opts.redirects = net::Redirects::kSameOriginSameMethod;
  // The status is the service's verdict: a comment it accepted must not be
  // reported as failed (and posted again next pass) because its reply
  // broke off.
  opts.keep_partial_body = true;
  return opts;
}

std::string ShownURL(std::string_view url) {
  std::string shown = net::StripUserinfo(url);
  if (size_t cut = shown.find_first_of("?#"); cut != std::string::npos) shown.resize(cut);
  return shown;
}

namespace {

struct GraphQLError {
  std::string message;
};

base::Status FromJson(const base::Json& j, GraphQLError* e) {
  return base::JsonReader(j, "graphQLError").Get("message", &e->message).status();
}

struct GraphQLEnvelope {
  base::Json data;  // null when absent or null
  std::vector<GraphQLError> errors;
};

base::Status FromJson(const base::Json& j, GraphQLEnvelope* env) {
  return base::JsonReader(j, "graphQLEnvelope")
      .Get("data", &env->data)
      .Get("errors", &env->errors)
      .status();
}

}  // namespace

base::Status HttpJSON(const base::Context& ctx, std::string_view method, std::string_view url,
                      std::optional<std::string> body, const JsonOut& out, const RequestHook& hook,
                      base::Duration timeout) {
  const std::string shown = ShownURL(url);
  net::Request req{std::string(method), std::string(url)};
  req.shown_url = shown;
  net::SetHeader(req.headers, "Accept", "application/json");
  if (body) {
    net::SetHeader(req.headers, "Content-Type", "application/json");
    req.body = std::move(*body);
  }
  if (hook) hook(req);

  auto resp = SharedClient().Do(ctx, req, RequestOptions(timeout));
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status < 200 || resp->status >= 300) {
    return base::Fail("%s %s: status %d: %s", method, shown, resp->status, Snippet(resp->body));
  }
  if (!out) return base::Ok();
  // A caller that reads the answer gets the read failure, not an empty
  // answer, when nothing of the body arrived.
  if (resp->body.empty()) {
    return resp->body_error ? base::Unexpected(*resp->body_error) : base::Ok();
  }
  auto decoded = base::ParseJson(resp->body);
  if (!decoded) return base::Unexpected(decoded.error());
  return out.Decode(*decoded);
}

base::Status GraphQL(const base::Context& ctx, std::string_view url, std::string_view query,
                     const JsonOut& out, const RequestHook& hook, base::Duration timeout) {
  GraphQLEnvelope env;
  auto ok = HttpJSON(ctx, "POST", url, JsonBody(base::Json{{"query", std::string(query)}}), &env,
                     hook, timeout);
  if (!ok) return ok;
  if (!env.errors.empty()) return base::Fail("graphql: %s", env.errors.front().message);
  if (!out || env.data.is_null()) return base::Ok();
  return out.Decode(env.data);
}

}  // namespace kelvo::tracker
