/*
 * Tests the Store's settings, enrolment profile and sign-on accessors against a database file in a
 * scratch directory. The fixture opens a store and installs a 32-byte key. Two helpers work
 * through their own sqlite connection and bypass the Store: one reads raw stored text, including
 * sealed values, and one plants raw settings rows that the setters would refuse or seal. Some
 * tests open a second store on another file without a key, or on the same file with a different
 * key, to check refusal and foreign-key behaviour.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using std::chrono::seconds;
using testing::RunSql;
using testing::ScratchDir;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("kelvo.db");
    auto s = testing::OpenStore(path_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
    // 32 bytes of 'k' matches the size Gcm requires.
    store_->SetSecretKey(std::string(32, 'k'));
  }

  // Reads column 0 of the first row through a separate connection, so sealed values appear as
  // stored text. If no row is returned, it records a test failure and returns "".
  std::string Column(const std::string& sql) {
    sqlite::Conn db(path_);
    auto row = db.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? (*row)[0].AsText() : "";
  }
  // Writes a settings row directly, so values such as a bad mode, "2m" or plain legacy JSON can be
  // planted without validation or sealing.
  void SetRaw(const std::string& key, const std::string& value) {
    sqlite::Conn db(path_);
    const sqlite::Arg args[] = {key, value};
    ASSERT_TRUE(
        db.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", args).has_value());
  }

  ScratchDir dir_;
  std::string path_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(SettingsTest, FrontierMode) {
  // Each case plants a raw value: only the exact lowercase modes survive, while mixed case, a
  // leading space and an empty string all read as "auto".
  EXPECT_EQ(store_->FrontierMode(ctx_).value(), "auto");  // no row
  const struct {
    const char* stored;
    const char* want;
  } cases[] = {{"off", "off"}, {"on", "on"}, {"auto", "auto"}, {"Off", "auto"},
               {" on", "auto"}, {"", "auto"}};
  for (const auto& c : cases) {
    SetRaw("frontier_mode", c.stored);
    EXPECT_EQ(store_->FrontierMode(ctx_).value(), c.want) << c.stored;
  }

  ASSERT_TRUE(store_->SetFrontierMode(ctx_, "off").has_value());
  EXPECT_EQ(store_->FrontierMode(ctx_).value(), "off");
  auto bad = store_->SetFrontierMode(ctx_, "paused");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid frontier mode \"paused\" (want off|on|auto)");
  EXPECT_EQ(store_->FrontierMode(ctx_).value(), "off");  // nothing stored

  // A failing read is an error, not a silent "auto".
  RunSql(path_, "DROP TABLE settings;");
  auto broken = store_->FrontierMode(ctx_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("get setting \"frontier_mode\": "))
      << broken.error().text();
}

TEST_F(SettingsTest, WorkerStaleTTL) {
  // No setting and no profile row, so 300 comes from the default profile through the fallback.
  EXPECT_EQ(store_->WorkerStaleTTL(ctx_).value(), seconds(300));  // nothing stored

  record::EnrollProfile profile = record::DefaultEnrollProfile();
  profile.worker_stale_ttl_sec = 45;
  ASSERT_TRUE(store_->SetEnrollProfile(ctx_, profile).has_value());
  EXPECT_EQ(store_->WorkerStaleTTL(ctx_).value(), seconds(45));  // from the profile
  // A profile TTL of zero reads as the effective 300, whereas a zero setting below is kept as
  // zero.
  profile.worker_stale_ttl_sec = 0;
  ASSERT_TRUE(store_->SetEnrollProfile(ctx_, profile).has_value());
  EXPECT_EQ(store_->WorkerStaleTTL(ctx_).value(), seconds(300));  // effective

  // The setting wins over the profile, zero and negative included.
  const struct {
    int64_t set;
    seconds want;
  } cases[] = {{120, seconds(120)}, {0, seconds(0)}, {-5, seconds(-5)}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->SetWorkerStaleTTL(ctx_, c.set).has_value());
    EXPECT_EQ(store_->WorkerStaleTTL(ctx_).value(), c.want) << c.set;
  }
  // The raw row holds the decimal text written by SetWorkerStaleTTL.
  EXPECT_EQ(Column("SELECT value FROM settings WHERE key = 'worker_stale_ttl_sec'"), "-5");

  SetRaw("worker_stale_ttl_sec", "2m");
  auto bad = store_->WorkerStaleTTL(ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "parse worker_stale_ttl_sec: strconv.Atoi: parsing \"2m\": invalid syntax");

  // Without the setting a damaged profile is the listing's failure too.
  RunSql(path_,
         "DELETE FROM settings WHERE key = 'worker_stale_ttl_sec';"
         "UPDATE settings SET value = '{oops' WHERE key = 'enroll_profile';");
  auto damaged = store_->WorkerStaleTTL(ctx_);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().text().starts_with("unmarshal enroll profile: "))
      << damaged.error().text();
}

TEST_F(SettingsTest, LandTaskCapability) {
  EXPECT_EQ(store_->LandTaskCapability(ctx_).value(), "");
  ASSERT_TRUE(store_->SetLandTaskCapability(ctx_, "can-land").has_value());
  EXPECT_EQ(store_->LandTaskCapability(ctx_).value(), "can-land");
  // Setting "" stores an empty row, which reads the same as no row.
  ASSERT_TRUE(store_->SetLandTaskCapability(ctx_, "").has_value());
  EXPECT_EQ(store_->LandTaskCapability(ctx_).value(), "");
}

TEST_F(SettingsTest, EnrollProfileDefaultAndRoundTrip) {
  auto def = store_->GetEnrollProfile(ctx_);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->capabilities, record::StrList{"can-execute"});
  EXPECT_EQ(def->frontier_ref_in_per_mtok, 3);
  EXPECT_EQ(def->frontier_ref_out_per_mtok, 15);
  EXPECT_EQ(def->poll_interval_sec, 3);
  EXPECT_EQ(def->heartbeat_interval_sec, 30);
  EXPECT_EQ(def->worker_stale_ttl_sec, 300);
  EXPECT_FALSE(def->frontier_endpoints.has_value());
  // The default profile is returned without writing any settings row.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM settings"), "0");  // not stored

  record::EnrollProfile p;
  p.capabilities = record::StrList{"can-execute", "gpu-render"};
  p.poll_interval_sec = 7;
  // Endpoint 0 has a secret to seal; endpoint 1 has an empty key, which must stay empty in
  // storage.
  p.frontier_endpoints = std::vector<record::ProfileEndpoint>{
      {"anthropic", "https://api.example", "big-model", "sk-secret", 90, 3, 15},
      {"openai", "", "other", "", 70, 1, 2},
  };
  ASSERT_TRUE(store_->SetEnrollProfile(ctx_, p).has_value());
  EXPECT_EQ((*p.frontier_endpoints)[0].api_key, "sk-secret");  // caller's record untouched

  std::string raw = Column("SELECT value FROM settings WHERE key = 'enroll_profile'");
  // The raw JSON must not contain the plaintext. Key 0 is sealed while key 1 is still "".
  EXPECT_EQ(raw.find("sk-secret"), std::string::npos) << raw;
  auto stored = base::ParseOrderedJson(raw);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(IsSealed((*stored)["frontierEndpoints"][0]["apiKey"].get<std::string>()));
  EXPECT_EQ((*stored)["frontierEndpoints"][1]["apiKey"], "");

  auto got = store_->GetEnrollProfile(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->capabilities, p.capabilities);
  EXPECT_EQ(got->poll_interval_sec, 7);
  // Not validated or defaulted: what was saved as zero reads as zero.
  EXPECT_EQ(got->heartbeat_interval_sec, 0);
  EXPECT_EQ(got->worker_stale_ttl_sec, 0);
  EXPECT_EQ(got->EffectiveWorkerStaleTTLSec(), 300);
  ASSERT_EQ(got->frontier_endpoints->size(), 2u);
  EXPECT_EQ((*got->frontier_endpoints)[0].api_key, "sk-secret");
  EXPECT_EQ((*got->frontier_endpoints)[0].tier, 90);
  EXPECT_EQ((*got->frontier_endpoints)[1].api_key, "");

  // A key stored in plain before sealing existed still reads.
  SetRaw("enroll_profile", R"({"frontierEndpoints":[{"apiKey":"legacy"}]})");
  got = store_->GetEnrollProfile(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got->frontier_endpoints)[0].api_key, "legacy");
  EXPECT_TRUE(got->capabilities.nil());  // missing fields stay empty

  // A number stored as a JSON string fails the parse, and the Get reports it as an error.
  SetRaw("enroll_profile", R"({"pollIntervalSec":"3"})");
  auto bad = store_->GetEnrollProfile(ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("unmarshal enroll profile: json: cannot unmarshal"))
      << bad.error().text();
}

TEST_F(SettingsTest, EnrollProfileRefusedWithoutKey) {
  // A second store on its own file with no SetSecretKey call, so any non-empty secret must be
  // refused.
  auto bare = testing::OpenStore(dir_.File("bare.db"));
  ASSERT_TRUE(bare.has_value());
  record::EnrollProfile p = record::DefaultEnrollProfile();
  record::ProfileEndpoint ep;
  ep.api_key = "sk-secret";
  p.frontier_endpoints = std::vector<record::ProfileEndpoint>{ep};
  auto st = (*bare)->SetEnrollProfile(ctx_, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNoSecretKey));
  // The refusal happens before the write, so Get still sees no stored profile.
  auto got = (*bare)->GetEnrollProfile(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->frontier_endpoints.has_value());  // nothing was stored

  // A profile without secrets needs no key.
  (*p.frontier_endpoints)[0].api_key = "";
  EXPECT_TRUE((*bare)->SetEnrollProfile(ctx_, p).has_value());
}

TEST_F(SettingsTest, SSOConfigKeepsStoredSecret) {
  auto none = store_->GetSSOConfig(ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // No earlier row: an empty secret stays empty, an empty role becomes "user".
  record::SSOConfig c{"https://idp.example", "client", "", "https://kv/cb", "", "", true};
  ASSERT_TRUE(store_->SetSSOConfig(ctx_, c).has_value());
  auto got = store_->GetSSOConfig(ctx_).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->client_secret, "");
  EXPECT_EQ(got->default_role, "user");
  EXPECT_TRUE(got->enabled);

  c.client_secret = "s3cret";
  ASSERT_TRUE(store_->SetSSOConfig(ctx_, c).has_value());
  std::string first = Column("SELECT client_secret FROM sso_config");
  EXPECT_TRUE(IsSealed(first)) << first;

  // A blank secret keeps the stored one, sealed afresh; other fields change.
  record::SSOConfig edit{"https://idp2.example", "client2", "", "", "admin", "proj", false};
  ASSERT_TRUE(store_->SetSSOConfig(ctx_, edit).has_value());
  std::string second = Column("SELECT client_secret FROM sso_config");
  // Resealing with a fresh nonce changes the stored text even though the secret is the same.
  EXPECT_NE(second, first);
  got = store_->GetSSOConfig(ctx_).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->client_secret, "s3cret");
  EXPECT_EQ(got->issuer, "https://idp2.example");
  EXPECT_EQ(got->default_role, "admin");
  EXPECT_EQ(got->default_project, "proj");
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM sso_config"), "1");

  // A secret sealed under another key reads as stored and is kept as is.
  auto other = testing::OpenStore(path_);
  ASSERT_TRUE(other.has_value());
  (*other)->SetSecretKey(std::string(32, 'o'));
  auto foreign = (*other)->GetSSOConfig(ctx_).value();
  EXPECT_EQ(foreign->client_secret, second);
  ASSERT_TRUE((*other)->SetSSOConfig(ctx_, edit).has_value());
  EXPECT_EQ(Column("SELECT client_secret FROM sso_config"), second);
}

TEST_F(SettingsTest, SAMLConfigKeepsStoredValues) {
  auto none = store_->GetSAMLConfig(ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  record::SAMLConfig c;
  c.sp_entity_id = "kelvo";
  c.acs_url = "https://kv/acs";
  c.idp_metadata_url = "https://idp/meta";
  c.sp_cert = "CERT";
  c.sp_key = "KEY";
  c.allow_idp_initiated = true;
  ASSERT_TRUE(store_->SetSAMLConfig(ctx_, c).has_value());
  EXPECT_TRUE(IsSealed(Column("SELECT sp_key FROM saml_config")));
  EXPECT_EQ(Column("SELECT default_role FROM saml_config"), "user");

  // Blank key and certificate, no metadata: all kept.
  record::SAMLConfig edit;
  edit.sp_entity_id = "kelvo2";
  edit.enabled = true;
  ASSERT_TRUE(store_->SetSAMLConfig(ctx_, edit).has_value());
  auto got = store_->GetSAMLConfig(ctx_).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sp_entity_id, "kelvo2");
  EXPECT_EQ(got->acs_url, "");
  EXPECT_EQ(got->sp_key, "KEY");
  EXPECT_EQ(got->sp_cert, "CERT");
  EXPECT_EQ(got->idp_metadata_url, "https://idp/meta");
  EXPECT_FALSE(got->allow_idp_initiated);
  EXPECT_TRUE(got->enabled);

  // One given metadata source replaces both stored ones.
  edit.idp_metadata_xml = "<EntityDescriptor/>";
  ASSERT_TRUE(store_->SetSAMLConfig(ctx_, edit).has_value());
  got = store_->GetSAMLConfig(ctx_).value();
  EXPECT_EQ(got->idp_metadata_xml, "<EntityDescriptor/>");
  EXPECT_EQ(got->idp_metadata_url, "");

  // A new key replaces the old one.
  edit.sp_key = "KEY2";
  ASSERT_TRUE(store_->SetSAMLConfig(ctx_, edit).has_value());
  EXPECT_EQ(store_->GetSAMLConfig(ctx_).value()->sp_key, "KEY2");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM saml_config"), "1");
}

TEST_F(SettingsTest, SignOnSecretsRefusedWithoutKey) {
  // Both setters get a non-empty secret on a store with no key; each must fail with ErrNoSecretKey
  // and leave no row behind.
  auto bare = testing::OpenStore(dir_.File("bare.db"));
  ASSERT_TRUE(bare.has_value());
  record::SSOConfig sso{"https://idp", "c", "s3cret", "", "", "", true};
  auto a = (*bare)->SetSSOConfig(ctx_, sso);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), ErrNoSecretKey));
  record::SAMLConfig saml;
  saml.sp_key = "KEY";
  auto b = (*bare)->SetSAMLConfig(ctx_, saml);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), ErrNoSecretKey));
  EXPECT_FALSE((*bare)->GetSSOConfig(ctx_).value().has_value());
  EXPECT_FALSE((*bare)->GetSAMLConfig(ctx_).value().has_value());
}

}  // namespace
}  // namespace kelvo::store
