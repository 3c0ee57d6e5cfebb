// The SAML 2.0 service provider: our key pair, our metadata, the service
// provider built afresh for each request from the stored configuration,
// the validation of a posted response, and the server-side record of the
// request ids we issued and the assertions we accepted.
//
//   auto sp = BuildSAMLSP(cfg, ctx);            // per request
//   if (!sp) ... 502 "saml: " + sp.error().text() ...
//   auto md = RenderSPMetadata(*sp);            // GET /saml/metadata
//
// The protocol work (request signing, response parsing and signature
// checks) runs on the SAML library (Lasso, GPL-2.0-or-later with an
// OpenSSL exception); our own XML parsing (metadata, the pre-checks of a
// response) uses libxml2 without network access, entities or DOCTYPE.
// The library's server objects are kept between requests made from the
// same bytes (saml_lasso.h); its other objects never outlive the call that
// made them.
//
// Thread-safe: free functions; SAMLState and the kept servers lock
// themselves. Call SAMLGlobalInit
// once from main before any thread starts.
#ifndef KELVO_API_SAML_H_
#define KELVO_API_SAML_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "record/settings.h"

namespace kelvo::api {

inline constexpr std::string_view kSAMLRequestCookie = "kelvo_saml_req";
inline constexpr std::string_view kSAMLBindingRedirect =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kSAMLBindingPOST =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
// Clock skew allowed between us and the identity provider.
inline constexpr int64_t kSAMLSkewSeconds = 180;
// Bounds of the identity provider's metadata fetched from a URL.
inline constexpr auto kSAMLMetadataTimeout = std::chrono::seconds(15);
inline constexpr int64_t kSAMLMetadataMaxBytes = 10 << 20;
// The largest assertion-consumer form read.
inline constexpr int64_t kSAMLMaxFormBytes = 2 << 20;

// Initialises the SAML library (and with it the XML security library).
// Later calls do nothing.
void SAMLGlobalInit();

// A self-signed signing pair: an RSA-2048 key (PKCS #1 PEM, "RSA PRIVATE
// KEY") and a certificate (serial 1, common name "KelvoVorsk SAML SP",
// valid from an hour before `now` for ten years, key usage digital
// signature and key encipherment only).
struct SPKeypair {
  std::string cert_pem;
  std::string key_pem;
};
base::Result<SPKeypair> GenerateSPKeypair(base::SystemTime now);

// Everything a request needs of the service provider, checked.
struct SAMLSP {
  record::SAMLConfig cfg;
  std::string cert_der_base64;  // our certificate for the metadata
  std::string metadata_url;     // spEntityId as a URL, else acsUrl
  std::string idp_metadata;     // the identity provider's metadata text
  std::string idp_entity_id;
  // The first HTTP-Redirect single-sign-on service's address ("" if none).
  std::string idp_redirect_sso_url;
};

// Builds the service provider from the configuration; the first failure
// ends it ("saml: SP keypair not configured", "saml: parse SP keypair: %w",
// "saml: parse SP cert: %w", "saml: SP key is not a signer: an RSA key is
// required", "saml: idp metadata: %w", "saml: parse acsUrl: %w"). The metadata
// URL is fetched under `ctx`, within kSAMLMetadataTimeout and
// kSAMLMetadataMaxBytes.
base::Result<SAMLSP> BuildSAMLSP(const record::SAMLConfig& cfg,
                                 const base::Context& ctx);

// Our metadata document: EntityDescriptor with one SPSSODescriptor (signed
// requests, signed assertions wanted), signing and encryption keys and the
// HTTP-POST consumer at acsUrl; two-space indent, no XML declaration.
base::Result<std::string> RenderSPMetadata(const SAMLSP& sp);

// An authentication request ready to send.
struct SAMLAuthnRequest {
  std::string id;
  std::string redirect_url;
};
// Makes a signed HTTP-Redirect request asking for an HTTP-POST response.
// Errors: "build authn request: ..." or "redirect: ...".
base::Result<SAMLAuthnRequest> MakeSAMLAuthnRequest(const SAMLSP& sp);

// What the coordinator reads of an accepted assertion.
struct SAMLAttribute {
  std::string name;
  std::string friendly_name;
  std::vector<std::string> values;
};
struct SAMLAssertionData {
  std::vector<SAMLAttribute> attributes;  // every statement's, in order
  std::optional<std::string> name_id;     // the subject's, when present
};
// The e-mail: the first attribute whose "name friendly-name" holds
// "email" (any case) with a non-empty first value, else the name id; ""
// when neither.
std::string SAMLEmail(const SAMLAssertionData& a);
// The first attribute whose "name friendly-name" holds "name" but not
// "username" and has a value: its first value; else "".
std::string SAMLDisplayName(const SAMLAssertionData& a);

// Request ids issued (10 minutes, used once) and assertion ids accepted
// (until they expire), kept per tenant and bounded.
class SAMLState {
 public:
  void IssueRequest(const std::string& tenant, const std::string& id,
                    int64_t now);
  // True when `id` was issued to the tenant within 10 minutes and not yet
  // used.
  bool RequestPending(const std::string& tenant, const std::string& id,
                      int64_t now);
  // Marks a pending request used; false when it is not pending.
  bool UseRequest(const std::string& tenant, const std::string& id,
                  int64_t now);
  // Records an accepted assertion id kept until `keep_until`; false when it
  // was already accepted (a replay).
  bool AcceptAssertion(const std::string& tenant, const std::string& id,
                       int64_t keep_until, int64_t now);

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, int64_t>>
      requests_;  // id -> issued
  std::map<std::string, std::map<std::string, int64_t>>
      assertions_;  // id -> keep until
};

// What a response is checked against.
struct SAMLCheck {
  std::string tenant;
  // The request-id cookie's value ("" when absent).
  std::string cookie_request_id;
  int64_t now = 0;  // Unix seconds
};
// Validates a posted SAMLResponse (base64) and records its request id as
// used and its assertion as accepted. The error says why, for the log
// only; it never holds the assertion.
base::Result<SAMLAssertionData> ValidateSAMLResponse(
    const SAMLSP& sp, SAMLState& state, std::string_view saml_response,
    const SAMLCheck& check);

// The SAML library's parse of an assertion element, for the readers above.
// Exposed for tests.
base::Result<SAMLAssertionData> ReadSAMLAssertionXML(std::string_view xml);

}  // namespace kelvo::api

#endif  // KELVO_API_SAML_H_
