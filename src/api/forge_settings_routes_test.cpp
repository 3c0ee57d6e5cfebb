/*
 * Drives the forge settings HTTP routes end to end as an administrator, through a helper that
 * records every reply body so that a final check can confirm no reply ever echoes the stored
 * token. The Script test runs an ordered list of requests. Each step's expected status and body
 * depend on the steps before it. The test then reads the saved configuration back through the
 * store and scans the raw database column. Two smaller tests cover an unparseable default_forge
 * setting and a fixture that refuses every save.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pipeline_http_test_fixture.h"
#include "store/test_util.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;

// The token posted throughout the script. Its text is searched for in every recorded reply and in
// the stored column, so it must not occur in any reply by chance.
constexpr char kSecret[] = "sekrit-token-value";

class ForgeSettingsTest : public testing::PipelineHTTPTest {
 protected:
  // Every reply seen, for the check that none carries a token.
  HTTPReply Admin(std::string_view method, std::string_view target,
                  std::string_view body = "") {
    // The call always uses the bootstrap administrator token. The body is recorded even for
    // refusals, so error texts are checked for tokens as well.
    HTTPReply reply = Call(method, target, admin_, body);
    replies_.push_back(reply.body);
    return reply;
  }
  // Looks both for a JSON key named "token" and for the secret's own text. Only replies made
  // through Admin are covered; direct Call replies are not recorded.
  void ExpectNoTokens() {
    for (const std::string& body : replies_) {
      EXPECT_EQ(body.find("\"token\""), std::string::npos) << body;
      EXPECT_EQ(body.find(kSecret), std::string::npos) << body;
    }
  }
  std::vector<std::string> replies_;
};

// The settings' life as an ordered script: each step's status and exact
// body.
TEST_F(ForgeSettingsTest, Script) {
  // An empty want means an empty body, as for the 204 deletes, except on a 400, where it means the
  // body is not compared. The expected body carries no trailing newline; the loop adds it.
  struct Step {
    std::string method, target, body;
    int status;
    std::string want;
  };
  // Kept as a std::string so it can be joined to the raw literals with +.
  const std::string tok = kSecret;
  // The order matters. The GET of /integrations/github?project=web after the four refusals shows
  // the " Gitea " row unchanged. Once the default forge is saved, a project with no row of its own
  // gets a derived repo of owner/project: owner "fleet" and project "api" give "fleet/api" with
  // derived true. Deleting web's row makes web fall back to "fleet/web" in the same way.
  const Step steps[] = {
      {"GET", "/integrations/forge", "", 200,
       R"({"configured":false,"project":"default","supported":["forgejo","github","gitlab"]})"},
      {"GET", "/integrations/forge/default", "", 200,
       R"({"configured":false})"},
      {"POST", "/integrations/forge",
       R"({"repo":"acme/web","token":")" + tok + R"("})", 200,
       R"({"project":"default","provider":"forgejo","repo":"acme/web"})"},
      {"GET", "/integrations/forge?project=", "", 200,
       R"({"configured":true,"project":"default","provider":"forgejo","serverUrl":"","repo":"acme/web","derived":false})"},
      {"POST", "/integrations/forge",
       R"({"project":"web","provider":" Gitea ","serverUrl":"https://git.test","repo":"acme/web","token":")" +
           tok + R"("})",
       200, R"({"project":"web","provider":" Gitea ","repo":"acme/web"})"},
      {"GET", "/integrations/forge?project=web", "", 200,
       R"({"configured":true,"project":"web","provider":" Gitea ","serverUrl":"https://git.test","repo":"acme/web","derived":false})"},
      {"POST", "/integrations/forge",
       R"({"project":"web","provider":"Bitbucket ","repo":"acme/web","token":"t"})",
       400,
       R"(unsupported forge provider "Bitbucket " (supported: forgejo, github, gitlab))"},
      {"POST", "/integrations/forge",
       R"({"project":"web","provider":"Bitbucket","token":"t"})", 400,
       "repo and token are required"},
      {"POST", "/integrations/forge",
       R"({"project":"web","repo":"acme/other"})", 400,
       "repo and token are required"},
      {"POST", "/integrations/forge", R"({"project":"web","repo":7})", 400, ""},
      // The refusals left the row as it was.
      {"GET", "/integrations/github?project=web", "", 200,
       R"({"configured":true,"project":"web","provider":" Gitea ","serverUrl":"https://git.test","repo":"acme/web","derived":false})"},
      {"POST", "/integrations/github",
       R"({"project":"web","repo":"acme/gh","token":")" + tok + R"("})", 200,
       R"({"project":"web","repo":"acme/gh"})"},
      {"GET", "/integrations/forge?project=web", "", 200,
       R"({"configured":true,"project":"web","provider":"github","serverUrl":"","repo":"acme/gh","derived":false})"},
      {"POST", "/integrations/github", R"({"repo":"acme/gh"})", 400,
       "repo and token are required"},
      {"POST", "/integrations/forge/default",
       R"({"serverUrl":"https://f.test","owner":"fleet"})", 400,
       "serverUrl, owner and token are required"},
      {"POST", "/integrations/forge/default",
       R"({"provider":"svn","serverUrl":"https://f.test","owner":"fleet","token":"t"})",
       400,
       R"(unsupported forge provider "svn" (supported: forgejo, github, gitlab))"},
      {"POST", "/integrations/forge/default",
       R"({"serverUrl":"https://f.test","owner":"fleet","token":")" + tok +
           R"("})",
       200,
       R"({"provider":"forgejo","serverUrl":"https://f.test","owner":"fleet"})"},
      {"GET", "/integrations/forge/default", "", 200,
       R"({"configured":true,"provider":"forgejo","serverUrl":"https://f.test","owner":"fleet"})"},
      {"GET", "/integrations/forge?project=api", "", 200,
       R"({"configured":true,"project":"api","provider":"forgejo","serverUrl":"https://f.test","repo":"fleet/api","derived":true})"},
      {"DELETE", "/integrations/forge?project=web", "", 204, ""},
      {"DELETE", "/integrations/forge?project=never-set", "", 204, ""},
      {"GET", "/integrations/github?project=web", "", 200,
       R"({"configured":true,"project":"web","provider":"forgejo","serverUrl":"https://f.test","repo":"fleet/web","derived":true})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body);
    HTTPReply reply = Admin(s.method, s.target, s.body);
    EXPECT_EQ(reply.status, s.status) << reply.body;
    // A repo given as the number 7 is refused by the JSON decoder, whose wording this test does
    // not pin.
    if (s.status == 400 && s.want.empty()) continue;  // the decoder's own text
    // Every non-empty reply ends in a newline, and an empty want expects a wholly empty body.
    EXPECT_EQ(reply.body, s.want.empty() ? "" : s.want + "\n");
  }
  ExpectNoTokens();

  // Stored sealed, read back whole.
  auto cfg = store_->GetForgeConfig(ctx_, "default");
  // The store call yields a result holding an optional, so both the call and the presence of a row
  // are checked before dereferencing.
  ASSERT_TRUE(cfg && cfg->has_value());
  // Reading through the store gives back the exact secret, so the sealed form decodes to what was
  // posted.
  EXPECT_EQ((*cfg)->token, kSecret);
  // The raw column, read by plain SQL outside the store, never contains the secret's text in any
  // row.
  for (const std::string& row : store::testing::Rows(
           dir_.File("kelvo.db"), "SELECT token FROM forge_config")) {
    EXPECT_EQ(row.find(kSecret), std::string::npos);
  }
  // A user-role token is refused with 403 on the same read the administrator used.
  EXPECT_EQ(Call("GET", "/integrations/forge", MakeToken("user")).status, 403);
}

TEST_F(ForgeSettingsTest, DamagedDefaultForgeIsAnError) {
  // Writes a truncated JSON value for default_forge straight into the database, bypassing the
  // routes' own validation.
  store::testing::RunSql(dir_.File("kelvo.db"),
                         "INSERT INTO settings (key, value) VALUES "
                         "('default_forge', '{\"owner\": ')");
  // Each of these reads consults the default forge: web has no row of its own here, so it must
  // fall back to the default. Each must answer 500 rather than treat the damaged value as unset.
  for (const char* target :
       {"/integrations/forge?project=web", "/integrations/github",
        "/integrations/forge/default"}) {
    HTTPReply reply = Admin("GET", target);
    EXPECT_EQ(reply.status, 500) << target << ": " << reply.body;
  }
}

// Without a secrets key no token can be stored sealed, so nothing is
// stored at all.
class ForgeSettingsWithoutKeyTest : public testing::HTTPTest {};

TEST_F(ForgeSettingsWithoutKeyTest, EveryPostRefused) {
  // Each body would be accepted by a fully configured fixture; here each one must get 400.
  const std::string posts[][2] = {
      {"/integrations/forge", R"({"repo":"acme/web","token":"t"})"},
      {"/integrations/github", R"({"repo":"acme/web","token":"t"})"},
      {"/integrations/forge/default",
       R"({"serverUrl":"https://f.test","owner":"o","token":"t"})"},
  };
  for (const auto& [target, body] : posts) {
    HTTPReply reply = Call("POST", target, admin_, body);
    EXPECT_EQ(reply.status, 400) << target << ": " << reply.body;
  }
  // Both reads still report nothing configured, so the refused saves stored nothing.
  EXPECT_EQ(Call("GET", "/integrations/forge/default", admin_).body,
            "{\"configured\":false}\n");
  EXPECT_EQ(Call("GET", "/integrations/forge", admin_).json()["configured"],
            false);
}

}  // namespace
}  // namespace kelvo::api
