// SAML sign-in routes: settings, our metadata, the sign-in start and the
// assertion consumer. A refused response answers "saml: invalid assertion"
// and logs why, never the assertion itself.
#include <string>

#include "api/login_session.h"
#include "api/reply.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/saml.h"
#include "api/server.h"
#include "api/sso.h"
#include "base/log.h"
#include "base/text.h"
#include "net/cookie.h"
#include "net/urlencoded.h"

namespace kelvo::api {
namespace {

// Answers with the stored settings but never with key material: only hasKeypair and
// hasIdpMetadataXml say whether those are present.
void GetSAML(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto cfg = s.Store(r).GetSAMLConfig(r.context());
  if (!cfg) {
    net::WriteError(w, 500, cfg.error().text());
    return;
  }
  // When nothing is stored, the defaults are reported with configured set to false.
  record::SAMLConfig c = cfg->value_or(record::SAMLConfig{});
  base::OrderedJson reply;
  reply["configured"] = cfg->has_value();
  reply["enabled"] = c.enabled;
  reply["spEntityId"] = c.sp_entity_id;
  reply["acsUrl"] = c.acs_url;
  reply["idpMetadataUrl"] = c.idp_metadata_url;
  reply["hasIdpMetadataXml"] = !c.idp_metadata_xml.empty();
  reply["defaultRole"] = c.default_role;
  reply["defaultProject"] = c.default_project;
  reply["allowIdpInitiated"] = c.allow_idp_initiated;
  reply["hasKeypair"] = !c.sp_key.empty();
  WriteJSON(w, 200, reply);
}

// Saves the posted settings and answers with the entity ID and enabled flag.
void SetSAML(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::SAMLConfig cfg;
  if (!ReadJSON(w, r, &cfg)) return;
  store::Store& st = s.Store(r);
  if (cfg.sp_key.empty()) {
    auto stored = st.GetSAMLConfig(r.context());
    // A store read error counts as having no key, so a new pair is made.
    const bool have_key =
        stored && stored->has_value() && !(*stored)->sp_key.empty();
    if (!have_key) {
      // A pair is generated only when neither the request nor the stored settings hold a key.
      auto pair = GenerateSPKeypair(st.clock().Now());
      if (!pair) {
        net::WriteError(w, 500, "generate SP keypair: " + pair.error().text());
        return;
      }
      cfg.sp_cert = pair->cert_pem;
      cfg.sp_key = pair->key_pem;
    }
  }
  // A store refusal, such as a validation error, answers 400.
  if (auto saved = st.SetSAMLConfig(r.context(), cfg); !saved) {
    net::WriteError(w, 400, saved.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["spEntityId"] = cfg.sp_entity_id;
  reply["enabled"] = cfg.enabled;
  WriteJSON(w, 200, reply);
}

// Serves our metadata whenever settings exist, enabled or not.
void SAMLMetadata(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  auto cfg = s.Store(r).GetSAMLConfig(r.context());
  if (!cfg || !cfg->has_value()) {
    net::WriteError(w, 404, "saml is not configured");
    return;
  }
  // Building the service provider loads the identity provider's metadata, possibly over the
  // network, so failing to reach it makes this route answer 500.
  auto sp = BuildSAMLSP(**cfg, r.context());
  if (!sp) {
    net::WriteError(w, 500, sp.error().text());
    return;
  }
  auto md = RenderSPMetadata(*sp);
  if (!md) {
    net::WriteError(w, 500, md.error().text());
    return;
  }
  w.header().Set("Content-Type", "application/samlmetadata+xml");
  w.WriteHeader(200);
  (void)w.Write(*md);
}

// The enabled configuration's service provider, or nullopt after
// answering 404 or 502.
std::optional<SAMLSP> EnabledSP(const Server& s, net::ResponseWriter& w,
                                net::ServerRequest& r) {
  auto cfg = s.Store(r).GetSAMLConfig(r.context());
  // A store error also answers 404, the same as sign-on being off.
  if (!cfg || !cfg->has_value() || !(*cfg)->enabled) {
    net::WriteError(w, 404, "saml sign-on is not enabled");
    return std::nullopt;
  }
  auto sp = BuildSAMLSP(**cfg, r.context());
  if (!sp) {
    net::WriteError(w, 502, "saml: " + sp.error().text());
    return std::nullopt;
  }
  return std::move(*sp);
}

// An empty tenant when the request carries none.
std::string TenantOf(const net::ServerRequest& r) {
  const RequestTenant* t = r.values().Get<RequestTenant>();
  return t != nullptr ? t->id : "";
}

bool OverHTTPS(std::string_view url) {
  return url.size() >= 8 && base::EqualFoldASCII(url.substr(0, 8), "https://");
}

void SAMLLogin(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto sp = EnabledSP(s, w, r);
  if (!sp) return;
  // Only the HTTP-Redirect binding is supported for sending the request.
  if (sp->idp_redirect_sso_url.empty()) {
    net::WriteError(w, 502, "saml: IdP has no HTTP-Redirect SSO endpoint");
    return;
  }
  auto req = MakeSAMLAuthnRequest(*sp);
  if (!req) {
    const std::string& text = req.error().text();
    net::WriteError(w, 500, "saml: " + text);
    return;
  }
  store::Store& st = s.Store(r);
  const int64_t now = st.unixNow();
  // The request ID is recorded as pending for this tenant before the redirect; the consumer later
  // requires it both pending and matching this cookie.
  s.saml_state().IssueRequest(TenantOf(r), req->id, now);
  // The identity provider's page posts the response from its own site: a
  // browser sends the cookie along only with SameSite=None, which needs
  // Secure, so plain http keeps the browser's default.
  const bool https = OverHTTPS(sp->cfg.acs_url);
  net::SetCookie(w, net::Cookie{.name = std::string(kSAMLRequestCookie),
                                .value = req->id,
                                .path = "/",
                                .expires = now + kSSOCookieSeconds,
                                .http_only = true,
                                .secure = https,
                                .same_site = https ? net::SameSite::kNone
                                                   : net::SameSite::kDefault});
  // The browser is sent to the identity provider with the request built into redirect_url.
  net::Redirect(w, r, req->redirect_url, 302);
}

void SAMLACS(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto sp = EnabledSP(s, w, r);
  if (!sp) return;
  // The limit must be set before the body is read.
  r.body().SetLimit(kSAMLMaxFormBytes);
  auto body = r.ReadBody();
  if (!body) {
    net::WriteError(w, 400, "saml: bad form");
    return;
  }
  net::Query form = net::ParseQuery(*body);
  store::Store& st = s.Store(r);
  // A missing cookie becomes empty, which only an unsolicited response can pass.
  SAMLCheck check{
      .tenant = TenantOf(r),
      .cookie_request_id = r.Cookie(kSAMLRequestCookie).value_or(""),
      .now = st.unixNow()};
  auto data = ValidateSAMLResponse(*sp, s.saml_state(),
                                   form.Get("SAMLResponse"), check);
  // The reason is logged; the client gets only a generic refusal.
  if (!data) {
    base::Logf("saml: refused response: %v", data.error());
    net::WriteError(w, 403, "saml: invalid assertion");
    return;
  }
  // The email may come from the NameID when no email attribute is present.
  std::string email = SAMLEmail(*data);
  if (email.empty()) {
    net::WriteError(w, 403, "saml: no email/nameid in assertion");
    return;
  }
  auto account =
      ProvisionSSOAccount(r.context(), st, email, SAMLDisplayName(*data),
                          sp->cfg.default_role, sp->cfg.default_project);
  if (!account) {
    net::WriteError(
        w, 403, "saml: account provisioning failed: " + account.error().text());
    return;
  }
  // When session issuing fails, the handler returns without clearing the request cookie.
  if (!IssueLoginSession(s, w, r, *account)) return;
  const bool https = OverHTTPS(sp->cfg.acs_url);
  // The request cookie is cleared only after a successful sign-in: it is sent with the same name,
  // path and attributes and max_age -1, so the browser replaces and drops it.
  net::SetCookie(w, net::Cookie{.name = std::string(kSAMLRequestCookie),
                                .path = "/",
                                .max_age = -1,
                                .http_only = true,
                                .secure = https,
                                .same_site = https ? net::SameSite::kNone
                                                   : net::SameSite::kDefault});
  net::Redirect(w, r, "/app", 302);
}

}  // namespace

// Registers the five SAML routes on the table.
void RegisterSAMLRoutes(RouteTable& t) {
  t.Handle("GET /saml/config", GetSAML);
  t.Handle("POST /saml/config", SetSAML);
  t.Handle("GET /saml/metadata", SAMLMetadata);
  t.Handle("GET /saml/login", SAMLLogin);
  t.Handle("POST /saml/acs", SAMLACS);
}

}  // namespace kelvo::api
