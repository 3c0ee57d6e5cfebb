// Login sessions: the procedure every sign-in shares (password login,
// self-signup and the single-sign-on callbacks) and the session cookie.
//
//   auto session = IssueLoginSession(s, w, r, account);
//   if (!session) return;  // answered 500 with the store's text
//   ... reply with session->token and session->expires ...
//
// Thread-safe: free functions on the caller's request and writer.
#ifndef KELVO_API_LOGIN_SESSION_H_
#define KELVO_API_LOGIN_SESSION_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/cookie.h"
#include "net/response.h"
#include "net/server_request.h"
#include "record/account.h"
#include "store/store.h"

namespace kelvo::api {

class Server;

// How long a login session lives: 8 hours.
inline constexpr int64_t kLoginSessionSeconds = 28800;

// True when the browser reached us over https through a proxy we trust:
// the connection comes from a trusted proxy address (IsTrustedProxy) and
// "X-Forwarded-Proto" says "https". A header from anyone else is ignored.
bool CameOverHTTPS(const net::ServerRequest& r);

// The "kelvo_session" cookie carrying `token` until `expires` (Unix
// seconds): Path "/", HttpOnly, SameSite Lax, and Secure when `secure`.
net::Cookie SessionCookie(std::string_view token, int64_t expires, bool secure);
// The cookie that makes the browser drop "kelvo_session" at once: empty
// value, Path "/", HttpOnly, a negative maximum age, Secure when `secure`.
net::Cookie ClearingSessionCookie(bool secure);

// Mints a login session for `account` on the request's store (28,800 s)
// and sets its cookie on `w` (Secure when CameOverHTTPS). When the store
// refuses, answers 500 with its text ("create session token: ...") and
// returns the error; the caller then writes nothing more.
base::Result<store::Store::SessionToken> IssueLoginSession(
    const Server& s, net::ResponseWriter& w, net::ServerRequest& r,
    const record::Account& account);

}  // namespace kelvo::api

#endif  // KELVO_API_LOGIN_SESSION_H_
