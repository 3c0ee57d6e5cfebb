// Fleet-wide configuration records: the worker enrolment profile handed to
// new runners, and the two sign-on configurations (OpenID Connect, SAML).
//
// The store keeps the profile as JSON in its settings table with every API
// key sealed; every record handed out of the store carries the keys opened.
// The HTTP interface sends and receives these records as JSON with the keys
// below, in this order.
//
// Plain values; not thread-safe.
#ifndef KELVO_RECORD_SETTINGS_H_
#define KELVO_RECORD_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

// One frontier model endpoint of the enrolment profile, with its API key.
struct ProfileEndpoint {
  std::string provider;       // "provider": model-server family
  std::string base_url;       // "baseURL"
  std::string model;          // "model"
  std::string api_key;        // "apiKey": sealed at rest, plain in records handed out
  int64_t tier = 0;           // "tier": capability tier of the model
  double cost_in_per_mtok = 0;   // "costInPerMtok", US dollars
  double cost_out_per_mtok = 0;  // "costOutPerMtok", US dollars
};

// The values an administrator's runner enrolment hands to a new runner.
struct EnrollProfile {
  StrList capabilities;               // "capabilities" (null when absent)
  double frontier_ref_in_per_mtok = 0;   // "frontierRefInPerMtok"
  double frontier_ref_out_per_mtok = 0;  // "frontierRefOutPerMtok"
  int64_t poll_interval_sec = 0;         // "pollIntervalSec"
  int64_t heartbeat_interval_sec = 0;    // "heartbeatIntervalSec"
  int64_t worker_stale_ttl_sec = 0;      // "workerStaleTtlSec"
  // "frontierEndpoints": null when absent, [] when sent empty.
  std::optional<std::vector<ProfileEndpoint>> frontier_endpoints;

  // worker_stale_ttl_sec when it is above 0, else 300.
  int64_t EffectiveWorkerStaleTTLSec() const;
};

// The built-in profile, in force while none is stored: capabilities
// ["can-execute"], prices 3 and 15, poll 3 s, heartbeat 30 s, stale
// time-out 300 s, no frontier endpoints.
EnrollProfile DefaultEnrollProfile();

// The OpenID Connect client configuration.
struct SSOConfig {
  std::string issuer;           // "issuer"
  std::string client_id;        // "clientId"
  std::string client_secret;    // "clientSecret": sealed at rest
  std::string redirect_url;     // "redirectUrl"
  std::string default_role;     // "defaultRole"
  std::string default_project;  // "defaultProject"
  bool enabled = false;         // "enabled"
};

// The SAML 2.0 service-provider configuration.
struct SAMLConfig {
  std::string sp_entity_id;      // "spEntityId"
  std::string acs_url;           // "acsUrl"
  std::string idp_metadata_url;  // "idpMetadataUrl"
  std::string idp_metadata_xml;  // "idpMetadataXml"
  std::string sp_cert;           // "spCert": PEM
  std::string sp_key;            // "spKey": PEM, sealed at rest
  std::string default_role;      // "defaultRole"
  std::string default_project;   // "defaultProject"
  bool allow_idp_initiated = false;  // "allowIdpInitiated"
  bool enabled = false;              // "enabled"
};

// Every key always present, in field order.
nlohmann::ordered_json ToJson(const ProfileEndpoint& e);
nlohmann::ordered_json ToJson(const EnrollProfile& p);
nlohmann::ordered_json ToJson(const SSOConfig& c);
nlohmann::ordered_json ToJson(const SAMLConfig& c);

// Decoding like Go's json.Unmarshal into the record: missing keys and null
// leave the field as it is, unknown keys are ignored, a value of the wrong
// type is an error (later fields are still read).
base::Status FromJson(const nlohmann::json& j, ProfileEndpoint* e);
base::Status FromJson(const nlohmann::json& j, EnrollProfile* p);
base::Status FromJson(const nlohmann::json& j, SSOConfig* c);
base::Status FromJson(const nlohmann::json& j, SAMLConfig* c);

// A whole JSON text as one profile, starting from the zero profile: the
// text must hold exactly one JSON value (white space around it is fine),
// as the stored form always does. Errors carry the decoder's text
// ("invalid character 'x' after top-level value").
base::Result<EnrollProfile> ParseEnrollProfile(std::string_view text);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_SETTINGS_H_
