// Building the service provider for one request, our metadata, and the
// authentication request.

// The SAML library after the headers it needs first (saml_lasso.h).
// clang-format off
#include "api/saml_lasso.h"
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_request_abstract.h>
// clang-format on

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/saml.h"
#include "api/saml_xml.h"
#include "base/crypto.h"
#include "base/format.h"
#include "net/client.h"
#include "net/url_parts.h"

namespace kelvo::api {
namespace {

namespace x = samlxml;

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// BIO_new_mem_buf reads s's bytes in place without copying, so s must outlive the BIO.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& s) {
  return std::unique_ptr<BIO, BioFree>(
      BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The identity provider's metadata text: the stored XML, else the URL's.
base::Result<std::string> IdPMetadataText(const record::SAMLConfig& cfg,
                                          const base::Context& ctx) {
  // Stored XML takes precedence over the URL.
  if (!cfg.idp_metadata_xml.empty()) return cfg.idp_metadata_xml;
  if (cfg.idp_metadata_url.empty()) {
    return base::Fail(
        "saml: no IdP metadata (set idpMetadataUrl or idpMetadataXml)");
  }
  // One client is created on first use, shared by every call and never deleted.
  static const net::Client* client = new net::Client();
  net::Options opts;
  opts.timeout = kSAMLMetadataTimeout;
  opts.max_body_bytes = kSAMLMetadataMaxBytes;
  auto resp = client->Do(ctx, net::Request("GET", cfg.idp_metadata_url), opts);
  if (!resp) return base::Fail("saml: idp metadata: %w", resp.error());
  // Any status other than 200 fails.
  if (resp->status != 200)
    return base::Fail("saml: idp metadata: status %d", resp->status);
  return std::move(resp->body);
}

}  // namespace

// lasso_init runs exactly once, even when several threads call this at the same time.
void SAMLGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { lasso_init(); });
}

// Checks our key pair, then loads the identity provider's metadata, extracts its entity, entity ID
// and redirect SSO URL, and checks acsUrl.
base::Result<SAMLSP> BuildSAMLSP(const record::SAMLConfig& cfg,
                                 const base::Context& ctx) {
  SAMLGlobalInit();
  if (cfg.sp_cert.empty() || cfg.sp_key.empty())
    return base::Fail("saml: SP keypair not configured");
  // Both PEMs are parsed before either result is checked, so a missing key is reported ahead of a
  // missing certificate.
  auto key_bio = MemBio(cfg.sp_key);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  auto cert_bio = MemBio(cfg.sp_cert);
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    return base::Fail("saml: parse SP keypair: %s",
                      "no private key in the key PEM");
  if (!cert)
    return base::Fail("saml: parse SP keypair: %s",
                      "no certificate in the certificate PEM");
  // The certificate's public key must belong to the private key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return base::Fail("saml: parse SP keypair: %s",
                      "private key does not match public key");
  }
  // The first i2d call only measures the length; the second writes into der and advances out.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0)
    return base::Fail("saml: parse SP cert: %s",
                      "cannot encode the certificate");
  std::string der(static_cast<size_t>(der_len), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  // Requests are signed RSA-SHA256: any other key, sound as it may be,
  // cannot sign them.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return base::Fail("saml: SP key is not a signer: an RSA key is required");

  // The DER certificate in base64 is what the metadata publishes as X509Certificate.
  SAMLSP sp{.cfg = cfg, .cert_der_base64 = base::Base64Encode(der)};
  // An error already starting with "saml: " passes through unchanged; any other error gets the
  // "saml: idp metadata: " prefix.
  auto md = IdPMetadataText(cfg, ctx);
  if (!md) {
    if (md.error().text().starts_with("saml: "))
      return base::Unexpected(md.error());
    return base::Fail("saml: idp metadata: %w", md.error());
  }
  auto doc = x::Parse(*md);
  if (!doc) return base::Fail("saml: idp metadata: %w", doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  xmlNode* entity = nullptr;
  // Takes the first EntityDescriptor the walk meets that has a direct IDPSSODescriptor child,
  // which works both for a bare descriptor and for one inside a list.
  x::Walk(root, [&](xmlNode* n) {
    if (x::Is(n, x::kNSMetadata, "EntityDescriptor") &&
        x::Child(n, x::kNSMetadata, "IDPSSODescriptor") != nullptr) {
      entity = n;
      return false;
    }
    return true;
  });
  // The entity must carry a non-empty entityID.
  if (entity == nullptr || x::Attr(entity, "entityID").empty()) {
    return base::Fail("saml: idp metadata: %s",
                      "no EntityDescriptor with an IDPSSODescriptor");
  }
  sp.idp_entity_id = x::Attr(entity, "entityID");
  // The loop stops at the first IDPSSODescriptor holding a redirect SingleSignOnService; without
  // one the URL stays empty and SAMLLogin answers 502.
  for (xmlNode* d = entity->children;
       d != nullptr && sp.idp_redirect_sso_url.empty(); d = d->next) {
    if (!x::Is(d, x::kNSMetadata, "IDPSSODescriptor")) continue;
    for (xmlNode* svc = d->children; svc != nullptr; svc = svc->next) {
      if (x::Is(svc, x::kNSMetadata, "SingleSignOnService") &&
          x::Attr(svc, "Binding") == kSAMLBindingRedirect) {
        sp.idp_redirect_sso_url = x::Attr(svc, "Location");
        break;
      }
    }
  }
  // The library reads the entity alone, never the text around it.
  xmlBufferPtr buf = xmlBufferCreate();
  // Serialises only the entity subtree, with no indentation.
  xmlNodeDump(buf, doc->get(), entity, 0, 0);
  sp.idp_metadata.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                         static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);

  // acsUrl must parse as a request URL; the parsed value itself is discarded.
  if (auto acs = net::ParseRequestURL("GET", cfg.acs_url); !acs) {
    return base::Fail("saml: parse acsUrl: %w", acs.error());
  }
  // The metadata URL is the entity ID when that parses as a URL, otherwise acsUrl.
  sp.metadata_url = net::ParseRequestURL("GET", cfg.sp_entity_id)
                        ? cfg.sp_entity_id
                        : cfg.acs_url;
  return sp;
}

// Renders our EntityDescriptor with the certificate and the POST consumer.
base::Result<std::string> RenderSPMetadata(const SAMLSP& sp) {
  using C = const xmlChar*;
  // libxml reads these as C strings up to the NUL, so s is only valid for views over
  // NUL-terminated text.
  auto s = [](std::string_view v) { return reinterpret_cast<C>(v.data()); };
  x::Doc doc(xmlNewDoc(s("1.0")));
  xmlNode* root =
      xmlNewDocNode(doc.get(), nullptr, s("EntityDescriptor"), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  // The metadata namespace is the default one with no prefix; the signature namespace uses the
  // "ds" prefix.
  xmlNs* md = xmlNewNs(root, s(x::kNSMetadata), nullptr);
  xmlNs* ds = xmlNewNs(root, s(x::kNSDSig), s("ds"));
  xmlSetNs(root, md);
  xmlNewProp(root, s("entityID"), s(sp.cfg.sp_entity_id.c_str()));
  xmlNode* spsso = xmlNewChild(root, md, s("SPSSODescriptor"), nullptr);
  xmlNewProp(spsso, s("protocolSupportEnumeration"),
             s("urn:oasis:names:tc:SAML:2.0:protocol"));
  // We declare that our requests are signed and that we want signed assertions.
  xmlNewProp(spsso, s("AuthnRequestsSigned"), s("true"));
  xmlNewProp(spsso, s("WantAssertionsSigned"), s("true"));
  // The same certificate is published for both signing and encryption, so an identity provider may
  // encrypt assertions to our key.
  for (const char* use : {"signing", "encryption"}) {
    xmlNode* kd = xmlNewChild(spsso, md, s("KeyDescriptor"), nullptr);
    xmlNewProp(kd, s("use"), s(use));
    xmlNode* ki = xmlNewChild(kd, ds, s("KeyInfo"), nullptr);
    xmlNode* xd = xmlNewChild(ki, ds, s("X509Data"), nullptr);
    // xmlNewTextChild escapes the text it is given.
    xmlNewTextChild(xd, ds, s("X509Certificate"),
                    s(sp.cert_der_base64.c_str()));
  }
  // A single POST consumer at acsUrl, index 1, marked as the default.
  xmlNode* acs = xmlNewChild(spsso, md, s("AssertionConsumerService"), nullptr);
  xmlNewProp(acs, s("Binding"), s(kSAMLBindingPOST));
  xmlNewProp(acs, s("Location"), s(sp.cfg.acs_url.c_str()));
  xmlNewProp(acs, s("index"), s("1"));
  xmlNewProp(acs, s("isDefault"), s("true"));

  // The output is indented and has no XML declaration.
  xmlBufferPtr buf = xmlBufferCreate();
  xmlSaveCtxtPtr save =
      xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
  if (save == nullptr) {
    xmlBufferFree(buf);
    return base::Fail("saml: render metadata failed");
  }
  // The save context is closed before the buffer is read, which flushes all output into it.
  long rc = xmlSaveDoc(save, doc.get());
  xmlSaveClose(save);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                  static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  // The buffer is freed before a failed save is reported.
  if (rc < 0) return base::Fail("saml: render metadata failed");
  return out;
}

namespace samllasso {
namespace {

// Servers between requests, each under the digest of its inputs; the most
// recently returned first. Two per configuration serve requests that
// overlap; a few configurations (tenants, or one that changed) are kept,
// the least recently used dropped first.
constexpr size_t kKeptPerInputs = 2;
constexpr size_t kKeptInputs = 8;

// The mutex guards the list; its front holds the most recently returned inputs.
struct KeptServers {
  std::mutex mu;
  std::list<std::pair<std::string, std::vector<ServerPtr>>> by_inputs;
};

// Created once on the heap and never destroyed, so a lease that ends late still finds it valid.
KeptServers& Kept() {
  static KeptServers* kept = new KeptServers();
  return *kept;
}

base::Result<ServerPtr> Build(const SAMLSP& sp, const std::string& metadata) {
  // Without the certificate: our metadata already publishes it, and the
  // library would first try the PEM text as a file name (leaking a handle
  // in the XML security library each time).
  ServerPtr server(lasso_server_new_from_buffers(
      metadata.c_str(), sp.cfg.sp_key.c_str(), nullptr, nullptr));
  // A null server means the library refused our metadata or key.
  if (!server)
    return base::Fail("the SAML library refused our metadata or key pair");
  // The library's default is RSA-SHA1.
  server->signature_method = LASSO_SIGNATURE_METHOD_RSA_SHA256;
  // The identity provider is added from the single entity extracted in BuildSAMLSP.
  int rc = lasso_server_add_provider_from_buffer(
      server.get(), LASSO_PROVIDER_ROLE_IDP, sp.idp_metadata.c_str(), nullptr,
      nullptr);
  if (rc != 0) return base::Fail("idp metadata: %s", lasso_strerror(rc));
  return server;
}

// Each piece with its length first, so no two sets of pieces read alike.
std::string InputsDigest(const std::string& metadata, const SAMLSP& sp) {
  base::Sha256Stream digest;
  for (std::string_view piece :
       {std::string_view(metadata), std::string_view(sp.cfg.sp_key),
        std::string_view(sp.idp_metadata)}) {
    // With length prefixes, "ab","c" hashes "2:ab1:c" and "a","bc" hashes "1:a2:bc", so the two
    // never collide.
    digest.Update(std::to_string(piece.size()) + ":");
    digest.Update(piece);
  }
  return digest.Final();
}

}  // namespace

// A moved-from lease holds no server and gives nothing back.
ServerLease::~ServerLease() {
  if (!server_) return;
  KeptServers& kept = Kept();
  std::lock_guard lock(kept.mu);
  auto it = std::find_if(kept.by_inputs.begin(), kept.by_inputs.end(),
                         [&](const auto& e) { return e.first == inputs_; });
  // New inputs go to the front; with more than eight, the back entry and its servers are dropped.
  if (it == kept.by_inputs.end()) {
    kept.by_inputs.emplace_front(inputs_, std::vector<ServerPtr>{});
    if (kept.by_inputs.size() > kKeptInputs) kept.by_inputs.pop_back();
  } else {
    // Known inputs move to the front as most recently returned.
    kept.by_inputs.splice(kept.by_inputs.begin(), kept.by_inputs, it);
  }
  auto& servers = kept.by_inputs.front().second;
  // A third server for the same inputs is not kept; it is released when the lease's pointer is
  // destroyed.
  if (servers.size() < kKeptPerInputs) servers.push_back(std::move(server_));
}

// Our metadata is rendered on every call, because it is part of the inputs digest.
base::Result<ServerLease> LeaseServer(const SAMLSP& sp) {
  SAMLGlobalInit();
  auto metadata = RenderSPMetadata(sp);
  if (!metadata) return base::Unexpected(metadata.error());
  std::string inputs = InputsDigest(*metadata, sp);
  {
    KeptServers& kept = Kept();
    std::lock_guard lock(kept.mu);
    // Takes the most recently returned server; an emptied entry stays in the list.
    for (auto& [digest, servers] : kept.by_inputs) {
      if (digest != inputs || servers.empty()) continue;
      ServerPtr server = std::move(servers.back());
      servers.pop_back();
      return ServerLease(std::move(inputs), std::move(server));
    }
  }
  // Building happens outside the lock, so concurrent misses may each build their own server.
  auto server = Build(sp, *metadata);
  if (!server) return base::Unexpected(server.error());
  return ServerLease(std::move(inputs), std::move(*server));
}

}  // namespace samllasso

base::Result<SAMLAuthnRequest> MakeSAMLAuthnRequest(const SAMLSP& sp) {
  auto server = samllasso::LeaseServer(sp);
  if (!server) return base::Fail("build authn request: %w", server.error());
  samllasso::LoginPtr login(lasso_login_new(server->get()));
  if (!login)
    return base::Fail("build authn request: %s", "cannot start a login");
  // The request is addressed to the identity provider for the HTTP-Redirect binding.
  int rc = lasso_login_init_authn_request(login.get(), sp.idp_entity_id.c_str(),
                                          LASSO_HTTP_METHOD_REDIRECT);
  if (rc != 0) return base::Fail("build authn request: %s", lasso_strerror(rc));
  LassoProfile* profile = LASSO_PROFILE(login.get());
  LassoSamlp2AuthnRequest* req = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
  // The old binding string is freed before it is replaced, asking for the response by POST to our
  // consumer.
  g_free(req->ProtocolBinding);
  req->ProtocolBinding = g_strdup(LASSO_SAML2_METADATA_BINDING_POST);
  if (req->NameIDPolicy != nullptr) req->NameIDPolicy->AllowCreate = TRUE;
  rc = lasso_login_build_authn_request_msg(login.get());
  if (rc != 0) return base::Fail("redirect: %s", lasso_strerror(rc));
  // This ID is what the consumer later matches InResponseTo against, through the cookie and the
  // pending state.
  const char* id = LASSO_SAMLP2_REQUEST_ABSTRACT(profile->request)->ID;
  if (id == nullptr || profile->msg_url == nullptr) {
    return base::Fail("redirect: %s", "the library made no request");
  }
  // The strings are copied into the result before login and lease are destroyed at return.
  return SAMLAuthnRequest{.id = id, .redirect_url = profile->msg_url};
}

}  // namespace kelvo::api
