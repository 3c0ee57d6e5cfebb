// OpenID Connect sign-in with the authorization-code flow: the settings
// routes, the sign-in start and the callback, the three calls to the
// provider, and the provisioning shared with SAML and SCIM.
//
// The identity comes from the userinfo endpoint alone. No code, token or
// secret is ever logged: a failed call logs what went wrong (a status, a
// decode failure, the transport error with the endpoint's origin).
#include <string>
#include <utility>

#include "api/login_session.h"
#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/sso.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "net/client.h"
#include "net/cookie.h"
#include "net/url_parts.h"
#include "net/urlencoded.h"

namespace kelvo::api {
namespace {

// Each call to the provider (discovery, token exchange, userinfo) gets at most 15 seconds.
constexpr auto kOIDCCallTimeout = std::chrono::seconds(15);
// Provider answers are small JSON documents.
constexpr int64_t kOIDCMaxBody = 1 << 20;

const net::Client& OIDCClient() {
  // The client is built once on first use, since a function-local static is initialised safely
  // across threads. It is never destroyed, so every sign-in shares one client for the life of the
  // process.
  static const net::Client* client = new net::Client();
  return *client;
}

// Options for the token and userinfo calls: the shared timeout, a 1 MiB reply cap and whichever
// redirect rule the caller picks.
net::Options CallOptions(net::Redirects redirects) {
  net::Options opts;
  opts.timeout = kOIDCCallTimeout;
  opts.redirects = redirects;
  opts.max_body_bytes = kOIDCMaxBody;
  return opts;
}

// The URL as failures may show it: without query and user information.
std::string ShownURL(std::string_view url) {
  std::string shown(url.substr(0, url.find_first_of("?#")));
  if (size_t scheme = shown.find("://"); scheme != std::string::npos) {
    size_t host = scheme + 3;
    size_t slash = shown.find('/', host);
    size_t at =
        shown.rfind('@', slash == std::string::npos ? shown.size() : slash);
    if (at != std::string::npos && at >= host) shown.erase(host, at + 1 - host);
  }
  return shown;
}

// A JSON string member, or "" for anything else.
std::string StringMember(const base::Json& j, std::string_view key) {
  auto it = j.find(key);
  // A missing member and a member of any other JSON type both read as an empty string, so callers
  // only need to check for emptiness.
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

base::Result<std::string> RandToken() {
  // 16 random bytes hex-encode to 32 characters; a failure of the random source is passed on
  // unchanged.
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Unexpected(bytes.error());
  return base::HexEncode(*bytes);
}

base::Result<record::Account> ProvisionSSOAccount(const base::Context& ctx,
                                                  store::Store& st,
                                                  std::string_view username,
                                                  std::string_view display_name,
                                                  std::string_view role,
                                                  std::string_view project) {
  // Checked first, so an empty identity never reaches the store.
  if (username.empty()) return base::Fail("no identity in sso response");
  auto existing = st.AccountByUsername(ctx, username);
  // A store error is passed on. A found account is returned or refused, and only a missing one
  // falls through to creation.
  if (!existing) return base::Unexpected(existing.error());
  if (existing->has_value()) {
    if ((*existing)->disabled) return base::Fail("account is disabled");
    return **existing;
  }
  // Two tokens make a 64-character password that is returned to no caller, so no one knows the new
  // account's password.
  auto a = RandToken();
  if (!a) return base::Unexpected(a.error());
  auto b = RandToken();
  if (!b) return base::Unexpected(b.error());
  // The store checks the role and project only here. A bad default role therefore fails at a new
  // user's first sign-in, while existing accounts keep signing in.
  return st.CreateAccount(ctx, username, *a + *b, display_name, role, project);
}

base::Result<OIDCEndpoints> OIDCDiscover(const base::Context& ctx,
                                         std::string_view issuer) {
  std::string_view base = issuer;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::Request req("GET",
                   std::string(base) + "/.well-known/openid-configuration");
  net::Options opts;
  opts.timeout = kOIDCCallTimeout;
  auto resp = OIDCClient().Do(ctx, req, opts);
  if (!resp) return base::Unexpected(resp.error());
  // Any status other than 200, including other 2xx codes, is a failure.
  if (resp->status != 200)
    return base::Fail("oidc discovery: status %d", resp->status);
  auto doc = base::ParseJson(resp->body);
  if (!doc) return base::Fail("oidc discovery decode: %w", doc.error());
  // Valid JSON that is not an object, such as an array, still fails as a decode error with a fixed
  // text.
  if (!doc->is_object()) {
    return base::Fail("oidc discovery decode: %s",
                      "json: cannot unmarshal non-object into Go value of type "
                      "oidcEndpoints");
  }
  OIDCEndpoints ep{
      .authorization_endpoint = StringMember(*doc, "authorization_endpoint"),
      .token_endpoint = StringMember(*doc, "token_endpoint"),
      .userinfo_endpoint = StringMember(*doc, "userinfo_endpoint")};
  // Only these two endpoints are required. A missing userinfo endpoint still lets sign-in start
  // and is refused later, in the callback.
  if (ep.token_endpoint.empty() || ep.authorization_endpoint.empty()) {
    return base::Fail("oidc discovery incomplete");
  }
  return ep;
}

base::Result<std::string> OIDCExchange(const base::Context& ctx,
                                       std::string_view token_endpoint,
                                       std::string_view client_id,
                                       std::string_view client_secret,
                                       std::string_view code,
                                       std::string_view redirect_url) {
  net::Request req("POST", std::string(token_endpoint));
  // Failures name the endpoint as ShownURL prints it, without query or user information.
  req.shown_url = ShownURL(token_endpoint);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  // EncodeSortedQuery orders the keys, so the body is always client_id, client_secret, code,
  // grant_type, redirect_uri.
  req.body =
      net::EncodeSortedQuery({{"client_id", std::string(client_id)},
                              {"client_secret", std::string(client_secret)},
                              {"code", std::string(code)},
                              {"grant_type", "authorization_code"},
                              {"redirect_uri", std::string(redirect_url)}});
  // The form carries the secret: a redirect may neither leave the origin
  // nor turn the POST into a GET.
  auto resp = OIDCClient().Do(
      ctx, req, CallOptions(net::Redirects::kSameOriginSameMethod));
  // Transport errors keep their own text under a "token exchange" prefix.
  if (!resp) return base::Fail("token exchange: %w", resp.error());
  if (resp->status != 200)
    return base::Fail("token exchange: status %d", resp->status);
  auto doc = base::ParseJson(resp->body);
  // An unparsable reply and a non-object reply share one message, which quotes nothing from the
  // body.
  if (!doc || !doc->is_object())
    return base::Fail("token exchange: reply is not a JSON object");
  std::string token = StringMember(*doc, "access_token");
  // A missing, non-string or empty access_token all fail the same way.
  if (token.empty())
    return base::Fail("token exchange: no access_token in reply");
  return token;
}

base::Result<OIDCClaims> OIDCUserInfo(const base::Context& ctx,
                                      std::string_view userinfo_endpoint,
                                      std::string_view access_token) {
  net::Request req("GET", std::string(userinfo_endpoint));
  req.shown_url = ShownURL(userinfo_endpoint);
  // The access token travels only in the Authorization header.
  req.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                 {"Accept", "application/json"}};
  // Redirects are limited to the endpoint's origin, without the method rule the token call adds.
  auto resp =
      OIDCClient().Do(ctx, req, CallOptions(net::Redirects::kSameOrigin));
  if (!resp) return base::Fail("userinfo: %w", resp.error());
  if (resp->status != 200)
    return base::Fail("userinfo: status %d", resp->status);
  auto doc = base::ParseJson(resp->body);
  if (!doc || !doc->is_object())
    return base::Fail("userinfo: reply is not a JSON object");
  OIDCClaims claims{
      .sub = StringMember(*doc, "sub"),
      .email = StringMember(*doc, "email"),
      .name = StringMember(*doc, "name"),
      .preferred_username = StringMember(*doc, "preferred_username")};
  // A boolean is taken as is. A string counts as false only when it equals "false" ignoring ASCII
  // case, so "FALSE" is false and "no" is true. Any other type leaves the claim unset.
  if (auto it = doc->find("email_verified"); it != doc->end()) {
    if (it->is_boolean()) {
      claims.email_verified = it->get<bool>();
    } else if (it->is_string()) {
      claims.email_verified =
          !base::EqualFoldASCII(it->get<std::string>(), "false");
    }
  }
  return claims;
}

std::string IdentityFromClaims(const OIDCClaims& claims) {
  const bool unverified =
      claims.email_verified.has_value() && !*claims.email_verified;
  if (!claims.email.empty() && !unverified) return claims.email;
  if (!claims.preferred_username.empty()) return claims.preferred_username;
  // This may be empty when the provider sent no sub either.
  return claims.sub;
}

base::Result<record::Account> AccountForClaims(const base::Context& ctx,
                                               store::Store& st,
                                               const record::SSOConfig& cfg,
                                               const OIDCClaims& claims) {
  std::string identity = IdentityFromClaims(claims);
  // When all three claims are empty it fails here, with a text distinct from
  // ProvisionSSOAccount's.
  if (identity.empty()) return base::Fail("no identity in sso claims");
  // The provider's name claim becomes the display name of a newly created account.
  return ProvisionSSOAccount(ctx, st, identity, claims.name, cfg.default_role,
                             cfg.default_project);
}

namespace {

void GetSSO(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto cfg = s.Store(r).GetSSOConfig(r.context());
  if (!cfg) {
    net::WriteError(w, 500, cfg.error().text());
    return;
  }
  // With no stored configuration the defaults are reported, and "configured" tells the two cases
  // apart.
  record::SSOConfig c = cfg->value_or(record::SSOConfig{});
  base::OrderedJson reply;
  reply["configured"] = cfg->has_value();
  reply["enabled"] = c.enabled;
  reply["issuer"] = c.issuer;
  reply["clientId"] = c.client_id;
  reply["redirectUrl"] = c.redirect_url;
  reply["defaultRole"] = c.default_role;
  reply["defaultProject"] = c.default_project;
  // The secret itself is never echoed; the reply only says whether one is stored.
  reply["hasSecret"] = !c.client_secret.empty();
  WriteJSON(w, 200, reply);
}

void SetSSO(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::SSOConfig cfg;
  // When ReadJSON returns false this handler writes nothing more.
  if (!ReadJSON(w, r, &cfg)) return;
  // Any store refusal is answered 400 with the store's text.
  if (auto st = s.Store(r).SetSSOConfig(r.context(), cfg); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  // The reply echoes only the issuer and the enabled flag, never the secret or the client id.
  reply["issuer"] = cfg.issuer;
  reply["enabled"] = cfg.enabled;
  WriteJSON(w, 200, reply);
}

// The enabled configuration, or nullopt after answering 404.
std::optional<record::SSOConfig> EnabledSSO(const Server& s,
                                            net::ResponseWriter& w,
                                            net::ServerRequest& r) {
  auto cfg = s.Store(r).GetSSOConfig(r.context());
  // A store error, a missing configuration and a disabled one all get the same 404.
  if (!cfg || !cfg->has_value() || !(*cfg)->enabled) {
    net::WriteError(w, 404, "single sign-on is not enabled");
    return std::nullopt;
  }
  return **cfg;
}

void SSOLogin(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto cfg = EnabledSSO(s, w, r);
  if (!cfg) return;
  // Discovery runs on every sign-in start. Unlike in the callback, its error text goes into the
  // 502 body.
  auto ep = OIDCDiscover(r.context(), cfg->issuer);
  if (!ep) {
    net::WriteError(w, 502, "sso discovery failed: " + ep.error().text());
    return;
  }
  auto state = RandToken();
  if (!state) {
    net::WriteError(w, 500, state.error().text());
    return;
  }
  // The state lives in an HttpOnly cookie for 10 minutes by the store's clock. SameSite Lax lets
  // browsers send it on the top-level redirect back from the provider.
  net::SetCookie(
      w, net::Cookie{.name = std::string(kSSOStateCookie),
                     .value = *state,
                     .path = "/",
                     .expires = s.Store(r).unixNow() + kSSOCookieSeconds,
                     .http_only = true,
                     .same_site = net::SameSite::kLax});
  // Keys are sorted, so the Location is fully predictable.
  std::string query =
      net::EncodeSortedQuery({{"client_id", cfg->client_id},
                              {"redirect_uri", cfg->redirect_url},
                              {"response_type", "code"},
                              {"scope", "openid email profile"},
                              {"state", *state}});
  // An endpoint that already carries a query keeps it.
  const char sep =
      ep->authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  net::Redirect(w, r, ep->authorization_endpoint + sep + query, 302);
}

void SSOCallback(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  auto cfg = EnabledSSO(s, w, r);
  if (!cfg) return;
  std::optional<std::string> cookie = r.Cookie(kSSOStateCookie);
  // An empty cookie is refused outright, so an empty state parameter cannot match it. The
  // comparison takes constant time.
  if (!cookie || cookie->empty() ||
      !base::ConstantTimeEqual(r.QueryValue("state"), *cookie)) {
    net::WriteError(w, 400, "invalid sso state");
    return;
  }
  // A provider error reply carries no code and ends here with 400; its error parameter is not
  // read.
  std::string code(r.QueryValue("code"));
  if (code.empty()) {
    net::WriteError(w, 400, "missing code");
    return;
  }
  const base::Context& ctx = r.context();
  // Discovery is repeated here. The reason is logged and the reply stays generic.
  auto ep = OIDCDiscover(ctx, cfg->issuer);
  if (!ep) {
    base::Logf("sso: discovery: %v", ep.error());
    net::WriteError(w, 502, "sso discovery failed");
    return;
  }
  auto token = OIDCExchange(ctx, ep->token_endpoint, cfg->client_id,
                            cfg->client_secret, code, cfg->redirect_url);
  if (!token) {
    base::Logf("sso: %v", token.error());
    net::WriteError(w, 502, "sso token exchange failed");
    return;
  }
  // This is checked only after the code was exchanged, so a provider without a userinfo endpoint
  // fails every callback.
  if (ep->userinfo_endpoint.empty()) {
    base::Log("sso: userinfo: the provider names no userinfo endpoint");
    net::WriteError(w, 502, "sso userinfo failed");
    return;
  }
  auto claims = OIDCUserInfo(ctx, ep->userinfo_endpoint, *token);
  if (!claims) {
    base::Logf("sso: %v", claims.error());
    net::WriteError(w, 502, "sso userinfo failed");
    return;
  }
  store::Store& st = s.Store(r);
  // Provisioning refusals, such as a disabled account or an invalid role, get a 403 with their
  // text.
  auto account = AccountForClaims(ctx, st, *cfg, *claims);
  if (!account) {
    net::WriteError(
        w, 403, "sso account provisioning failed: " + account.error().text());
    return;
  }
  // When IssueLoginSession returns false this handler writes nothing more.
  if (!IssueLoginSession(s, w, r, *account)) return;
  // The state cookie is cleared only after the session is issued, so each state serves one
  // completed sign-in. Clients see it as Max-Age=0.
  net::SetCookie(w, net::Cookie{.name = std::string(kSSOStateCookie),
                                .path = "/",
                                .max_age = -1,
                                .http_only = true});
  net::Redirect(w, r, "/app", 302);
}

}  // namespace

// Only the method and path are bound here. The tests show /sso/config refusing a user token, a
// check these handlers do not make.
void RegisterSSORoutes(RouteTable& t) {
  t.Handle("GET /sso/config", GetSSO);
  t.Handle("POST /sso/config", SetSSO);
  t.Handle("GET /sso/login", SSOLogin);
  t.Handle("GET /sso/callback", SSOCallback);
}

}  // namespace kelvo::api
