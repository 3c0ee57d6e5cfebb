// The SAML service provider against a real identity provider: the npm
// `samlify` package run by Node from tests/js (saml_peer.mjs). The
// coordinator reads the provider's metadata from its URL, the provider
// reads ours from /saml/metadata and checks our signed request against it;
// the test plays the browser and names the response the provider makes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "api/saml.h"
#include "base/crypto.h"
#include "base/files.h"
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

// The SAML library initialises global XML state: before any test thread.
const bool kSAMLReady = (api::SAMLGlobalInit(), true);

class SAMLPeerTest : public api::testing::HTTPTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSAMLReady);
    if (!fakes::JSPeersInstalled(KELVO_JS_DIR)) {
      KELVO_MISSING_TOOL("no " KELVO_JS_DIR
                         "/node_modules: run scripts/install-deps");
    }
    // The identity provider dates its assertions with the real time.
    clock_.Set(base::SystemClock().Now());
    HTTPTest::SetUp();
    if (HasFatalFailure()) return;
    coord_ = "http://" + http_->Address();
    auto idp = api::GenerateSPKeypair(clock_.Now());
    auto foreign = api::GenerateSPKeypair(clock_.Now());
    ASSERT_TRUE(idp && foreign);
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{
             {"idp.key", idp->key_pem},
             {"idp.crt", idp->cert_pem},
             {"foreign.key", foreign->key_pem},
             {"foreign.crt", foreign->cert_pem}}) {
      ASSERT_TRUE(base::WriteFile(dir_.File(name), text, 0600));
    }
    auto peer = fakes::JSPeer::Start(
        KELVO_JS_DIR, "saml_peer.mjs",
        {"SAML_SP_METADATA_URL=" + coord_ + "/saml/metadata",
         "SAML_IDP_KEY=" + dir_.File("idp.key"),
         "SAML_IDP_CERT=" + dir_.File("idp.crt"),
         "SAML_FOREIGN_KEY=" + dir_.File("foreign.key"),
         "SAML_FOREIGN_CERT=" + dir_.File("foreign.crt")});
    ASSERT_TRUE(peer) << peer.error().text();
    peer_ = std::move(*peer);
    SaveConfig(/*allow_idp_initiated=*/false);
  }

  void Configure(api::Server&) override {
    store_->SetSecretKey(std::string(32, 'k'));
  }

  void SaveConfig(bool allow_idp_initiated) {
    auto r = Call(
        "POST", "/saml/config", admin_,
        base::Sprintf(R"({"spEntityId":%q,"acsUrl":%q,"idpMetadataUrl":%q,)"
                      R"("allowIdpInitiated":%t,"enabled":true})",
                      coord_ + "/saml/metadata", coord_ + "/saml/acs",
                      peer_->URL() + "/metadata", allow_idp_initiated));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  struct Login {
    std::string location;    // the request, signed, at the provider
    std::string request_id;  // from our cookie
  };
  Login StartLogin() {
    auto r = browser_.Do("GET", coord_ + "/saml/login");
    EXPECT_EQ(r.status, 302) << r.body;
    std::string cookie(r.headers.Get("Set-Cookie"));
    EXPECT_TRUE(cookie.starts_with("kelvo_saml_req=")) << cookie;
    std::string id = cookie.substr(15, cookie.find(';') - 15);
    std::string location(r.headers.Get("Location"));
    EXPECT_TRUE(location.starts_with(peer_->URL() + "/sso?")) << location;
    return {location, id};
  }

  // What the provider answers at `url` (a request of ours, or its own
  // unsolicited route) for `scenario`.
  base::Json Answer(const std::string& url, const std::string& scenario,
                    const std::string& extra = "") {
    auto r = browser_.Do(
        "GET", url + (url.find('?') == std::string::npos ? "?" : "&") +
                   "scenario=" + scenario + extra);
    auto j = base::ParseJson(r.body);
    EXPECT_EQ(r.status, 200) << scenario << ": " << r.body << peer_->Log();
    EXPECT_TRUE(j && j->value("ok", false)) << r.body;
    return j ? *j : base::Json::object();
  }

  // The browser's post of the provider's answer to our consumer (wherever
  // the answer says it goes), with our request-id cookie `cookie_id` (""
  // for none).
  ClientResponse PostACS(const base::Json& answer,
                         const std::string& cookie_id) {
    net::HeaderMap h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie_id.empty()) h.Set("Cookie", "kelvo_saml_req=" + cookie_id);
    auto r = net::testkit::Do(
        http_->Address(), "POST", "/saml/acs",
        "SAMLResponse=" + net::QueryEscape(answer.value("SAMLResponse", "")) +
            "&RelayState=" + net::QueryEscape(answer.value("RelayState", "")),
        h);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ClientResponse{};
  }

  // Sign-in of `scenario` start to end in one browser.
  ClientResponse SignIn(const std::string& scenario,
                        const std::string& extra = "") {
    Login login = StartLogin();
    base::Json answer = Answer(login.location, scenario, extra);
    EXPECT_EQ(answer.value("acs", ""), coord_ + "/saml/acs");
    return PostACS(answer, login.request_id);
  }

  std::string coord_;
  std::unique_ptr<fakes::JSPeer> peer_;
  Browser browser_;
};

TEST_F(SAMLPeerTest, SignInCreatesTheAccountAndClearsTheCookie) {
  auto r = SignIn("ok",
                  "&nameid=ann.lee%40idp.test&email=Ann%40Example.com"
                  "&name=Ann%20Lee");
  ASSERT_EQ(r.status, 302) << r.body << peer_->Log();
  EXPECT_EQ(r.headers.Get("Location"), "/app");
  auto cookies = r.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("kelvo_session=klv_")) << cookies[0];
  EXPECT_EQ(cookies[1], "kelvo_saml_req=; Path=/; Max-Age=0; HttpOnly");
  std::string token(cookies[0].substr(14, cookies[0].find(';') - 14));
  auto session = Call("GET", "/session", token);
  EXPECT_EQ(session.json().value("username", ""), "ann@example.com")
      << session.body;
  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].value("displayName", ""), "Ann Lee");

  // Without the attributes the name id is the identity.
  auto plain = SignIn("ok", "&nameid=bob%40example.com");
  ASSERT_EQ(plain.status, 302) << plain.body;
  EXPECT_EQ(Call("GET", "/accounts", admin_).json().size(), 2u);
}

TEST_F(SAMLPeerTest, TheProviderChecksOurRequestSignature) {
  // Unchanged, our request passes the provider's schema and signature
  // checks (the other tests rely on it); changed, it does not.
  std::string location = StartLogin().location;
  size_t sig = location.find("&Signature=");
  ASSERT_NE(sig, std::string::npos) << location;
  struct Case {
    std::string name, url;
  };
  std::string flipped = location;
  size_t at = sig + std::string_view("&Signature=").size() + 5;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  for (const Case& c : std::vector<Case>{
           {"signature changed", flipped},
           {"signature left out", location.substr(0, sig)},
       }) {
    auto r = browser_.Do("GET", c.url + "&scenario=ok");
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find("request refused"), std::string::npos) << r.body;
  }
  EXPECT_EQ(browser_.Do("GET", location + "&scenario=ok").status, 200)
      << peer_->Log();
}

TEST_F(SAMLPeerTest, AnEncryptedAssertionIsDecryptedWithOurKey) {
  Login login = StartLogin();
  base::Json answer = Answer(login.location, "encrypted",
                             "&nameid=enc%40example.com&name=Enc%20Rypted");
  auto xml = base::Base64Decode(answer.value("SAMLResponse", ""));
  ASSERT_TRUE(xml);
  // Really encrypted: the assertion is nowhere in the clear.
  EXPECT_NE(xml->find("EncryptedAssertion"), std::string::npos) << *xml;
  EXPECT_EQ(xml->find("enc@example.com"), std::string::npos) << *xml;
  auto r = PostACS(answer, login.request_id);
  ASSERT_EQ(r.status, 302) << r.body;
  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].value("username", ""), "enc@example.com");
  EXPECT_EQ(accounts[0].value("displayName", ""), "Enc Rypted");
}

TEST_F(SAMLPeerTest, RefusedResponses) {
  struct Case {
    std::string name;
    std::string scenario;
    // The cookie the browser sends: its own request's id, unless the
    // case says otherwise.
    enum { kOwn, kNamedId, kOtherBrowser, kNone } cookie = kOwn;
  };
  for (const Case& c : std::vector<Case>{
           {"unsigned", "unsigned"},
           {"signed by a foreign key", "foreign-key"},
           {"tampered after signing", "tampered"},
           {"wrapped: unsigned assertion before the signed one", "wrapped"},
           {"SHA-1", "sha1"},
           {"SHA-1 inside an encrypted assertion", "encrypted-sha1"},
           {"wrong audience", "wrong-audience"},
           {"expired", "expired"},
           {"not yet valid", "not-yet-valid"},
           {"wrong destination", "wrong-destination"},
           {"wrong recipient", "wrong-recipient"},
           {"failure status", "failure-status"},
           {"DOCTYPE", "doctype"},
           {"a request id never issued", "unknown-id", Case::kNamedId},
           {"another browser's request", "ok", Case::kOtherBrowser},
           {"no request-id cookie", "ok", Case::kNone},
       }) {
    Login other = StartLogin();
    Login login = StartLogin();
    base::Json answer = Answer(login.location, c.scenario);
    std::string cookie = login.request_id;
    switch (c.cookie) {
      case Case::kOwn:
        break;
      case Case::kNamedId:
        cookie = answer.value("inResponseTo", "");
        ASSERT_NE(cookie, login.request_id);
        break;
      case Case::kOtherBrowser:
        cookie = other.request_id;
        break;
      case Case::kNone:
        cookie.clear();
        break;
    }
    ClientResponse r = PostACS(answer, cookie);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "saml: invalid assertion\n") << c.name;
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << c.name;
  }
  EXPECT_EQ(Call("GET", "/accounts", admin_).body, "[]\n");
}

TEST_F(SAMLPeerTest, ResponsesAreUsedOnceAndUnsolicitedOnesNeedTheFlag) {
  Login login = StartLogin();
  base::Json answer = Answer(login.location, "ok");
  EXPECT_EQ(PostACS(answer, login.request_id).status, 302);
  ClientResponse again = PostACS(answer, login.request_id);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "saml: invalid assertion\n");

  // IdP-initiated: refused with the flag off, then accepted once.
  base::Json unsolicited = Answer(peer_->URL() + "/unsolicited", "ok",
                                  "&nameid=carol%40example.com");
  EXPECT_EQ(unsolicited.value("inResponseTo", "x"), "");
  EXPECT_EQ(PostACS(unsolicited, "").status, 403);
  SaveConfig(/*allow_idp_initiated=*/true);
  base::Json fresh = Answer(peer_->URL() + "/unsolicited", "ok",
                            "&nameid=carol%40example.com");
  ClientResponse ok = PostACS(fresh, "");
  EXPECT_EQ(ok.status, 302) << ok.body;
  ClientResponse replay = PostACS(fresh, "");
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, "saml: invalid assertion\n");
  // The flag does not make an answer to someone else's request acceptable.
  Login mine = StartLogin();
  Login theirs = StartLogin();
  EXPECT_EQ(PostACS(Answer(theirs.location, "ok"), mine.request_id).status,
            403);
}

}  // namespace
}  // namespace kelvo::coordinator
