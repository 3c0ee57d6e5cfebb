// Fleet-wide settings (key/value table), the worker enrolment profile and
// the two single-row sign-on configurations.

#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "store/secrets.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Exact, case-sensitive match, so "Off", " on" and "" are all invalid.
bool validFrontierMode(std::string_view mode) {
  return mode == "off" || mode == "on" || mode == "auto";
}

}  // namespace

// Has three outcomes: an error for a failed read, an empty optional when no row has the key, or
// the stored text, which may itself be empty.
base::Result<std::optional<std::string>> Store::getSetting(const base::Context& ctx,
                                                           std::string_view key) {
  auto row = QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key);
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<std::string>();
    return base::Fail("get setting %q: %w", key, row.error());
  }
  return std::optional<std::string>((*row)[0].AsText());
}

// Upsert on key, so each key has at most one row and a later set overwrites the earlier value.
base::Status Store::setSetting(const base::Context& ctx, std::string_view key,
                               std::string_view value) {
  auto r = Exec(ctx,
                "INSERT INTO settings (key, value) VALUES (?, ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                key, value);
  if (!r) return base::Fail("set setting %q: %w", key, r.error());
  return base::Ok();
}

// A missing row, or any stored value other than off, on or auto, reads as "auto". Only a failed
// read is an error.
base::Result<std::string> Store::FrontierMode(const base::Context& ctx) {
  auto v = getSetting(ctx, "frontier_mode");
  if (!v) return base::Unexpected(v.error());
  if (*v && validFrontierMode(**v)) return **v;
  return std::string("auto");
}

// The mode is checked before any write, so a rejected mode leaves the stored one untouched.
base::Status Store::SetFrontierMode(const base::Context& ctx, std::string_view mode) {
  if (!validFrontierMode(mode)) {
    return base::Fail("invalid frontier mode %q (want off|on|auto)", mode);
  }
  return setSetting(ctx, "frontier_mode", mode);
}

// A stored setting always wins over the profile, including zero and negative values. A value that
// is not an integer, such as "2m", is an error, not a fallback. Without the setting, the profile's
// effective TTL is used, so a damaged profile fails this call too.
base::Result<std::chrono::seconds> Store::WorkerStaleTTL(const base::Context& ctx) {
  auto v = getSetting(ctx, "worker_stale_ttl_sec");
  if (!v) return base::Unexpected(v.error());
  if (*v) {
    auto n = base::Atoi(**v);
    if (!n) return base::Fail("parse worker_stale_ttl_sec: %w", n.error());
    return std::chrono::seconds(*n);
  }
  auto profile = GetEnrollProfile(ctx);
  if (!profile) return base::Unexpected(profile.error());
  return std::chrono::seconds(profile->EffectiveWorkerStaleTTLSec());
}

// Stored as decimal text, so -5 becomes "-5", which base::Atoi in WorkerStaleTTL reads back.
base::Status Store::SetWorkerStaleTTL(const base::Context& ctx, int64_t seconds) {
  return setSetting(ctx, "worker_stale_ttl_sec", std::to_string(seconds));
}

// A missing row and a stored empty string both read as "".
base::Result<std::string> Store::LandTaskCapability(const base::Context& ctx) {
  auto v = getSetting(ctx, "land_task_capability");
  if (!v) return base::Unexpected(v.error());
  return v->value_or("");
}

base::Status Store::SetLandTaskCapability(const base::Context& ctx,
                                          std::string_view capability) {
  return setSetting(ctx, "land_task_capability", capability);
}

// With no row, the default profile is returned and nothing is written. Each endpoint's api_key
// passes through decryptSecret, so legacy plain keys come back as they are. Keys sealed under
// another key come back still sealed.
base::Result<record::EnrollProfile> Store::GetEnrollProfile(const base::Context& ctx) {
  auto row = QueryRow(ctx, "SELECT value FROM settings WHERE key = 'enroll_profile'");
  if (!row) {
    if (IsNotFound(row.error())) return record::DefaultEnrollProfile();
    return base::Fail("get enroll profile: %w", row.error());
  }
  // A parse failure is an error here, unlike in the start-up sealing pass, which skips a damaged
  // profile.
  auto profile = record::ParseEnrollProfile((*row)[0].AsText());
  if (!profile) return base::Fail("unmarshal enroll profile: %w", profile.error());
  if (profile->frontier_endpoints) {
    for (auto& ep : *profile->frontier_endpoints) ep.api_key = decryptSecret(ep.api_key);
  }
  return profile;
}

base::Status Store::SetEnrollProfile(const base::Context& ctx,
                                     const record::EnrollProfile& profile) {
  // Seals a copy, so the caller's profile keeps its plain keys.
  record::EnrollProfile stored = profile;
  if (stored.frontier_endpoints) {
    for (auto& ep : *stored.frontier_endpoints) {
      // Empty keys stay empty and need no key. A non-empty plain key with no installed key fails
      // with ErrNoSecretKey before anything is written.
      auto sealed = encryptSecret(ep.api_key);
      if (!sealed) return base::Fail("set enroll profile: %w", sealed.error());
      ep.api_key = *std::move(sealed);
    }
  }
  std::string json = base::DumpJson(record::ToJson(stored));
  auto r = Exec(ctx,
                "INSERT INTO settings (key, value) VALUES ('enroll_profile', ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                json);
  if (!r) return base::Fail("set enroll profile: %w", r.error());
  return base::Ok();
}

// Reads the single row with id 'default'. An absent row gives an empty optional, and client_secret
// is opened through decryptSecret.
base::Result<std::optional<record::SSOConfig>> Store::GetSSOConfig(const base::Context& ctx) {
  auto row = QueryRow(ctx,
                      "SELECT issuer, client_id, client_secret, redirect_url, default_role, "
                      "default_project, enabled FROM sso_config WHERE id = 'default'");
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::SSOConfig>();
    return base::Fail("get sso config: %w", row.error());
  }
  const sqlite::Row& r = *row;
  record::SSOConfig c;
  c.issuer = r[0].AsText();
  c.client_id = r[1].AsText();
  c.client_secret = decryptSecret(r[2].AsText());
  c.redirect_url = r[3].AsText();
  c.default_role = r[4].AsText();
  c.default_project = r[5].AsText();
  c.enabled = r[6].AsBool();
  return std::optional<record::SSOConfig>(std::move(c));
}

base::Status Store::SetSSOConfig(const base::Context& ctx, const record::SSOConfig& cfg) {
  record::SSOConfig c = cfg;
  // A blank secret means "keep the stored one". It is read back opened, then sealed again below
  // with a fresh nonce, so the stored text changes though the secret does not. If the stored
  // secret was sealed under another key, it comes back sealed and encryptSecret passes it through
  // unchanged.
  if (c.client_secret.empty()) {
    // A failed read must not turn "keep the secret" into "erase it".
    auto stored = GetSSOConfig(ctx);
    if (!stored) return base::Fail("set sso config: %w", stored.error());
    if (*stored) c.client_secret = (*stored)->client_secret;
  }
  auto secret = encryptSecret(c.client_secret);
  if (!secret) return base::Fail("set sso config: %w", secret.error());
  // An empty role is stored as "user", both on first insert and on later edits.
  if (c.default_role.empty()) c.default_role = "user";
  // Upsert on id keeps exactly one row. Every column other than a blank secret takes the given
  // value.
  auto r = Exec(ctx,
                "INSERT INTO sso_config (id, issuer, client_id, client_secret, redirect_url, "
                "default_role, default_project, enabled) "
                "VALUES ('default', ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET issuer = excluded.issuer, "
                "client_id = excluded.client_id, client_secret = excluded.client_secret, "
                "redirect_url = excluded.redirect_url, default_role = excluded.default_role, "
                "default_project = excluded.default_project, enabled = excluded.enabled",
                c.issuer, c.client_id, *secret, c.redirect_url, c.default_role,
                c.default_project, c.enabled);
  if (!r) return base::Fail("set sso config: %w", r.error());
  return base::Ok();
}

base::Result<std::optional<record::SAMLConfig>> Store::GetSAMLConfig(const base::Context& ctx) {
  auto row = QueryRow(ctx,
                      "SELECT sp_entity_id, acs_url, idp_metadata_url, idp_metadata_xml, "
                      "sp_cert, sp_key, default_role, default_project, allow_idp_initiated, "
                      "enabled FROM saml_config WHERE id = 'default'");
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::SAMLConfig>();
    return base::Fail("get saml config: %w", row.error());
  }
  const sqlite::Row& r = *row;
  record::SAMLConfig c;
  c.sp_entity_id = r[0].AsText();
  c.acs_url = r[1].AsText();
  c.idp_metadata_url = r[2].AsText();
  c.idp_metadata_xml = r[3].AsText();
  c.sp_cert = r[4].AsText();
  c.sp_key = decryptSecret(r[5].AsText());
  c.default_role = r[6].AsText();
  c.default_project = r[7].AsText();
  c.allow_idp_initiated = r[8].AsBool();
  c.enabled = r[9].AsBool();
  return std::optional<record::SAMLConfig>(std::move(c));
}

base::Status Store::SetSAMLConfig(const base::Context& ctx, const record::SAMLConfig& cfg) {
  record::SAMLConfig c = cfg;
  // The role default is applied before the merge; the role is never taken from the stored row.
  if (c.default_role.empty()) c.default_role = "user";
  // A failed read must not erase the stored key, certificate or metadata.
  auto stored = GetSAMLConfig(ctx);
  if (!stored) return base::Fail("set saml config: %w", stored.error());
  if (*stored) {
    const record::SAMLConfig& old = **stored;
    // The key and the certificate are each kept on their own when given blank.
    if (c.sp_key.empty()) c.sp_key = old.sp_key;
    if (c.sp_cert.empty()) c.sp_cert = old.sp_cert;
    // Metadata is treated as a pair. If either URL or XML is given, both come from cfg, so giving
    // only XML clears the stored URL.
    if (c.idp_metadata_url.empty() && c.idp_metadata_xml.empty()) {
      c.idp_metadata_url = old.idp_metadata_url;
      c.idp_metadata_xml = old.idp_metadata_xml;
    }
  }
  // A kept sp_key arrives here already opened by GetSAMLConfig and is sealed again with a fresh
  // nonce.
  auto key = encryptSecret(c.sp_key);
  if (!key) return base::Fail("set saml config: %w", key.error());
  // acs_url, sp_entity_id, the role, the project and both flags always take the given values, even
  // when blank or false.
  auto r = Exec(ctx,
                "INSERT INTO saml_config (id, sp_entity_id, acs_url, idp_metadata_url, "
                "idp_metadata_xml, sp_cert, sp_key, default_role, default_project, "
                "allow_idp_initiated, enabled) "
                "VALUES ('default', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET sp_entity_id = excluded.sp_entity_id, "
                "acs_url = excluded.acs_url, idp_metadata_url = excluded.idp_metadata_url, "
                "idp_metadata_xml = excluded.idp_metadata_xml, sp_cert = excluded.sp_cert, "
                "sp_key = excluded.sp_key, default_role = excluded.default_role, "
                "default_project = excluded.default_project, "
                "allow_idp_initiated = excluded.allow_idp_initiated, enabled = excluded.enabled",
                c.sp_entity_id, c.acs_url, c.idp_metadata_url, c.idp_metadata_xml, c.sp_cert,
                *key, c.default_role, c.default_project, c.allow_idp_initiated, c.enabled);
  if (!r) return base::Fail("set saml config: %w", r.error());
  return base::Ok();
}

}  // namespace kelvo::store
