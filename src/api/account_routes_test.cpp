/*
 * Drives the account routes end to end through the HTTP fixture, one server per test, built after
 * Configure has run. Accounts are made through the admin route with the fixture's admin_ token,
 * and callers then use either Call, which sends a bearer token, or Raw, which keeps the reply
 * headers and lets a test send a cookie instead. Subclasses replace Configure to turn signup off,
 * drop the auth stage or add rate limiting. Expiry is tested by advancing the fixture's clock_,
 * never by waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "api/login_session.h"
#include "base/format.h"
#include "net/testkit.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

// Expiry checks use absolute times: a reply's expires must equal kStart plus kLoginSessionSeconds,
// and the hand-written cookie date below must name the same instant. Moving either the clock start
// or the session length means rewriting that string.
constexpr int64_t kStart = 1700000000;  // the fixture clock's start
// FormatHTTPDate(kStart + 28800)
constexpr const char* kExpiryDate = "Wed, 15 Nov 2023 06:13:20 GMT";

// allow_signup_ is read only by this Configure, so a subclass that changes it must do so in its
// constructor, as SignupOffTest does.
class AccountRoutesTest : public HTTPTest {
 protected:
  void Configure(Server& s) override { s.SetAllowSignup(allow_signup_); }

  // One request with headers of the test's choosing, reply headers kept.
  net::testkit::ClientResponse Raw(std::string_view method,
                                   std::string_view target,
                                   std::string_view body = "",
                                   net::HeaderMap headers = {}) {
    // Only a request with a body is marked as JSON; a bodiless request such as logout goes without
    // a Content-Type.
    if (!body.empty()) headers.Set("Content-Type", "application/json");
    auto r = net::testkit::Do(http_->Address(), method, target, body, headers);
    // A transport failure fails the test but still returns an empty response (status 0), so the
    // checks that follow fail instead of reading a missing value.
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().text();
      return {};
    }
    return *r;
  }

  // Sends the token only as the session cookie, with no Authorization header, so the cookie path
  // is tested on its own.
  static net::HeaderMap WithCookie(std::string_view token) {
    net::HeaderMap h;
    h.Set("Cookie", "kelvo_session=" + std::string(token));
    return h;
  }

  // Creates an account through the admin route and gives its id.
  std::string CreateAccount(std::string_view username,
                            std::string_view password,
                            std::string_view role = "user") {
    // %q quotes each value for JSON. An id of "" comes back when creation fails, so the failure
    // shows here and again wherever the id is used.
    HTTPReply reply =
        Call("POST", "/accounts", admin_,
             base::Sprintf(R"({"username":%q,"password":%q,"role":%q})",
                           username, password, role));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("id", "");
  }

  // Logs in and gives the session token.
  std::string Login(std::string_view username, std::string_view password) {
    // The empty token makes the login anonymous, like a browser's first request.
    HTTPReply reply = Call(
        "POST", "/login", "",
        base::Sprintf(R"({"username":%q,"password":%q})", username, password));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("token", "");
  }

  bool allow_signup_ = true;
};

// A failed request must leave no account behind; the list is checked once before the cases and
// once after them.
TEST_F(AccountRoutesTest, FailuresAnswerTheirStatusAndText) {
  EXPECT_EQ(Call("GET", "/accounts", admin_).body, "[]\n");  // empty table
  const std::string alice = CreateAccount("alice", "password1");
  const std::string bob = CreateAccount("bob", "password2");
  // bob is disabled first, so the "disabled account" case can show that it answers exactly like a
  // wrong password.
  ASSERT_EQ(Call("POST", "/accounts/" + bob + "/disable", admin_,
                 R"({"disabled":true})")
                .status,
            204);
  // An API token with role user, used to reach the admin route and draw a 403 rather than a 401.
  const std::string user = MakeToken("user");
  struct Case {
    std::string name, method, target, token, body;
    int status;
    std::string text;  // "" checks the status only
  };
  // The "Alice" signup shows that names are compared in lower case. A made-up bearer on login
  // still reaches the password check. A username in the path is not an id: disable and role answer
  // 400 with the store's text, but delete maps not-found to 404.
  const std::vector<Case> cases = {
      {"login body", "POST", "/login", "", "{", 400, ""},
      {"unknown user", "POST", "/login", "",
       R"({"username":"carol","password":"password1"})", 401,
       "invalid username or password"},
      {"wrong password", "POST", "/login", "",
       R"({"username":"alice","password":"password9"})", 401,
       "invalid username or password"},
      {"disabled account", "POST", "/login", "",
       R"({"username":"bob","password":"password2"})", 401,
       "invalid username or password"},
      {"made-up bearer on login", "POST", "/login", "klv_madeup",
       R"({"username":"alice","password":"password9"})", 401,
       "invalid username or password"},
      {"no session", "GET", "/session", "", "", 401, "not authenticated"},
      {"signup body", "POST", "/signup", "", "[", 400, ""},
      {"signup no username", "POST", "/signup", "",
       R"({"username":"  ","password":"password1"})", 400,
       "username is required"},
      {"signup 7 bytes", "POST", "/signup", "",
       R"({"username":"dan","password":"1234567"})", 400,
       "password must be at least 8 characters"},
      {"signup taken", "POST", "/signup", "",
       R"({"username":"Alice","password":"password1"})", 400,
       R"(username "alice" is taken)"},
      {"create 7 bytes", "POST", "/accounts", admin_,
       R"({"username":"erin","password":"1234567","role":"owner"})", 400,
       "password must be at least 8 characters"},
      {"create bad role", "POST", "/accounts", admin_,
       R"({"username":"erin","password":"password1","role":"owner"})", 400,
       R"(invalid role "owner" (want user|runner|admin))"},
      {"create as user", "POST", "/accounts", user,
       R"({"username":"erin","password":"x"})", 403,
       "forbidden: requires role admin"},
      {"list anonymous", "GET", "/accounts", "", "", 401,
       "unauthorized: bearer token required"},
      {"disable body", "POST", "/accounts/" + alice + "/disable", admin_, "",
       400, "EOF"},
      {"disable by username", "POST", "/accounts/alice/disable", admin_,
       R"({"disabled":true})", 400,
       R"(set account disabled "alice": sql: no rows in result set)"},
      {"role by username", "POST", "/accounts/alice/role", admin_,
       R"({"role":"admin"})", 400,
       R"(set account role "alice": sql: no rows in result set)"},
      {"bad role", "POST", "/accounts/" + alice + "/role", admin_,
       R"({"role":"owner"})", 400,
       R"(invalid role "owner" (want user|runner|admin))"},
      {"delete by username", "DELETE", "/accounts/alice", admin_, "", 404,
       "account not found"},
  };
  // Every error body checked is its text plus a newline, sent as UTF-8 plain text.
  for (const Case& c : cases) {
    HTTPReply reply = Call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text + "\n") << c.name;
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.name;
    }
  }
  // Nothing refused above was created.
  EXPECT_EQ(Call("GET", "/accounts", admin_).json().size(), 2u);
}

TEST_F(AccountRoutesTest, LoginNormalisesTheUsernameAndSetsTheSessionCookie) {
  CreateAccount("alice", "password1");
  // The padded, upper-case name must reach the stored lower-case "alice".
  auto r = Raw("POST", "/login",
               R"({"username":"  ALICE ","password":"password1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = base::ParseJson(r.body);
  ASSERT_TRUE(reply);
  const std::string token = reply->value("token", "");
  // A session token is "klv_" followed by 64 more characters.
  EXPECT_TRUE(token.starts_with("klv_") && token.size() == 68) << token;
  EXPECT_EQ((*reply)["expires"], kStart + kLoginSessionSeconds);
  EXPECT_EQ((*reply)["username"], "alice");
  EXPECT_EQ((*reply)["displayName"], "");
  EXPECT_EQ((*reply)["role"], "user");
  // Exactly one Set-Cookie is sent, and it has no Secure because the request came over plain HTTP
  // with no forwarded protocol.
  EXPECT_EQ(r.headers.Values("Set-Cookie"),
            std::vector<std::string_view>{base::Sprintf(
                "kelvo_session=%s; Path=/; Expires=%s; HttpOnly; SameSite=Lax",
                token, kExpiryDate)});

  // The cookie and the bearer token are one credential.
  auto session = Raw("GET", "/session", "", WithCookie(token));
  EXPECT_EQ(session.status, 200);
  // Keys come out in the order the handler inserts them, which is why the body can be compared as
  // a whole string.
  EXPECT_EQ(
      session.body,
      base::Sprintf(
          R"({"username":"alice","role":"user","expires":%d,"project":""})",
          kStart + kLoginSessionSeconds) +
          "\n");
  // The same token also works as a bearer token on an unrelated route.
  EXPECT_EQ(Call("GET", "/tasks", token).status, 200);
}

// Secure goes on only when a proxy we trust says the browser used https:
// over plain HTTP the browser would drop a Secure cookie.
TEST_F(AccountRoutesTest, SecureCookiesOnlyBehindATrustedHTTPSProxy) {
  CreateAccount("alice", "password1");
  const std::string body = R"({"username":"alice","password":"password1"})";
  struct Case {
    std::string name;
    bool from_outside;  // else from 127.0.0.1, a trusted proxy address
    std::string proto;  // X-Forwarded-Proto; "" for none
    bool want_secure;
  };
  // " HTTPS " shows that the forwarded protocol is trimmed and compared without case; the last
  // case shows that the header counts for nothing from a public address.
  const Case cases[] = {
      {"plain", false, "", false},
      {"trusted proxy https", false, "https", true},
      {"trusted proxy HTTPS", false, " HTTPS ", true},
      {"trusted proxy http", false, "http", false},
      {"outside with header", true, "https", false},
  };
  // Calling the handler directly lets the request carry testkit's public source address, which a
  // real loopback connection cannot.
  net::Handler handler = server_->Handler();
  for (const Case& c : cases) {
    for (const std::string& route :
         {std::string("/login"), std::string("/logout")}) {
      net::HeaderMap headers;
      headers.Set("Content-Type", "application/json");
      if (!c.proto.empty()) headers.Set("X-Forwarded-Proto", c.proto);
      std::string cookie;
      int status = 0;
      // Logout is sent with an empty body, since it reads none.
      const std::string sent = route == "/login" ? body : "";
      if (c.from_outside) {
        // testkit requests come from 192.0.2.1, a public address.
        auto req = net::testkit::NewRequest("POST", route, sent, headers);
        net::testkit::Recorder rec;
        handler(rec, *req);
        status = rec.status();
        cookie = std::string(rec.headers().Get("Set-Cookie"));
      } else {
        auto r = Raw("POST", route, sent, headers);
        status = r.status;
        cookie = std::string(r.headers.Get("Set-Cookie"));
      }
      EXPECT_EQ(status, route == "/login" ? 200 : 204) << c.name << route;
      const std::string secure = c.want_secure ? "; Secure" : "";
      // The clearing cookie uses Max-Age=0 and carries no SameSite, but it takes Secure under the
      // same rule as the login cookie.
      if (route == "/logout") {
        EXPECT_EQ(cookie,
                  "kelvo_session=; Path=/; Max-Age=0; HttpOnly" + secure)
            << c.name;
      } else {
        EXPECT_TRUE(cookie.ends_with(
            base::Sprintf("; Path=/; Expires=%s; HttpOnly%s; SameSite=Lax",
                          kExpiryDate, secure)))
            << c.name << ": " << cookie;
      }
    }
  }
}

// Logout works from a bearer API token, from a session cookie and with no credential at all.
TEST_F(AccountRoutesTest, LogoutRevokesWhateverTokenWasPresented) {
  // Without any token: 204 and the clearing cookie all the same.
  auto anonymous = Raw("POST", "/logout");
  EXPECT_EQ(anonymous.status, 204);
  EXPECT_EQ(anonymous.headers.Get("Set-Cookie"),
            "kelvo_session=; Path=/; Max-Age=0; HttpOnly");

  const std::string api = MakeToken("user");
  EXPECT_EQ(Call("POST", "/logout", api).status, 204);
  // The revoked API token now draws the auth stage's "token revoked" text rather than a generic
  // refusal.
  EXPECT_EQ(Call("GET", "/tasks", api).body, "unauthorized: token revoked\n");

  CreateAccount("alice", "password1");
  const std::string session = Login("alice", "password1");
  EXPECT_EQ(Raw("POST", "/logout", "", WithCookie(session)).status, 204);
  EXPECT_EQ(Raw("GET", "/session", "", WithCookie(session)).status, 401);
  EXPECT_EQ(Call("GET", "/tasks", session).body,
            "unauthorized: token revoked\n");
}

TEST_F(AccountRoutesTest, SessionAnswersForSessionsAndAPITokens) {
  auto made = Call("POST", "/tokens", admin_,
                   R"({"name":"ci","role":"runner","project":"p1"})");
  ASSERT_EQ(made.status, 200);
  // An API token reports its own name, role and project as the session, with expires 0.
  EXPECT_EQ(Call("GET", "/session", made.json().value("secret", "")).body,
            R"({"username":"ci","role":"runner","expires":0,"project":"p1"})"
            "\n");

  CreateAccount("alice", "password1");
  const std::string session = Login("alice", "password1");
  // Login was at kStart, so the session ends at kStart + kLoginSessionSeconds: one second earlier
  // it is accepted, and at that exact instant it is refused.
  clock_.Advance(std::chrono::seconds(kLoginSessionSeconds - 1));
  EXPECT_EQ(Raw("GET", "/session", "", WithCookie(session)).status, 200);
  clock_.Advance(std::chrono::seconds(1));
  auto expired = Raw("GET", "/session", "", WithCookie(session));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "not authenticated\n");
}

// The body's role and project are ignored, and the reply has four keys and no displayName,
// although the given display name is stored.
TEST_F(AccountRoutesTest, SignupMakesAPlainUserAndSignsIn) {
  auto r = Raw(
      "POST", "/signup",
      R"({"username":"Dana","password":"12345678","displayName":"D","role":"admin",)"
      R"("project":"secret"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = base::ParseJson(r.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 4u);  // token, expires, username, role
  EXPECT_EQ((*reply)["username"], "dana");
  EXPECT_EQ((*reply)["role"], "user");
  EXPECT_FALSE(reply->contains("displayName"));
  EXPECT_TRUE(
      r.headers.Get("Set-Cookie")
          .starts_with("kelvo_session=" + reply->value("token", "") + ";"));

  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["role"], "user");
  EXPECT_EQ(accounts[0]["project"], "");
  EXPECT_EQ(accounts[0]["displayName"], "D");
  EXPECT_FALSE(accounts[0].contains("password"));
}

TEST_F(AccountRoutesTest, DisablingEndsSessionsAndEnablingRevivesNone) {
  const std::string id = CreateAccount("alice", "password1");
  const std::string session = Login("alice", "password1");
  EXPECT_EQ(Call("POST", "/accounts/" + id + "/disable", admin_,
                 R"({"disabled":true})")
                .status,
            204);
  EXPECT_EQ(Call("GET", "/tasks", session).body,
            "unauthorized: token revoked\n");
  EXPECT_EQ(Call("GET", "/accounts", admin_).json()[0]["disabled"], true);

  // "{}" leaves disabled at its default of false, so this call enables the account.
  EXPECT_EQ(Call("POST", "/accounts/" + id + "/disable", admin_, "{}").status,
            204);  // enable
  // The session revoked on disabling stays dead after enabling; only a fresh login works.
  EXPECT_EQ(Call("GET", "/tasks", session).status, 401);
  const std::string fresh = Login("alice", "password1");
  EXPECT_EQ(Call("GET", "/tasks", fresh).status, 200);
}

// A session keeps the role it was minted with when the account is raised;
// lowering the account ends its sessions rather than leave them above it.
TEST_F(AccountRoutesTest, RoleChangesAndSessions) {
  const std::string id = CreateAccount("alice", "password1");
  const std::string session = Login("alice", "password1");
  EXPECT_EQ(
      Call("POST", "/accounts/" + id + "/role", admin_, R"({"role":"admin"})")
          .status,
      204);
  // The session still reports its minted role, and the admin route refuses it with 403.
  EXPECT_EQ(Call("GET", "/session", session).json()["role"], "user");
  EXPECT_EQ(Call("GET", "/accounts", session).status, 403);

  // A login after the raise mints a session with the admin role.
  const std::string admin_session = Login("alice", "password1");
  EXPECT_EQ(Call("GET", "/accounts", admin_session).status, 200);
  EXPECT_EQ(
      Call("POST", "/accounts/" + id + "/role", admin_, R"({"role":"user"})")
          .status,
      204);
  // Lowering the role revokes both sessions, the one that was already a user's included.
  EXPECT_EQ(Call("GET", "/tasks", admin_session).body,
            "unauthorized: token revoked\n");
  EXPECT_EQ(Call("GET", "/tasks", session).body,
            "unauthorized: token revoked\n");
}

TEST_F(AccountRoutesTest, DeleteRevokesAndRemoves) {
  const std::string id = CreateAccount("alice", "password1");
  const std::string session = Login("alice", "password1");
  EXPECT_EQ(Call("DELETE", "/accounts/" + id, admin_).status, 204);
  EXPECT_EQ(Call("GET", "/tasks", session).status, 401);
  EXPECT_EQ(Call("GET", "/accounts", admin_).body, "[]\n");
  // A second delete of the same id reaches the store's not-found branch.
  EXPECT_EQ(Call("DELETE", "/accounts/" + id, admin_).body,
            "account not found\n");
  // Login for the deleted name fails with the same 401 as any bad login.
  EXPECT_EQ(Call("POST", "/login", "",
                 R"({"username":"alice","password":"password1"})")
                .status,
            401);
}

class SignupOffTest : public AccountRoutesTest {
 protected:
  SignupOffTest() { allow_signup_ = false; }
};

// The malformed body "{" still gets 403, which shows the signup switch is checked before the body
// is read.
TEST_F(SignupOffTest, SignupIsRefusedBeforeTheBodyIsRead) {
  for (const char* body :
       {R"({"username":"dana","password":"12345678"})", "{"}) {
    HTTPReply reply = Call("POST", "/signup", "", body);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "self-signup is disabled\n");
  }
  // Neither attempt created an account.
  EXPECT_EQ(Call("GET", "/accounts", admin_).body, "[]\n");
}

class AuthOffAccountsTest : public AccountRoutesTest {
 protected:
  // This Configure replaces the base one entirely, so allow_signup_ is never read here and signup
  // is set on directly.
  void Configure(Server& s) override {
    s.SetAuth(false);
    s.SetAllowSignup(true);
  }
};

// With no auth stage, the admin route needs no token. Session and logout still find the caller,
// because those handlers look up the cookie's token in the store themselves.
TEST_F(AuthOffAccountsTest, RoutesWorkWithoutTheAuthStage) {
  EXPECT_EQ(Call("POST", "/accounts", "",
                 R"({"username":"alice","password":"password1"})")
                .status,
            200);
  const std::string session = Login("alice", "password1");
  auto info = Raw("GET", "/session", "", WithCookie(session));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(base::ParseJson(info.body)->value("username", ""), "alice");
  EXPECT_EQ(Raw("POST", "/logout", "", WithCookie(session)).status, 204);
  EXPECT_EQ(Raw("GET", "/session", "", WithCookie(session)).status, 401);
}

// A guesser inventing a new token for every try draws from its address's
// bucket, not a fresh one each time; a caller whose token authenticated
// keeps a bucket of its own.
class LoginRateLimitTest : public AccountRoutesTest {
 protected:
  // The clock is shared with the limiter, and since no test here advances it, no bucket refills
  // during the test.
  void Configure(Server& s) override {
    s.SetRateLimit(60, clock_);
  }  // burst 20
};

TEST_F(LoginRateLimitTest, MadeUpTokensShareTheAddressBucket) {
  // The admin's first call is not yet known to authenticate, so it draws from the address bucket;
  // a burst of 20 then leaves 19 for the guesses.
  ASSERT_EQ(Call("GET", "/tasks", admin_).status, 200);  // seen to authenticate
  int refused = 0;
  for (int i = 0; i < 25; ++i) {
    HTTPReply reply = Call("POST", "/login", base::Sprintf("klv_guess%d", i),
                           R"({"username":"alice","password":"password9"})");
    if (reply.status == 429) {
      ++refused;
      EXPECT_EQ(reply.body, "rate limit exceeded\n");
    } else {
      EXPECT_EQ(reply.status, 401);
    }
  }
  EXPECT_EQ(
      refused,
      25 - 19);  // the address already spent one on the admin's first call
  // Once its token is known, the admin has its own bucket and is still served after the address
  // bucket is empty.
  EXPECT_EQ(Call("GET", "/tasks", admin_).status, 200);
}

}  // namespace
}  // namespace kelvo::api
