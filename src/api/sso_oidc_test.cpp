/*
 * Drives the OpenID Connect routes end to end against a fake identity provider, idp_. Each test
 * can replace the provider's discovery, token and userinfo replies before calling the server.
 * SetUp installs a working provider, and SaveConfig stores a configuration whose issuer ends in
 * "//". Callback sends a matching state query and cookie, so it skips the login step. Tests check
 * statuses, exact reply bodies, cookies and the requests the provider received.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "api/sso.h"
#include "base/format.h"
#include "net/testkit.h"
#include "net/urlencoded.h"

namespace kelvo::api {
namespace {

using net::testkit::FakeServer;
using net::testkit::Reply;
using testing::HTTPTest;

// A fake identity provider: discovery, token and userinfo endpoints.
class OIDCTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    Discovery(idp_.URL() + "/authorize");
    idp_.On("POST /token",
            {.body = R"({"access_token":"at-1","token_type":"Bearer"})"});
    UserInfo(R"({"sub":"s-1","email":"Ann@Example.com","name":"Ann"})");
  }

  void Configure(Server&) override {
    // Gives the store a fixed 32-byte secret key before the server runs.
    store_->SetSecretKey(std::string(32, 'k'));
  }

  void Discovery(std::string authorize, bool with_userinfo = true) {
    // Builds the discovery document with %q quoting. with_userinfo false leaves out the userinfo
    // endpoint for the failure test.
    std::string doc =
        base::Sprintf(R"({"authorization_endpoint":%q,"token_endpoint":%q)",
                      authorize, idp_.URL() + "/token");
    if (with_userinfo)
      doc +=
          base::Sprintf(R"(,"userinfo_endpoint":%q)", idp_.URL() + "/userinfo");
    // Registering a route again replaces its reply, which later tests rely on to swap provider
    // behaviour.
    idp_.On("GET /.well-known/openid-configuration", {.body = doc + "}"});
  }
  void UserInfo(std::string body) {
    idp_.On("GET /userinfo", {.body = std::move(body)});
  }

  // The issuer gets a doubled trailing slash, which discovery must trim.
  void SaveConfig(std::string_view role = "") {
    auto reply = Call(
        "POST", "/sso/config", admin_,
        base::Sprintf(R"({"issuer":%q,"clientId":"cid","clientSecret":"s3cret",
                                       "redirectUrl":"https://coord.example/sso/callback",
                                       "defaultRole":%q,"enabled":true})",
                      idp_.URL() + "//", role));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  net::testkit::ClientResponse Get(std::string_view target,
                                   std::string_view cookie = "") {
    net::HeaderMap h;
    if (!cookie.empty()) h.Set("Cookie", cookie);
    auto r = net::testkit::Do(http_->Address(), "GET", target, "", h);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : net::testkit::ClientResponse{};
  }

  // A callback with a matching state cookie and code `code`.
  net::testkit::ClientResponse Callback(std::string_view code = "c0de") {
    // A made-up "st4te" works because the callback only compares the query value with the cookie.
    return Get(base::Sprintf("/sso/callback?state=st4te&code=%s", code),
               "kelvo_sso_state=st4te");
  }

  FakeServer idp_;
};

TEST_F(OIDCTest, FirstSignInCreatesTheAccountAndTheNextReusesIt) {
  SaveConfig();
  auto login = Get("/sso/login");
  ASSERT_EQ(login.status, 302) << login.body;
  std::string location(login.headers.Get("Location"));
  std::string cookie(login.headers.Get("Set-Cookie"));
  ASSERT_TRUE(cookie.starts_with("kelvo_sso_state=")) << cookie;
  // "kelvo_sso_state=" is 16 characters, followed by the 32-character token.
  std::string state = cookie.substr(16, 32);
  EXPECT_EQ(location,
            idp_.URL() +
                "/authorize?client_id=cid&redirect_uri=https%3A%2F%2Fcoord."
                "example%2Fsso%2Fcallback&response_type=code&scope=openid+"
                "email+profile&state=" +
                state);
  // The state cookie carries an absolute Expires, while its clearing later uses Max-Age.
  EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Lax"), std::string::npos)
      << cookie;

  auto first =
      Get("/sso/callback?code=c0de&state=" + state, "kelvo_sso_state=" + state);
  ASSERT_EQ(first.status, 302) << first.body;
  EXPECT_EQ(first.headers.Get("Location"), "/app");
  auto cookies = first.headers.Values("Set-Cookie");
  // The session cookie comes first, then the clearing of the state cookie.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("kelvo_session=klv_")) << cookies[0];
  EXPECT_EQ(cookies[1], "kelvo_sso_state=; Path=/; Max-Age=0; HttpOnly");
  // The session works as a bearer token.
  std::string token(cookies[0].substr(14, 68));
  auto session = Call("GET", "/session", token);
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.json().value("username", ""), "ann@example.com");
  EXPECT_EQ(session.json().value("role", ""), "user");

  // The provider saw exactly the form the flow promises, secret in the body.
  auto reqs = idp_.Requests();
  // The only POST the provider sees is the token request.
  auto token_req = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) {
    return r.method == "POST";
  });
  ASSERT_NE(token_req, reqs.end());
  EXPECT_EQ(token_req->body,
            "client_id=cid&client_secret=s3cret&code=c0de&grant_type="
            "authorization_code&"
            "redirect_uri=https%3A%2F%2Fcoord.example%2Fsso%2Fcallback");
  EXPECT_EQ(token_req->headers.Get("Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(token_req->headers.Get("Accept"), "application/json");
  EXPECT_FALSE(token_req->headers.Has("Authorization"));
  // Trailing slashes of the issuer are dropped.
  EXPECT_EQ(reqs.front().target, "/.well-known/openid-configuration");
  auto userinfo = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) {
    return r.path == "/userinfo";
  });
  ASSERT_NE(userinfo, reqs.end());
  EXPECT_EQ(userinfo->headers.Get("Authorization"), "Bearer at-1");

  // A second sign-in for the same identity reuses the account instead of creating another.
  ASSERT_EQ(Callback().status, 302);
  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].value("displayName", ""), "Ann");
}

TEST_F(OIDCTest, IdentityComesFromVerifiedClaimsOnly) {
  SaveConfig();
  // An existing password account that an unverified address would name.
  ASSERT_EQ(
      Call(
          "POST", "/accounts", admin_,
          R"({"username":"boss@example.com","password":"password1","role":"admin"})")
          .status,
      200);
  struct Case {
    std::string userinfo, want;
  };
  for (
      const Case& c : std::vector<Case>{
          {R"({"sub":"s","email":"boss@example.com","email_verified":false,"preferred_username":"mallory"})",
           "mallory"},
          {R"({"sub":"s2","email":"boss@example.com","email_verified":"false"})",
           "s2"},
          {R"({"sub":"s3","email":"Eve@example.com","email_verified":true})",
           "eve@example.com"},
          {R"({"sub":"s4","email":"","preferred_username":"pat"})", "pat"},
          {R"({"sub":"s5"})", "s5"},
      }) {
    UserInfo(c.userinfo);
    auto reply = Callback();
    ASSERT_EQ(reply.status, 302) << c.userinfo << ": " << reply.body;
    // Each case is a new identity; the first Set-Cookie is its session.
    std::string token(reply.headers.Values("Set-Cookie")[0].substr(14, 68));
    EXPECT_EQ(Call("GET", "/session", token).json().value("username", ""),
              c.want)
        << c.userinfo;
  }
}

TEST_F(OIDCTest, RefusalsAnswerTheirStatusAndText) {
  // Not configured yet.
  EXPECT_EQ(Get("/sso/login").status, 404);
  // WriteError bodies end in a newline, which every expected body adds.
  EXPECT_EQ(Get("/sso/login").body, "single sign-on is not enabled\n");
  SaveConfig();
  struct Case {
    std::string name, target, cookie;
    int status;
    std::string body;
  };
  // "empty state" shows that an empty cookie is refused even though it equals the empty query
  // value. "no code" shows the provider's error parameter ending as "missing code".
  for (const Case& c : std::vector<Case>{
           {"no state cookie", "/sso/callback?state=st4te&code=x", "", 400,
            "invalid sso state"},
           {"empty state", "/sso/callback?state=&code=x",
            "kelvo_sso_state=", 400, "invalid sso state"},
           {"other state", "/sso/callback?state=other&code=x",
            "kelvo_sso_state=st4te", 400, "invalid sso state"},
           {"no code", "/sso/callback?state=st4te&error=access_denied",
            "kelvo_sso_state=st4te", 400, "missing code"},
       }) {
    auto reply = Get(c.target, c.cookie);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body + "\n") << c.name;
  }
}

TEST_F(OIDCTest, ProviderFailuresAnswer502) {
  SaveConfig();
  idp_.On("GET /.well-known/openid-configuration", {.status = 500});
  EXPECT_EQ(Get("/sso/login").body,
            "sso discovery failed: oidc discovery: status 500\n");
  // The login start shows the discovery reason, while the callback hides it.
  EXPECT_EQ(Callback().body, "sso discovery failed\n");
  idp_.On("GET /.well-known/openid-configuration", {.body = "not json"});
  EXPECT_TRUE(
      Get("/sso/login")
          .body.starts_with("sso discovery failed: oidc discovery decode: "));
  // A document without authorization_endpoint is incomplete.
  idp_.On("GET /.well-known/openid-configuration",
          {.body = R"({"token_endpoint":"x"})"});
  EXPECT_EQ(Get("/sso/login").body,
            "sso discovery failed: oidc discovery incomplete\n");

  // No userinfo endpoint: the start works, every callback fails.
  Discovery(idp_.URL() + "/authorize", /*with_userinfo=*/false);
  EXPECT_EQ(Get("/sso/login").status, 302);
  EXPECT_EQ(Callback().body, "sso userinfo failed\n");
  Discovery(idp_.URL() + "/authorize");

  // Each bad token reply gets the same generic 502: a 400 error, an object without a token,
  // non-JSON, and a 307 to an origin other than the fake server's.
  for (Reply bad :
       {Reply{.status = 400, .body = R"({"error":"invalid_grant"})"},
        Reply{.body = "{}"}, Reply{.body = "<html>"},
        // A redirect to another origin is not followed with the secret.
        Reply{.status = 307,
        .headers = {{"Location", "http://127.0.0.2:1/token"}}}}) {
    idp_.On("POST /token", bad);
    auto reply = Callback();
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "sso token exchange failed\n") << bad.body;
  }
  idp_.On("POST /token", {.body = R"({"access_token":"at-1"})"});
  // A 401 and truncated JSON from userinfo both fail alike.
  for (Reply bad : {Reply{.status = 401}, Reply{.body = "[1"}}) {
    idp_.On("GET /userinfo", bad);
    EXPECT_EQ(Callback().body, "sso userinfo failed\n");
  }
  // An empty claims object reaches provisioning and fails there with a 403.
  UserInfo("{}");
  EXPECT_EQ(Callback().body,
            "sso account provisioning failed: no identity in sso claims\n");
}

TEST_F(OIDCTest, AuthorizationEndpointWithAQueryKeepsIt) {
  // Discovery is replaced before configuring, so the login start reads the endpoint with its
  // query.
  Discovery(idp_.URL() + "/authorize?tenant=t1");
  SaveConfig();
  std::string location(Get("/sso/login").headers.Get("Location"));
  EXPECT_TRUE(
      location.starts_with(idp_.URL() + "/authorize?tenant=t1&client_id=cid&"))
      << location;
}

TEST_F(OIDCTest, ProvisioningRefusesDisabledAccountsAndBadRoles) {
  SaveConfig("owner");  // saved as is, refused at the first sign-in
  EXPECT_EQ(Callback().body,
            "sso account provisioning failed: invalid role \"owner\" (want "
            "user|runner|admin)\n");
  auto created =
      Call("POST", "/accounts", admin_,
           R"({"username":"ann@example.com","password":"password1"})");
  ASSERT_EQ(created.status, 200);
  // An existing account signs in despite the bad default role, since the role only matters at
  // creation.
  EXPECT_EQ(Callback().status, 302);  // existing accounts still sign in
  std::string id = created.json().value("id", "");
  ASSERT_EQ(Call("POST", "/accounts/" + id + "/disable", admin_,
                 R"({"disabled":true})")
                .status,
            204);
  // Disabling the account turns the same callback into a 403.
  auto reply = Callback();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body,
            "sso account provisioning failed: account is disabled\n");
}

TEST_F(OIDCTest, ConfigRoutesNeverShowTheSecret) {
  // Before any save, "configured" is false.
  auto empty = Call("GET", "/sso/config", admin_).json();
  EXPECT_FALSE(empty.value("configured", true));
  SaveConfig();
  // This save sends an empty secret and disables sign-on; the reply echoes only issuer and
  // enabled.
  auto saved = Call(
      "POST", "/sso/config", admin_,
      R"({"issuer":"https://idp","clientId":"cid","clientSecret":"","enabled":false})");
  EXPECT_EQ(saved.body, R"({"issuer":"https://idp","enabled":false})"
                        "\n");
  auto info = Call("GET", "/sso/config", admin_);
  EXPECT_EQ(info.body.find("s3cret"), std::string::npos);
  // hasSecret stays true after the empty secret, so the earlier secret is kept.
  EXPECT_TRUE(info.json().value("hasSecret", false));
  // The empty default role reads back as "user".
  EXPECT_EQ(info.json().value("defaultRole", ""), "user");
  EXPECT_EQ(Get("/sso/login").status, 404);  // disabled
  // A token with the user role is refused the config route.
  EXPECT_EQ(Call("GET", "/sso/config", MakeToken("user")).status, 403);
}

// Checks length, lower-case hex and that two calls differ.
TEST(RandTokenTest, Is32LowerHexAndFresh) {
  auto a = RandToken();
  auto b = RandToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kelvo::api
