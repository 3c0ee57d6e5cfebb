/*
 * Checks the exact wire text of the settings records and the decoding rules that
 * ParseEnrollProfile and FromJson keep. These rules are null versus [] for lists, case-insensitive
 * keys and ignored unknown keys. The tests also check the error texts for trailing bytes,
 * truncated input and wrong types.
 */
#include "record/settings.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvo::record {
namespace {

TEST(EnrollProfileTest, WireForm) {
  // The default profile leaves frontier_endpoints unset, so the last key of the object is null.
  EXPECT_EQ(base::DumpJson(ToJson(DefaultEnrollProfile())),
            R"({"capabilities":["can-execute"],"frontierRefInPerMtok":3,)"
            R"("frontierRefOutPerMtok":15,"pollIntervalSec":3,"heartbeatIntervalSec":30,)"
            R"("workerStaleTtlSec":300,"frontierEndpoints":null})");

  EnrollProfile p;
  // Setting an empty vector is what turns null into [] here, while the untouched capabilities stay
  // null.
  p.frontier_endpoints = std::vector<ProfileEndpoint>{};
  EXPECT_EQ(base::DumpJson(ToJson(p)),
            R"({"capabilities":null,"frontierRefInPerMtok":0,"frontierRefOutPerMtok":0,)"
            R"("pollIntervalSec":0,"heartbeatIntervalSec":0,"workerStaleTtlSec":0,)"
            R"("frontierEndpoints":[]})");

  ProfileEndpoint e{"anthropic", "https://api.example", "m", "sk", 90, 2.5, 10};
  EXPECT_EQ(base::DumpJson(ToJson(e)),
            R"({"provider":"anthropic","baseURL":"https://api.example","model":"m",)"
            R"("apiKey":"sk","tier":90,"costInPerMtok":2.5,"costOutPerMtok":10})");
}

TEST(EnrollProfileTest, Parse) {
  // Round trip, with null and [] kept apart.
  for (const char* text : {R"({"frontierEndpoints":[]})", R"({"frontierEndpoints":null})"}) {
    auto p = ParseEnrollProfile(text);
    ASSERT_TRUE(p.has_value()) << text;
    // Re-encoding and parsing again must keep presence: [] stays a present empty list and null
    // stays absent.
    auto back = ParseEnrollProfile(base::DumpJson(ToJson(*p)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->frontier_endpoints.has_value(), p->frontier_endpoints.has_value()) << text;
  }

  // Keys match without regard to case; unknown keys are ignored.
  auto p = ParseEnrollProfile(
      R"( {"POLLINTERVALSEC":9,"other":true,"frontierEndpoints":[{"apikey":"k","Tier":45}]} )");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->poll_interval_sec, 9);
  // Capabilities never appear in the text, so they stay absent after decoding from the zero
  // profile.
  EXPECT_TRUE(p->capabilities.nil());
  // Keys inside each endpoint also match without regard to case: "apikey" fills api_key and "Tier"
  // fills tier.
  ASSERT_EQ(p->frontier_endpoints->size(), 1u);
  EXPECT_EQ((*p->frontier_endpoints)[0].api_key, "k");
  EXPECT_EQ((*p->frontier_endpoints)[0].tier, 45);
  // worker_stale_ttl_sec decoded as 0, so the fallback of 300 applies.
  EXPECT_EQ(p->EffectiveWorkerStaleTTLSec(), 300);

  const struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"{} x", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
      {"{\"pollIntervalSec\":", "unexpected end of JSON input"},
      {R"({"frontierEndpoints":{}})",
       "json: cannot unmarshal object into Go struct field EnrollProfile.frontierEndpoints of "
       "type []struct"},
  };
  // Each bad text must fail with exactly the decoder's message; the last case is a present key of
  // the wrong type, not a missing key.
  for (const auto& c : bad) {
    auto r = ParseEnrollProfile(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.err) << c.text;
  }
}

TEST(SignOnConfigTest, WireForm) {
  SSOConfig sso{"https://idp", "cid", "sec", "https://kv/cb", "user", "p", true};
  EXPECT_EQ(base::DumpJson(ToJson(sso)),
            R"({"issuer":"https://idp","clientId":"cid","clientSecret":"sec",)"
            R"("redirectUrl":"https://kv/cb","defaultRole":"user","defaultProject":"p",)"
            R"("enabled":true})");
  SSOConfig sso_back;
  // A round trip through text must reproduce the same dump, field for field.
  ASSERT_TRUE(FromJson(*base::ParseJson(base::DumpJson(ToJson(sso))), &sso_back).has_value());
  EXPECT_EQ(base::DumpJson(ToJson(sso_back)), base::DumpJson(ToJson(sso)));

  SAMLConfig saml{"sp", "https://kv/acs", "https://idp/md", "<x/>", "CERT", "KEY",
                  "admin", "p", true, false};
  EXPECT_EQ(base::DumpJson(ToJson(saml)),
            R"({"spEntityId":"sp","acsUrl":"https://kv/acs","idpMetadataUrl":"https://idp/md",)"
            R"("idpMetadataXml":"\u003cx/\u003e","spCert":"CERT","spKey":"KEY",)"
            R"("defaultRole":"admin","defaultProject":"p","allowIdpInitiated":true,)"
            R"("enabled":false})");
  SAMLConfig saml_back;
  ASSERT_TRUE(FromJson(*base::ParseJson(base::DumpJson(ToJson(saml))), &saml_back).has_value());
  EXPECT_EQ(base::DumpJson(ToJson(saml_back)), base::DumpJson(ToJson(saml)));

  // sso_back already holds values, and the wrong-typed enabled still yields an error that names
  // the struct field and the Go type.
  auto wrong = FromJson(*base::ParseJson(R"({"enabled":"yes"})"), &sso_back);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "json: cannot unmarshal string into Go struct field SSOConfig.enabled of type bool");
}

}  // namespace
}  // namespace kelvo::record
