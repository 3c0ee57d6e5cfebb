/*
 * Issues the login session and builds its cookies: IssueLoginSession asks the request's store for
 * a session token lasting kLoginSessionSeconds, then sets a cookie carrying it, marked Secure only
 * when CameOverHTTPS sees a trusted proxy report https.
 */
#include "api/login_session.h"

#include <string>

#include "api/auth.h"
#include "api/rate_key.h"
#include "api/server.h"
#include "base/text.h"

namespace kelvo::api {

bool CameOverHTTPS(const net::ServerRequest& r) {
  // The forwarded-proto header is honoured only from a trusted proxy address, so a direct client
  // cannot mark its own connection as https.
  if (!IsTrustedProxy(AddressHost(r.remote_addr()))) return false;
  // The value is trimmed and compared without regard to case, so " HTTPS " counts.
  return base::EqualFoldASCII(base::TrimSpace(r.Header("X-Forwarded-Proto")),
                              "https");
}

net::Cookie SessionCookie(std::string_view token, int64_t expires,
                          bool secure) {
  return net::Cookie{.name = std::string(kSessionCookie),
                     .value = std::string(token),
                     .path = "/",
                     .expires = expires,
                     .http_only = true,
                     .secure = secure,
                     .same_site = net::SameSite::kLax};
}

net::Cookie ClearingSessionCookie(bool secure) {
  return net::Cookie{.name = std::string(kSessionCookie),
                     .path = "/",
                     .max_age = -1,
                     .http_only = true,
                     .secure = secure};
}

base::Result<store::Store::SessionToken> IssueLoginSession(
    const Server& s, net::ResponseWriter& w, net::ServerRequest& r,
    const record::Account& account) {
  auto session =
      s.Store(r).CreateSessionToken(r.context(), account, kLoginSessionSeconds);
  if (!session) {
    net::WriteError(w, 500, session.error().text());
    return session;
  }
  // The cookie is set only after the store has issued the token, so a failed issue sends a 500
  // with no cookie.
  net::SetCookie(
      w, SessionCookie(session->token, session->expires, CameOverHTTPS(r)));
  return session;
}

}  // namespace kelvo::api
