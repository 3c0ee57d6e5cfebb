/*
 * Builds, encodes and decodes the fleet configuration records: the enrolment profile with its
 * frontier endpoints, and the two sign-on configurations. Each ToJson writes every key in field
 * order into an ordered object. Each FromJson runs a base::JsonReader chain that fills the given
 * record in place; a wrong-typed value is reported in the status while later keys are still read.
 * ParseEnrollProfile is the whole-text entry point: it parses one JSON value, rejects anything but
 * white space after it, and then decodes into a zero profile, so keys the text leaves out stay 0
 * or absent instead of taking DefaultEnrollProfile's values.
 */
#include "record/settings.h"

#include "base/format.h"
#include "base/json.h"
#include "base/quote.h"

namespace kelvo::record {

// Zero and negative values both fall back, so a profile decoded without the key (0) or holding -5
// yields 300.
int64_t EnrollProfile::EffectiveWorkerStaleTTLSec() const {
  return worker_stale_ttl_sec > 0 ? worker_stale_ttl_sec : 300;
}

// frontier_endpoints stays nullopt here, so this profile encodes that key as null, not [].
EnrollProfile DefaultEnrollProfile() {
  EnrollProfile p;
  p.capabilities = StrList{"can-execute"};
  p.frontier_ref_in_per_mtok = 3;
  p.frontier_ref_out_per_mtok = 15;
  p.poll_interval_sec = 3;
  p.heartbeat_interval_sec = 30;
  p.worker_stale_ttl_sec = 300;
  return p;
}

nlohmann::ordered_json ToJson(const ProfileEndpoint& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = e.provider;
  j["baseURL"] = e.base_url;
  j["model"] = e.model;
  // The key is written exactly as the record holds it; this function neither seals nor opens it.
  j["apiKey"] = e.api_key;
  j["tier"] = e.tier;
  j["costInPerMtok"] = e.cost_in_per_mtok;
  j["costOutPerMtok"] = e.cost_out_per_mtok;
  return j;
}

nlohmann::ordered_json ToJson(const EnrollProfile& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An absent capability list encodes as null, a present but empty one as [].
  j["capabilities"] = ToJson(p.capabilities);
  j["frontierRefInPerMtok"] = p.frontier_ref_in_per_mtok;
  j["frontierRefOutPerMtok"] = p.frontier_ref_out_per_mtok;
  j["pollIntervalSec"] = p.poll_interval_sec;
  j["heartbeatIntervalSec"] = p.heartbeat_interval_sec;
  j["workerStaleTtlSec"] = p.worker_stale_ttl_sec;
  // nullopt and an empty vector stay apart on the wire, as null versus []; FromJson keeps the same
  // split when reading back.
  if (p.frontier_endpoints) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : *p.frontier_endpoints) list.push_back(ToJson(e));
    j["frontierEndpoints"] = std::move(list);
  } else {
    j["frontierEndpoints"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json ToJson(const SSOConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["issuer"] = c.issuer;
  j["clientId"] = c.client_id;
  j["clientSecret"] = c.client_secret;
  j["redirectUrl"] = c.redirect_url;
  j["defaultRole"] = c.default_role;
  j["defaultProject"] = c.default_project;
  j["enabled"] = c.enabled;
  return j;
}

nlohmann::ordered_json ToJson(const SAMLConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["spEntityId"] = c.sp_entity_id;
  j["acsUrl"] = c.acs_url;
  j["idpMetadataUrl"] = c.idp_metadata_url;
  j["idpMetadataXml"] = c.idp_metadata_xml;
  j["spCert"] = c.sp_cert;
  j["spKey"] = c.sp_key;
  j["defaultRole"] = c.default_role;
  j["defaultProject"] = c.default_project;
  j["allowIdpInitiated"] = c.allow_idp_initiated;
  j["enabled"] = c.enabled;
  return j;
}

base::Status FromJson(const nlohmann::json& j, ProfileEndpoint* e) {
  return base::JsonReader(j, "ProfileEndpoint")
      .Get("provider", &e->provider)
      .Get("baseURL", &e->base_url)
      .Get("model", &e->model)
      .Get("apiKey", &e->api_key)
      .Get("tier", &e->tier)
      .Get("costInPerMtok", &e->cost_in_per_mtok)
      .Get("costOutPerMtok", &e->cost_out_per_mtok)
      .status();
}

base::Status FromJson(const nlohmann::json& j, EnrollProfile* p) {
  // The reader is kept in a named variable because the endpoint list is decoded through it after
  // the chain, so one status covers both parts.
  base::JsonReader r(j, "EnrollProfile");
  r.Get("capabilities", &p->capabilities)
      .Get("frontierRefInPerMtok", &p->frontier_ref_in_per_mtok)
      .Get("frontierRefOutPerMtok", &p->frontier_ref_out_per_mtok)
      .Get("pollIntervalSec", &p->poll_interval_sec)
      .Get("heartbeatIntervalSec", &p->heartbeat_interval_sec)
      .Get("workerStaleTtlSec", &p->worker_stale_ttl_sec);
  // Read through a plain list so that a present list, even [], stays
  // present; null or a missing key leave the field as it was.
  const base::Json* eps = j.is_object() ? base::FindKey(j, "frontierEndpoints") : nullptr;
  // Only a present, non-null key reaches the reader. For any other type the reader records its
  // type error and the list is discarded, so the field keeps its earlier value. Example:
  // {"frontierEndpoints":{}} fails and leaves frontier_endpoints as nullopt.
  if (eps != nullptr && !eps->is_null()) {
    std::vector<ProfileEndpoint> list;
    // Seeded with the current entries so the reader decodes over the same starting value it would
    // see if it were given the field itself.
    if (p->frontier_endpoints) list = *p->frontier_endpoints;
    r.Get("frontierEndpoints", &list);
    // An array, even [], makes the field present; [] yields an empty vector, not nullopt.
    if (eps->is_array()) p->frontier_endpoints = std::move(list);
  }
  return r.status();
}

base::Status FromJson(const nlohmann::json& j, SSOConfig* c) {
  return base::JsonReader(j, "SSOConfig")
      .Get("issuer", &c->issuer)
      .Get("clientId", &c->client_id)
      .Get("clientSecret", &c->client_secret)
      .Get("redirectUrl", &c->redirect_url)
      .Get("defaultRole", &c->default_role)
      .Get("defaultProject", &c->default_project)
      .Get("enabled", &c->enabled)
      .status();
}

base::Status FromJson(const nlohmann::json& j, SAMLConfig* c) {
  return base::JsonReader(j, "SAMLConfig")
      .Get("spEntityId", &c->sp_entity_id)
      .Get("acsUrl", &c->acs_url)
      .Get("idpMetadataUrl", &c->idp_metadata_url)
      .Get("idpMetadataXml", &c->idp_metadata_xml)
      .Get("spCert", &c->sp_cert)
      .Get("spKey", &c->sp_key)
      .Get("defaultRole", &c->default_role)
      .Get("defaultProject", &c->default_project)
      .Get("allowIdpInitiated", &c->allow_idp_initiated)
      .Get("enabled", &c->enabled)
      .status();
}

namespace {

// Exactly the four JSON white-space bytes; a form feed or vertical tab after the value is reported
// as an invalid character.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Result<EnrollProfile> ParseEnrollProfile(std::string_view text) {
  size_t consumed = 0;
  // consumed receives how many bytes the single top-level value took, so the loop below can
  // inspect what follows it.
  auto j = base::ParseJson(text, &consumed);
  if (!j) {
    // A text that ends inside or before its value reads as a whole-text
    // decoder reports it.
    const std::string& msg = j.error().text();
    // Both spellings map to one message. Example: "" and {"pollIntervalSec": both end before a
    // value completes, and both report "unexpected end of JSON input".
    if (msg == "EOF" || msg == "unexpected EOF") {
      return base::Fail("unexpected end of JSON input");
    }
    return base::Unexpected(j.error());
  }
  // Trailing white space passes and the first other byte fails; for "{} x" the loop stops at the
  // x.
  for (size_t i = consumed; i < text.size(); ++i) {
    if (IsJsonSpace(text[i])) continue;
    // The cast keeps bytes above 0x7F from turning negative before they are quoted.
    return base::Fail("invalid character %s after top-level value",
                      base::QuoteRune(static_cast<unsigned char>(text[i])));
  }
  // Decoding starts from the zero profile, not DefaultEnrollProfile, so missing keys stay 0, null
  // or absent.
  EnrollProfile p;
  if (auto st = FromJson(*j, &p); !st) return base::Unexpected(st.error());
  return p;
}

}  // namespace kelvo::record
