// OpenID Connect sign-in against a real OpenID provider: the npm
// `oidc-provider` package run by Node from tests/js (oidc_peer.mjs). The
// test plays the browser: it starts at our /sso/login, follows the
// provider's redirects (its interactions finish at once for the account
// the test chose) and brings the code back to our /sso/callback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "fakes/js_peer.h"
#include "net/urlencoded.h"
#include "sso_peer_browser.h"
#include "testsupport/tools.h"

namespace kelvo::coordinator {
namespace {

using net::testkit::ClientResponse;
using testing::Browser;

constexpr char kSecret[] = "peer-s3cret";

class OIDCPeerTest : public api::testing::HTTPTest {
 protected:
  void SetUp() override {
    if (!fakes::JSPeersInstalled(KELVO_JS_DIR)) {
      KELVO_MISSING_TOOL("no " KELVO_JS_DIR
                         "/node_modules: run scripts/install-deps");
    }
    // The provider stamps its tokens with the real time.
    clock_.Set(base::SystemClock().Now());
    HTTPTest::SetUp();
    if (HasFatalFailure()) return;
    coord_ = "http://" + http_->Address();
    redirect_ = coord_ + "/sso/callback";
    auto peer = fakes::JSPeer::Start(
        KELVO_JS_DIR, "oidc_peer.mjs",
        {"OIDC_CLIENT_ID=kelvo", std::string("OIDC_CLIENT_SECRET=") + kSecret,
         "OIDC_REDIRECT_URI=" + redirect_});
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);
    auto saved = Call(
        "POST", "/sso/config", admin_,
        base::Sprintf(R"({"issuer":%q,"clientId":"kelvo","clientSecret":%q,)"
                      R"("redirectUrl":%q,"enabled":true})",
                      peer_->URL(), kSecret, redirect_));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  void Configure(api::Server&) override {
    store_->SetSecretKey(std::string(32, 'k'));
  }

  // The account the provider signs in next, in a browser not yet signed
  // in to the provider.
  void SetAccount(const std::string& claims_json) {
    browser_.ClearCookies(peer_->Address());
    auto r = browser_.Do("PUT", peer_->URL() + "/peer/account", claims_json,
                         "application/json");
    ASSERT_EQ(r.status, 200) << r.body << peer_->Log();
  }

  // Starts a sign-in and follows the provider until it sends the browser
  // back to us: the callback URL, not yet fetched.
  std::string ToCallback() {
    auto login = browser_.Do("GET", coord_ + "/sso/login");
    EXPECT_EQ(login.status, 302) << login.body;
    std::string auth = Browser::Location(coord_ + "/sso/login", login);
    EXPECT_TRUE(auth.starts_with(peer_->URL() + "/auth?")) << auth;
    auto back = browser_.FollowUntil(auth, redirect_);
    EXPECT_TRUE(back) << back.error().text() << "\n" << peer_->Log();
    return back ? *back : "";
  }

  ClientResponse SignIn() { return browser_.Do("GET", ToCallback()); }

  // The session token of a successful callback.
  static std::string SessionOf(const ClientResponse& r) {
    auto cookies = r.headers.Values("Set-Cookie");
    if (cookies.empty() || !cookies[0].starts_with("kelvo_session=")) return "";
    std::string_view c = cookies[0];
    c.remove_prefix(std::string_view("kelvo_session=").size());
    return std::string(c.substr(0, c.find(';')));
  }

  std::string UsernameOf(const ClientResponse& r) {
    return Call("GET", "/session", SessionOf(r)).json().value("username", "");
  }

  std::string coord_;
  std::string redirect_;
  std::unique_ptr<fakes::JSPeer> peer_;
  Browser browser_;
};

TEST_F(OIDCPeerTest, FirstSignInCreatesTheAccountAndTheNextReusesIt) {
  SetAccount(R"({"sub":"s-1","email":"Ann@Example.com","email_verified":true,)"
             R"("name":"Ann Lee","preferred_username":"ann"})");
  std::string callback = ToCallback();
  auto query = net::ParseQuery(callback.substr(callback.find('?') + 1));
  const std::string code(query.Get("code"));
  ASSERT_FALSE(code.empty()) << callback;
  auto first = browser_.Do("GET", callback);
  ASSERT_EQ(first.status, 302) << first.body;
  EXPECT_EQ(first.headers.Get("Location"), "/app");
  auto cookies = first.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1], "kelvo_sso_state=; Path=/; Max-Age=0; HttpOnly");
  auto session = Call("GET", "/session", SessionOf(first));
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(session.json().value("username", ""), "ann@example.com");
  EXPECT_EQ(session.json().value("role", ""), "user");

  // The provider got the code back in the form body with the secret, and
  // nothing else authenticated the client.
  auto log = browser_.Do("GET", peer_->URL() + "/peer/log");
  auto requests = base::ParseJson(log.body);
  ASSERT_TRUE(requests) << log.body;
  ASSERT_EQ((*requests)["tokenRequests"].size(), 1u) << log.body;
  const auto& token_request = (*requests)["tokenRequests"][0];
  EXPECT_EQ(token_request.value("body", ""),
            base::Sprintf("client_id=kelvo&client_secret=%s&code=%s&grant_type="
                          "authorization_code&redirect_uri=%s",
                          kSecret, net::QueryEscape(code),
                          net::QueryEscape(redirect_)));
  EXPECT_EQ(token_request.value("contentType", ""),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(token_request.value("authorization", "x"), "");

  // The provider remembers the browser; the second sign-in reuses the
  // account and makes a new session.
  auto second = SignIn();
  ASSERT_EQ(second.status, 302) << second.body;
  EXPECT_NE(SessionOf(second), SessionOf(first));
  EXPECT_EQ(UsernameOf(second), "ann@example.com");
  EXPECT_EQ(UsernameOf(first), "ann@example.com");
  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
  EXPECT_EQ(accounts[0].value("displayName", ""), "Ann Lee");
}

TEST_F(OIDCPeerTest, AnUnverifiedAddressNeverNamesAnExistingAccount) {
  ASSERT_EQ(Call("POST", "/accounts", admin_,
                 R"({"username":"boss@example.com","password":"password1",)"
                 R"("role":"admin"})")
                .status,
            200);
  struct Case {
    std::string claims, want;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"sub":"s-2","email":"boss@example.com","email_verified":false,)"
           R"("preferred_username":"mallory"})",
           "mallory"},
          {R"({"sub":"s-3","email":"boss@example.com","email_verified":false})",
           "s-3"},
          {R"({"sub":"s-4","email":"Eve@Example.com","email_verified":true,)"
           R"("preferred_username":"eve"})",
           "eve@example.com"},
      }) {
    SetAccount(c.claims);
    auto r = SignIn();
    ASSERT_EQ(r.status, 302) << c.claims << ": " << r.body;
    auto session = Call("GET", "/session", SessionOf(r));
    EXPECT_EQ(session.json().value("username", ""), c.want) << c.claims;
    EXPECT_EQ(session.json().value("role", ""), "user") << c.claims;
  }
}

TEST_F(OIDCPeerTest, ADisabledAccountIsRefused) {
  SetAccount(
      R"({"sub":"s-1","email":"ann@example.com","email_verified":true})");
  ASSERT_EQ(SignIn().status, 302);
  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u);
  std::string id = accounts[0].value("id", "");
  ASSERT_EQ(Call("POST", "/accounts/" + id + "/disable", admin_,
                 R"({"disabled":true})")
                .status,
            204);
  auto refused = SignIn();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "sso account provisioning failed: account is disabled\n");
  EXPECT_TRUE(SessionOf(refused).empty());
}

TEST_F(OIDCPeerTest, CallbacksWithoutTheBrowsersStateOrACodeAreRefused) {
  SetAccount(
      R"({"sub":"s-1","email":"ann@example.com","email_verified":true})");
  const std::string callback = ToCallback();
  const std::string address = http_->Address();
  const std::string state = browser_.Cookie(address, "kelvo_sso_state");
  ASSERT_EQ(state.size(), 32u);
  auto query = net::ParseQuery(callback.substr(callback.find('?') + 1));
  ASSERT_EQ(query.Get("state"), state);
  const std::string code(query.Get("code"));

  struct Case {
    std::string name, query_state, cookie_state;
  };
  for (const Case& c : std::vector<Case>{
           {"no state cookie", state, ""},
           {"empty state in both", "", ""},
           {"empty state, cookie set", "", state},
           {"another state", "0123456789abcdef0123456789abcdef", state},
       }) {
    browser_.SetCookie(address, "kelvo_sso_state", c.cookie_state);
    auto r = browser_.Do("GET",
                         base::Sprintf("%s?code=%s&state=%s", redirect_,
                                       net::QueryEscape(code), c.query_state));
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "invalid sso state\n") << c.name;
  }
  // None of them spent the code: the browser's own callback still works.
  browser_.SetCookie(address, "kelvo_sso_state", state);
  auto ok = browser_.Do("GET", callback);
  EXPECT_EQ(ok.status, 302) << ok.body;
  EXPECT_EQ(UsernameOf(ok), "ann@example.com");

  // The provider refuses the sign-in: it sends the browser back with an
  // error and the state, and no code.
  SetAccount(R"({"deny":true})");
  const std::string denied = ToCallback();
  EXPECT_NE(denied.find("error=access_denied"), std::string::npos) << denied;
  auto r = browser_.Do("GET", denied);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "missing code\n");
}

}  // namespace
}  // namespace kelvo::coordinator
