// The SAML service provider against an identity provider played by the
// test: its key pair is made here, and its responses are built and signed
// here with the XML security library.
#include "api/saml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <xmlsec/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "base/crypto.h"
#include "base/format.h"
#include "net/testkit.h"
#include "net/urlencoded.h"

namespace kelvo::api::saml_test {
namespace {

using net::testkit::ClientResponse;
using testing::HTTPReply;
using testing::HTTPTest;

// The library initialises global XML state: before any test thread.
const bool kSAMLReady = (SAMLGlobalInit(), true);

constexpr int64_t kNow = 1700000000;  // the fixture clock
constexpr const char* kIdPEntity = "https://idp.test/metadata";
constexpr const char* kEntity = "https://coord.test/saml/metadata";
constexpr const char* kACS = "http://coord.test/saml/acs";

// A matching P-256 key and self-signed certificate: a sound pair whose key
// cannot make RSA-SHA256 signatures.
SPKeypair ECKeypair() {
  SPKeypair out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  X509_NAME* name = cert ? X509_get_subject_name(cert) : nullptr;
  const bool ok =
      key && cert && cert_bio && key_bio &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("ec"),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, name) == 1 &&
      X509_set_pubkey(cert, key) == 1 &&
      X509_sign(cert, key, EVP_sha256()) > 0 &&
      PEM_write_bio_X509(cert_bio, cert) == 1 &&
      PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr,
                               nullptr) == 1;
  if (ok) {
    char* data = nullptr;
    long n = BIO_get_mem_data(cert_bio, &data);
    out.cert_pem.assign(data, static_cast<size_t>(n));
    n = BIO_get_mem_data(key_bio, &data);
    out.key_pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(key_bio);
  BIO_free(cert_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string SAMLTime(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string PEMBody(const std::string& pem) {
  std::string out;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    std::string_view line(pem.data() + start, end - start);
    if (!line.starts_with("-----")) out += line;
    start = end + 1;
  }
  return out;
}

std::string IdPMetadata(const std::string& cert_pem) {
  return base::Sprintf(
      R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="%s">
  <md:IDPSSODescriptor WantAuthnRequestsSigned="true" protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp.test/sso-post"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.test/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)",
      kIdPEntity, PEMBody(cert_pem));
}

// What the identity provider says; every field has a valid default.
struct Scenario {
  std::string response_id = "_resp1";
  std::string assertion_id = "_assert1";
  std::string in_response_to;  // both places
  std::string destination = kACS;
  std::string recipient = kACS;
  std::string audience = kEntity;
  std::string issuer = kIdPEntity;
  std::string status = "urn:oasis:names:tc:SAML:2.0:status:Success";
  int64_t not_before = kNow - 60;
  int64_t not_on_or_after = kNow + 300;
  bool conditions_end = true;
  bool scd_end = true;
  std::string name_id = "ann@example.com";
  std::string attributes =
      R"(<saml:Attribute Name="urn:oid:2.16.840.1.113730.3.1.241" FriendlyName="displayName"><saml:AttributeValue>Ann Lee</saml:AttributeValue></saml:Attribute>)";
};

std::string AssertionXML(const Scenario& s) {
  std::string irt =
      s.in_response_to.empty()
          ? ""
          : base::Sprintf(R"( InResponseTo="%s")", s.in_response_to);
  std::string cond_end =
      s.conditions_end
          ? base::Sprintf(R"( NotOnOrAfter="%s")", SAMLTime(s.not_on_or_after))
          : "";
  std::string scd_end = s.scd_end ? base::Sprintf(R"( NotOnOrAfter="%s")",
                                                  SAMLTime(s.not_on_or_after))
                                  : "";
  return base::Sprintf(
      R"(<saml:Assertion xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="%s" Version="2.0" IssueInstant="%s">)"
      R"(<saml:Issuer>%s</saml:Issuer>)"
      R"(<saml:Subject><saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">%s</saml:NameID>)"
      R"(<saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer"><saml:SubjectConfirmationData%s%s Recipient="%s"/></saml:SubjectConfirmation></saml:Subject>)"
      R"(<saml:Conditions NotBefore="%s"%s><saml:AudienceRestriction><saml:Audience>%s</saml:Audience></saml:AudienceRestriction></saml:Conditions>)"
      R"(<saml:AuthnStatement AuthnInstant="%s"><saml:AuthnContext><saml:AuthnContextClassRef>urn:oasis:names:tc:SAML:2.0:ac:classes:Password</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>)"
      R"(<saml:AttributeStatement>%s</saml:AttributeStatement></saml:Assertion>)",
      s.assertion_id, SAMLTime(kNow), s.issuer, s.name_id, irt, scd_end,
      s.recipient, SAMLTime(s.not_before), cond_end, s.audience, SAMLTime(kNow),
      s.attributes);
}

std::string ResponseXML(const Scenario& s, const std::string& assertions) {
  std::string irt =
      s.in_response_to.empty()
          ? ""
          : base::Sprintf(R"( InResponseTo="%s")", s.in_response_to);
  std::string dest = s.destination.empty()
                         ? ""
                         : base::Sprintf(R"( Destination="%s")", s.destination);
  return base::Sprintf(
      R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="%s" Version="2.0" IssueInstant="%s"%s%s>)"
      R"(<saml:Issuer>%s</saml:Issuer><samlp:Status><samlp:StatusCode Value="%s"/></samlp:Status>%s</samlp:Response>)",
      s.response_id, SAMLTime(kNow), dest, irt, s.issuer, s.status, assertions);
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

xmlNode* FindByID(xmlNode* n, const std::string& id) {
  for (; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    xmlAttr* attr = xmlHasProp(n, BAD_CAST "ID");
    if (attr != nullptr) {
      xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr));
      bool match = id == reinterpret_cast<const char*>(v);
      xmlFree(v);
      if (match) return n;
    }
    if (xmlNode* found = FindByID(n->children, id)) return found;
  }
  return nullptr;
}

// Signs the element with `id` in `xml` (enveloped, exclusive c14n, the
// signature right after its Issuer), with SHA-256 unless `sha1`.
std::string Sign(const std::string& xml, const std::string& id,
                 const SPKeypair& key, bool sha1 = false) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", nullptr,
                    XML_PARSE_NONET));
  EXPECT_TRUE(doc) << xml;
  if (!doc) return "";
  xmlNode* target = FindByID(xmlDocGetRootElement(doc.get()), id);
  EXPECT_NE(target, nullptr) << id;
  if (target == nullptr) return "";
  xmlAttr* id_attr = xmlHasProp(target, BAD_CAST "ID");
  xmlAddID(nullptr, doc.get(), BAD_CAST id.c_str(), id_attr);
  xmlNode* sig = xmlSecTmplSignatureCreate(
      doc.get(), xmlSecTransformExclC14NId,
      sha1 ? xmlSecTransformRsaSha1Id : xmlSecTransformRsaSha256Id, nullptr);
  xmlNode* issuer = target->children;
  while (issuer != nullptr && issuer->type != XML_ELEMENT_NODE)
    issuer = issuer->next;
  xmlAddNextSibling(issuer, sig);
  std::string uri = "#" + id;
  xmlNode* ref = xmlSecTmplSignatureAddReference(
      sig, sha1 ? xmlSecTransformSha1Id : xmlSecTransformSha256Id, nullptr,
      BAD_CAST uri.c_str(), nullptr);
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId);
  xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId);
  xmlNode* key_info = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
  xmlSecTmplKeyInfoAddX509Data(key_info);
  xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
  ctx->signKey = xmlSecCryptoAppKeyLoadMemory(
      reinterpret_cast<const xmlSecByte*>(key.key_pem.data()),
      key.key_pem.size(), xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
  EXPECT_NE(ctx->signKey, nullptr);
  EXPECT_EQ(xmlSecCryptoAppKeyCertLoadMemory(
                ctx->signKey,
                reinterpret_cast<const xmlSecByte*>(key.cert_pem.data()),
                key.cert_pem.size(), xmlSecKeyDataFormatPem),
            0);
  EXPECT_EQ(xmlSecDSigCtxSign(ctx, sig), 0);
  xmlSecDSigCtxDestroy(ctx);
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc.get(), &out, &size);
  std::string text(reinterpret_cast<const char*>(out),
                   static_cast<size_t>(size));
  xmlFree(out);
  return text;
}

// The SAMLRequest of a sign-in start's redirect `location`, inflated; ""
// when it cannot be read.
std::string InflatedRequest(const std::string& location) {
  std::string encoded(location.substr(
      location.find('=') + 1, location.find('&') - location.find('=') - 1));
  auto b64 = net::QueryUnescape(encoded);
  auto deflated = b64 ? base::Base64Decode(*b64) : base::Result<std::string>();
  if (!b64 || !deflated) {
    ADD_FAILURE() << "no SAMLRequest in " << location;
    return "";
  }
  std::string xml(1 << 16, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(deflated->data());
  z.avail_in = static_cast<uInt>(deflated->size());
  z.next_out = reinterpret_cast<Bytef*>(xml.data());
  z.avail_out = static_cast<uInt>(xml.size());
  inflate(&z, Z_FINISH);
  xml.resize(z.total_out);
  inflateEnd(&z);
  return xml;
}

class SAMLTest : public HTTPTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kSAMLReady);
    auto idp = GenerateSPKeypair(base::FromUnix(kNow));
    auto foreign = GenerateSPKeypair(base::FromUnix(kNow));
    ASSERT_TRUE(idp && foreign);
    idp_key_ = new SPKeypair(*idp);
    foreign_key_ = new SPKeypair(*foreign);
  }

  void Configure(Server&) override {
    store_->SetSecretKey(std::string(32, 'k'));
  }

  void SetUp() override {
    HTTPTest::SetUp();
    SaveConfig(kACS, false);
  }

  // With the identity provider's metadata for `idp_cert` (PEM; "" for
  // idp_key_'s).
  void SaveConfig(std::string_view acs, bool allow_idp_initiated,
                  const std::string& idp_cert = "") {
    HTTPReply r =
        Call("POST", "/saml/config", admin_,
             base::Sprintf(
                 R"({"spEntityId":%q,"acsUrl":%q,"idpMetadataXml":%q,)"
                 R"("allowIdpInitiated":%t,"enabled":true})",
                 kEntity, acs,
                 IdPMetadata(idp_cert.empty() ? idp_key_->cert_pem : idp_cert),
                 allow_idp_initiated));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  ClientResponse Raw(std::string_view method, std::string_view target,
                     std::string_view body, net::HeaderMap h) {
    auto r = net::testkit::Do(http_->Address(), method, target, body, h);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ClientResponse{};
  }

  // Starts a sign-in; the request id from the cookie.
  std::string StartLogin() {
    ClientResponse r = Raw("GET", "/saml/login", "", {});
    EXPECT_EQ(r.status, 302) << r.body;
    std::string cookie(r.headers.Get("Set-Cookie"));
    EXPECT_TRUE(cookie.starts_with("kelvo_saml_req=")) << cookie;
    return cookie.substr(15, cookie.find(';') - 15);
  }

  // The authentication request a sign-in start sends to the provider,
  // inflated.
  std::string RequestXML() {
    ClientResponse r = Raw("GET", "/saml/login", "", {});
    EXPECT_EQ(r.status, 302) << r.body;
    return InflatedRequest(std::string(r.headers.Get("Location")));
  }

  ClientResponse PostACS(const std::string& response_xml,
                         const std::string& cookie_id) {
    net::HeaderMap h;
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie_id.empty()) h.Set("Cookie", "kelvo_saml_req=" + cookie_id);
    return Raw("POST", "/saml/acs",
               "RelayState=&SAMLResponse=" +
                   net::QueryEscape(base::Base64Encode(response_xml)),
               h);
  }

  static inline SPKeypair* idp_key_ = nullptr;
  static inline SPKeypair* foreign_key_ = nullptr;
};

// Strips the XML declaration that xmlDocDumpMemory writes.
std::string Body(const std::string& signed_doc) {
  size_t start = signed_doc.find("?>");
  return start == std::string::npos ? signed_doc : signed_doc.substr(start + 3);
}

TEST_F(SAMLTest, SignInCreatesTheAccountAndClearsTheCookie) {
  std::string id = StartLogin();
  Scenario s{.in_response_to = id};
  ClientResponse r = PostACS(
      ResponseXML(s, Body(Sign(AssertionXML(s), s.assertion_id, *idp_key_))),
      id);
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.Get("Location"), "/app");
  auto cookies = r.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("kelvo_session=klv_"));
  EXPECT_EQ(cookies[1], "kelvo_saml_req=; Path=/; Max-Age=0; HttpOnly");
  auto accounts = Call("GET", "/accounts", admin_).json();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].value("username", ""), "ann@example.com");
  EXPECT_EQ(accounts[0].value("displayName", ""), "Ann Lee");

  // A response signed as a whole (assertion unsigned) is fine too.
  std::string id2 = StartLogin();
  Scenario s2{.response_id = "_resp2",
              .assertion_id = "_assert2",
              .in_response_to = id2};
  EXPECT_EQ(PostACS(Body(Sign(ResponseXML(s2, AssertionXML(s2)), s2.response_id,
                              *idp_key_)),
                    id2)
                .status,
            302);
}

TEST_F(SAMLTest, RefusedResponses) {
  struct Case {
    std::string name;
    // Builds the posted document from the login's request id; sets the
    // cookie to send.
    std::function<std::string(const std::string& id, std::string* cookie)> make;
  };
  auto signed_assertion = [](const Scenario& s, const SPKeypair& k,
                             bool sha1 = false) {
    return Body(Sign(AssertionXML(s), s.assertion_id, k, sha1));
  };
  std::string other_browser = StartLogin();
  std::vector<Case> cases = {
      {"unsigned",
       [](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         return ResponseXML(s, AssertionXML(s));
       }},
      {"foreign key",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         return ResponseXML(s, signed_assertion(s, *foreign_key_));
       }},
      {"foreign key on the response",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         return Body(Sign(ResponseXML(s, AssertionXML(s)), s.response_id,
                          *foreign_key_));
       }},
      {"tampered",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         std::string a = signed_assertion(s, *idp_key_);
         a.replace(a.find("ann@example.com"), 15, "bob@example.com");
         return ResponseXML(s, a);
       }},
      {"wrapped: unsigned assertion first",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         Scenario evil = s;
         evil.assertion_id = "_evil";
         evil.name_id = "admin";
         return ResponseXML(
             s, AssertionXML(evil) + signed_assertion(s, *idp_key_));
       }},
      {"wrapped: signed assertion hidden in Extensions",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         Scenario evil = s;
         evil.assertion_id = "_evil";
         evil.name_id = "admin";
         std::string xml = ResponseXML(s, AssertionXML(evil));
         xml.insert(xml.find("<samlp:Status>"),
                    "<samlp:Extensions>" + signed_assertion(s, *idp_key_) +
                        "</samlp:Extensions>");
         return xml;
       }},
      {"SHA-1",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         return ResponseXML(s, signed_assertion(s, *idp_key_, /*sha1=*/true));
       }},
      {"wrong audience",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id, .audience = "https://other.test"};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"expired",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id,
                    .not_before = kNow - 900,
                    .not_on_or_after = kNow - 181};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"subject confirmation expired",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id,
                    .not_on_or_after = kNow - 181,
                    .conditions_end = false};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"not yet valid",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id, .not_before = kNow + 181};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"no NotOnOrAfter",
       [&](const std::string& id, std::string*) {
         Scenario s{
             .in_response_to = id, .conditions_end = false, .scd_end = false};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"wrong destination",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id,
                    .destination = "http://evil.test/saml/acs"};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"wrong recipient",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id,
                    .recipient = "http://evil.test/saml/acs"};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"another browser's request",
       [&](const std::string& id, std::string*) {
         (void)id;
         Scenario s{.in_response_to = other_browser};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"a request never issued",
       [&](const std::string&, std::string* cookie) {
         *cookie = "_never-issued";
         Scenario s{.in_response_to = "_never-issued"};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"no request-id cookie",
       [&](const std::string& id, std::string* cookie) {
         cookie->clear();
         Scenario s{.in_response_to = id};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"IdP-initiated with the flag off",
       [&](const std::string&, std::string*) {
         Scenario s;
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"DOCTYPE",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id};
         return "<!DOCTYPE r [<!ENTITY x \"y\">]>" +
                ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"failure status",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id,
                    .status = "urn:oasis:names:tc:SAML:2.0:status:Requester"};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
      {"wrong issuer",
       [&](const std::string& id, std::string*) {
         Scenario s{.in_response_to = id,
                    .issuer = "https://evil.test/metadata"};
         return ResponseXML(s, signed_assertion(s, *idp_key_));
       }},
  };
  for (const Case& c : cases) {
    std::string id = StartLogin();
    std::string cookie = id;
    std::string xml = c.make(id, &cookie);
    ClientResponse r = PostACS(xml, cookie);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "saml: invalid assertion\n") << c.name;
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << c.name;
  }
  EXPECT_EQ(Call("GET", "/accounts", admin_).body, "[]\n");
}

TEST_F(SAMLTest, RequestIdsAndAssertionsAreUsedOnce) {
  std::string id = StartLogin();
  Scenario s{.in_response_to = id};
  std::string xml =
      ResponseXML(s, Body(Sign(AssertionXML(s), s.assertion_id, *idp_key_)));
  EXPECT_EQ(PostACS(xml, id).status, 302);
  EXPECT_EQ(PostACS(xml, id).status, 403);  // the request was answered

  // IdP-initiated: allowed by the flag, still once per assertion.
  SaveConfig(kACS, true);
  Scenario unsolicited{.assertion_id = "_unsolicited"};
  std::string u =
      ResponseXML(unsolicited, Body(Sign(AssertionXML(unsolicited),
                                         unsolicited.assertion_id, *idp_key_)));
  EXPECT_EQ(PostACS(u, "").status, 302);
  ClientResponse replay = PostACS(u, "");
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, "saml: invalid assertion\n");
  // Even a fresh request of this browser cannot carry a used assertion.
  std::string id2 = StartLogin();
  Scenario again{.in_response_to = id2};
  EXPECT_EQ(
      PostACS(ResponseXML(again, Body(Sign(AssertionXML(again),
                                           again.assertion_id, *idp_key_))),
              id2)
          .status,
      403);
}

// Servers of the SAML library are kept between requests: a configuration
// saved since serves the very next request all the same, on either side.
TEST_F(SAMLTest, ASavedConfigurationTakesEffectAtOnce) {
  int n = 0;
  auto signed_by = [&](const SPKeypair& key, const std::string& id) {
    ++n;
    Scenario s{.response_id = "_resp_" + std::to_string(n),
               .assertion_id = "_assert_" + std::to_string(n),
               .in_response_to = id};
    return ResponseXML(s, Body(Sign(AssertionXML(s), s.assertion_id, key)));
  };
  std::string id = StartLogin();
  ASSERT_EQ(PostACS(signed_by(*idp_key_, id), id).status, 302);

  // The identity provider moves to another key: the old one is refused
  // at once, the new one taken; and back again.
  SaveConfig(kACS, false, foreign_key_->cert_pem);
  id = StartLogin();
  EXPECT_EQ(PostACS(signed_by(*idp_key_, id), id).status, 403);
  EXPECT_EQ(PostACS(signed_by(*foreign_key_, id), id).status, 302);
  SaveConfig(kACS, false);
  id = StartLogin();
  EXPECT_EQ(PostACS(signed_by(*foreign_key_, id), id).status, 403);
  EXPECT_EQ(PostACS(signed_by(*idp_key_, id), id).status, 302);

  // Our own entity id changes: the next request is issued under it.
  HTTPReply saved =
      Call("POST", "/saml/config", admin_,
           base::Sprintf(R"({"spEntityId":%q,"acsUrl":%q,"enabled":true})",
                         "https://other.test/saml/metadata", kACS));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(
      RequestXML().find(">https://other.test/saml/metadata</saml:Issuer>"),
      std::string::npos)
      << RequestXML();
}

TEST_F(SAMLTest, OversizedFormIsABadForm) {
  net::HeaderMap h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  ClientResponse r =
      Raw("POST", "/saml/acs",
          "SAMLResponse=" + std::string(kSAMLMaxFormBytes, 'A'), h);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "saml: bad form\n");
}

TEST_F(SAMLTest, SignInStartCookieAndRequest) {
  ClientResponse r = Raw("GET", "/saml/login", "", {});
  ASSERT_EQ(r.status, 302) << r.body;
  std::string location(r.headers.Get("Location"));
  EXPECT_TRUE(location.starts_with("https://idp.test/sso?SAMLRequest="))
      << location;
  EXPECT_NE(location.find("SigAlg=http%3A%2F%2Fwww.w3.org%2F2001%2F04%"
                          "2Fxmldsig-more%23rsa-sha256"),
            std::string::npos)
      << location;
  EXPECT_NE(location.find("&Signature="), std::string::npos);
  std::string cookie(r.headers.Get("Set-Cookie"));
  std::string id = cookie.substr(15, cookie.find(';') - 15);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(
      cookie,
      base::Sprintf(
          "kelvo_saml_req=%s; Path=/; Expires=Tue, 14 Nov 2023 22:23:20 GMT; "
          "HttpOnly",
          id));
  // The request itself: deflated, asks for a POST answer at our consumer.
  std::string xml = InflatedRequest(location);
  EXPECT_NE(xml.find("ID=\"" + id + "\""), std::string::npos) << xml;
  EXPECT_NE(
      xml.find(
          "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\""),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find(std::string(">") + kEntity + "</saml:Issuer>"),
            std::string::npos)
      << xml;

  // Over https the cookie must cross sites with the identity provider's post.
  SaveConfig("https://coord.test/saml/acs", false);
  cookie =
      std::string(Raw("GET", "/saml/login", "", {}).headers.Get("Set-Cookie"));
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; Secure; SameSite=None")) << cookie;
}

TEST_F(SAMLTest, MetadataIsOurDocument) {
  ClientResponse r = Raw("GET", "/saml/metadata", "", {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/samlmetadata+xml");
  auto cfg = store_->GetSAMLConfig(ctx_);
  ASSERT_TRUE(cfg && cfg->has_value());
  std::string cert = PEMBody((*cfg)->sp_cert);
  std::string key_info = base::Sprintf(R"(      <ds:KeyInfo>
        <ds:X509Data>
          <ds:X509Certificate>%s</ds:X509Certificate>
        </ds:X509Data>
      </ds:KeyInfo>
)",
                                       cert);
  EXPECT_EQ(
      r.body,
      base::Sprintf(
          R"(<EntityDescriptor xmlns="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="%s">
  <SPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol" AuthnRequestsSigned="true" WantAssertionsSigned="true">
    <KeyDescriptor use="signing">
%s    </KeyDescriptor>
    <KeyDescriptor use="encryption">
%s    </KeyDescriptor>
    <AssertionConsumerService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="%s" index="1" isDefault="true"/>
  </SPSSODescriptor>
</EntityDescriptor>
)",
          kEntity, key_info, key_info, kACS));
}

TEST_F(SAMLTest, ConfigKeepsTheKeyPairAndNeverShowsIt) {
  auto first = store_->GetSAMLConfig(ctx_);
  ASSERT_TRUE(first && first->has_value());
  HTTPReply info = Call("GET", "/saml/config", admin_);
  EXPECT_TRUE(info.json().value("hasKeypair", false));
  EXPECT_TRUE(info.json().value("hasIdpMetadataXml", false));
  EXPECT_EQ(info.body.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(info.body.find("CERTIFICATE"), std::string::npos);
  SaveConfig(kACS, false);
  auto second = store_->GetSAMLConfig(ctx_);
  EXPECT_EQ((*second)->sp_key, (*first)->sp_key);
  EXPECT_EQ((*second)->sp_cert, (*first)->sp_cert);
}

TEST(SAMLKeypairTest, FieldsAreAsPublished) {
  const int64_t now = 1700000000;
  auto pair = GenerateSPKeypair(base::FromUnix(now));
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_TRUE(pair->key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(pair->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  BIO* bio = BIO_new_mem_buf(pair->cert_pem.data(),
                             static_cast<int>(pair->cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                            sizeof cn);
  EXPECT_STREQ(cn, "KelvoVorsk SAML SP");
  EXPECT_EQ(
      X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)),
      0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
  const time_t before = now - 3600 - 1, start = now - 3600;
  EXPECT_EQ(
      X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&before)),
      1);
  time_t after_start = start + 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &after_start), -1);
  time_t ten_years = now + 10LL * 365 * 24 * 3600;
  time_t past_end = ten_years + 1, before_end = ten_years - 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &past_end), -1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &before_end), 1);
  EXPECT_EQ(X509_get_key_usage(cert),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_ext_count(cert), 1);
  X509_free(cert);
}

TEST(SAMLReadersTest, EmailAndDisplayName) {
  auto attr = [](std::string name, std::string friendly,
                 std::vector<std::string> values) {
    return SAMLAttribute{std::move(name), std::move(friendly),
                         std::move(values)};
  };
  struct Case {
    std::string name;
    SAMLAssertionData data;
    std::string email, display;
  };
  for (const Case& c : std::vector<Case>{
           {"name id only", {{}, "n@x"}, "n@x", ""},
           {"nothing", {{}, std::nullopt}, "", ""},
           {"email by name",
            {{attr("EmailAddress", "", {"a@x"})}, "n@x"},
            "a@x",
            ""},
           {"email by friendly name",
            {{attr("urn:oid:0.9", "mail-Email", {"f@x"})}, "n@x"},
            "f@x",
            ""},
           {"empty first value skipped",
            {{attr("email", "", {"", "z@x"}), attr("mail", "EMAIL", {"y@x"})},
             "n@x"},
            "y@x",
            ""},
           {"no email attribute", {{attr("uid", "", {"u"})}, "n@x"}, "n@x", ""},
           {"given name first",
            {{attr("givenName", "", {"Ann"}),
              attr("displayName", "", {"Ann Lee"})},
             "n"},
            "n",
            "Ann"},
           {"username never",
            {{attr("userName", "", {"ann"}), attr("cn", "fullName", {"Ann L"})},
             "n"},
            "n",
            "Ann L"},
           {"empty value kept",
            {{attr("displayName", "", {""}), attr("name", "", {"X"})}, "n"},
            "n",
            ""},
           {"no value skipped",
            {{attr("displayName", "", {}), attr("name", "", {"X"})}, "n"},
            "n",
            "X"},
       }) {
    EXPECT_EQ(SAMLEmail(c.data), c.email) << c.name;
    EXPECT_EQ(SAMLDisplayName(c.data), c.display) << c.name;
  }
}

TEST(SAMLBuildTest, MetadataSourcesAndFailures) {
  auto pair = GenerateSPKeypair(base::FromUnix(kNow));
  ASSERT_TRUE(pair);
  record::SAMLConfig cfg{.sp_entity_id = kEntity,
                         .acs_url = kACS,
                         .sp_cert = pair->cert_pem,
                         .sp_key = pair->key_pem};
  base::Context ctx;
  EXPECT_EQ(BuildSAMLSP(cfg, ctx).error().text(),
            "saml: no IdP metadata (set idpMetadataUrl or idpMetadataXml)");
  net::testkit::FakeServer md;
  md.On("GET /md", {.body = IdPMetadata(pair->cert_pem)});
  cfg.idp_metadata_url = md.URL() + "/md";
  auto sp = BuildSAMLSP(cfg, ctx);
  ASSERT_TRUE(sp) << sp.error().text();
  EXPECT_EQ(sp->idp_entity_id, kIdPEntity);
  EXPECT_EQ(sp->idp_redirect_sso_url, "https://idp.test/sso");
  EXPECT_EQ(md.RequestCount(), 1u);
  // XML wins over the URL, which is then never fetched.
  cfg.idp_metadata_xml = IdPMetadata(pair->cert_pem);
  ASSERT_TRUE(BuildSAMLSP(cfg, ctx));
  EXPECT_EQ(md.RequestCount(), 1u);

  struct Case {
    std::string name;
    std::function<void(record::SAMLConfig&)> edit;
    std::string want_prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"no key", [](auto& c) { c.sp_key.clear(); },
            "saml: SP keypair not configured"},
           {"foreign key",
            [&](auto& c) {
              c.sp_key = GenerateSPKeypair(base::FromUnix(kNow))->key_pem;
            },
            "saml: parse SP keypair: "},
           {"garbage key", [](auto& c) { c.sp_key = "x"; },
            "saml: parse SP keypair: "},
           {"DOCTYPE",
            [](auto& c) {
              c.idp_metadata_xml =
                  "<!DOCTYPE x [<!ENTITY a SYSTEM "
                  "\"file:///etc/passwd\">]><x>&a;</x>";
            },
            "saml: idp metadata: DOCTYPE is not allowed"},
           {"not an IdP", [](auto& c) { c.idp_metadata_xml = "<x/>"; },
            "saml: idp metadata: "},
           {"bad acsUrl", [](auto& c) { c.acs_url = "ftp://x/acs"; },
            "saml: parse acsUrl: "},
       }) {
    record::SAMLConfig bad = cfg;
    c.edit(bad);
    auto r = BuildSAMLSP(bad, ctx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want_prefix))
        << c.name << ": " << r.error().text();
  }

  // A sound pair whose key is not RSA is refused, and says why.
  SPKeypair ec = ECKeypair();
  ASSERT_TRUE(ec.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  record::SAMLConfig ec_cfg = cfg;
  ec_cfg.sp_cert = ec.cert_pem;
  ec_cfg.sp_key = ec.key_pem;
  auto refused = BuildSAMLSP(ec_cfg, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "saml: SP key is not a signer: an RSA key is required");

  // A stalled metadata URL ends with the caller's request.
  cfg.idp_metadata_xml.clear();
  md.On("GET /md", {.delay = std::chrono::hours(1)});
  auto [short_ctx, cancel] =
      base::WithTimeout(ctx, std::chrono::milliseconds(200));
  auto stalled = BuildSAMLSP(cfg, short_ctx);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().text().starts_with("saml: idp metadata: "))
      << stalled.error().text();
  cancel();
}

}  // namespace
}  // namespace kelvo::api::saml_test
