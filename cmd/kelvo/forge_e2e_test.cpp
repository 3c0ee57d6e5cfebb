// Forge connections, reports and access tokens of the built kelvo against
// a real coordinator with authentication on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

// Checks access tokens, reports and forge settings of the built kelvo against a coordinator with
// authentication on. The token test creates a user token as administrator, uses its secret as a
// bearer, lists it, shows a user cannot list tokens, revokes it, and sees it rejected. The report
// test files a bug and filters the listing by kind. The forge test passes a distinctive token on
// standard input. It walks the per-project and default forge settings and ends by searching every
// run's output and the coordinator's log for the token. Run fails the test when a run cannot start
// and returns an empty result.
class ForgeE2ETest : public CliE2ETest {
 protected:
  ProgramResult Run(Seat* seat, const std::vector<std::string>& args,
                    const RunOptions& opts = {}) {
    auto run = seat->Run(args, opts);
    if (!run) {
      ADD_FAILURE() << run.error().text();
      return {};
    }
    return *run;
  }
};

// The secret of a `token create` output, "" when it has none.
std::string SecretOf(const std::string& out) {
  // Returns the text after the 8-character "secret: " label on the first line that has it.
  for (const std::string& line : base::Split(out, "\n")) {
    if (line.starts_with("secret: ")) return line.substr(8);
  }
  return "";
}

TEST_F(ForgeE2ETest, TokensCreatedListedAndRevoked) {
  Seat* admin = NewSeat("admin");
  Seat* user = NewSeat("user");
  ASSERT_TRUE(admin && user);

  ProgramResult r =
      Run(admin, {"token", "create", "--role", "user", "--name", "e2e-cli"});
  ASSERT_EQ(r.exit_code, 0) << r;
  const std::vector<std::string> lines = base::Split(r.out, "\n");
  ASSERT_EQ(lines.size(), 6u) << r;
  EXPECT_TRUE(lines[0].starts_with("id:     ")) << r;
  EXPECT_EQ(lines[1], "role:   user");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Store the secret now — it is not shown again.");
  // The id follows the 8-character label "id:     " on the first line.
  const std::string id = lines[0].substr(8);
  const std::string secret = SecretOf(r.out);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(secret.empty());

  // The secret is a working bearer token of the user role.
  auto call = Coord().Call("GET", "/reports", "", secret);
  ASSERT_TRUE(call);
  // 200 on a reports route shows the new secret is accepted as a bearer token.
  EXPECT_EQ(call->status, 200) << call->body;

  r = Run(admin, {"token", "ls"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_TRUE(r.out.starts_with("ID")) << r;
  EXPECT_NE(r.out.find(id), std::string::npos) << r;
  EXPECT_NE(r.out.find("e2e-cli"), std::string::npos) << r;
  // The listing shows the token's id and name but never its secret.
  EXPECT_EQ(r.out.find(secret), std::string::npos) << r;

  // Listing tokens is the administrator's.
  r = Run(user, {"token", "ls"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kelvo token: GET /tokens: 403: ")) << r;

  r = Run(admin, {"token", "revoke", id});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "revoked " + id + "\n");
  call = Coord().Call("GET", "/reports", "", secret);
  ASSERT_TRUE(call);
  // After revocation the same secret gets 401, not 403: it no longer authenticates at all.
  EXPECT_EQ(call->status, 401) << call->body;
  r = Run(admin, {"token", "ls"});
  bool listed_revoked = false;
  for (const std::string& line : base::Split(r.out, "\n")) {
    // The revoked flag is the row's last column, and the last row starting with the id decides the
    // result.
    if (line.starts_with(id + " ")) listed_revoked = line.ends_with("true");
  }
  EXPECT_TRUE(listed_revoked) << r;
}

TEST_F(ForgeE2ETest, ReportFiledAndListed) {
  Seat* user = NewSeat("user");
  ASSERT_NE(user, nullptr);
  ProgramResult r = Run(user, {"report", "bug", "Crash", "--body", "steps"});
  ASSERT_EQ(r.exit_code, 0) << r;
  ASSERT_TRUE(r.out.starts_with("filed bug report ")) << r;
  // "filed bug report " is 17 characters, and size minus 18 also drops the closing newline, e.g.
  // "filed bug report r1\n" (20 characters) gives substr(17, 2) = "r1".
  const std::string id = r.out.substr(17, r.out.size() - 18);
  ASSERT_FALSE(id.empty());

  r = Run(user, {"reports", "--kind", "bug"});
  ASSERT_EQ(r.exit_code, 0) << r;
  const std::vector<std::string> lines = base::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 2u) << r;
  EXPECT_TRUE(lines[0].starts_with("ID")) << r;
  bool found = false;
  for (const std::string& line : lines) {
    if (line.starts_with(id + " ")) {
      found = true;
      // The title is the last column, after two spaces; kind and state sit between spaces.
      EXPECT_TRUE(line.ends_with("  Crash")) << line;
      EXPECT_NE(line.find(" bug "), std::string::npos) << line;
      EXPECT_NE(line.find(" open "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << r;

  r = Run(user, {"reports", "--kind", "feature"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out.find(id), std::string::npos) << r;
}

TEST_F(ForgeE2ETest, ForgeSettingsWithTheTokenOnStandardInput) {
  Seat* admin = NewSeat("admin");
  ASSERT_NE(admin, nullptr);
  // A string unlikely to occur by chance, so finding it anywhere later means it leaked.
  const std::string token = "forge-e2e-SECRET-7f3a";

  ProgramResult r = Run(admin, {"forge", "show"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "project default: no forge integration\n");
  r = Run(admin, {"forge", "default"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "no default forge configured\n");
  r = Run(admin, {"github", "show"});
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "project default: no GitHub integration\n");

  std::vector<ProgramResult> runs;
  runs.push_back(Run(admin,
                     {"forge", "set", "--repo", "acme/web", "--server",
                      "https://git.example.com", "--token", "-"},
                     {.stdin_text = token + "\n"}));
  EXPECT_EQ(runs.back().exit_code, 0) << runs.back();
  EXPECT_EQ(runs.back().out,
            "forge integration set for project \"default\" -> forgejo "
            "acme/web (https://git.example.com)\n");
  runs.push_back(Run(admin, {"forge", "show"}));
  EXPECT_EQ(runs.back().out,
            "project default: forgejo acme/web @ https://git.example.com\n")
      << runs.back();

  runs.push_back(
      Run(admin,
          {"forge", "default", "set", "--server", "https://git.example.com",
           "--owner", "fleet", "--token", "-"},
          {.stdin_text = token + "\n"}));
  // The default forge maps a project to fleet/<project>, which the last show depends on.
  EXPECT_EQ(runs.back().out,
            "default forge set -> forgejo @ https://git.example.com (owner "
            "fleet)\n")
      << runs.back();
  runs.push_back(Run(admin, {"forge", "default", "show"}));
  EXPECT_EQ(runs.back().out,
            "default forge: forgejo @ https://git.example.com (owner fleet) — "
            "new projects map to fleet/<project>\n")
      << runs.back();

  // A refusal from the coordinator: the provider is unknown.
  runs.push_back(Run(admin,
                     {"forge", "set", "--repo", "acme/web", "--provider",
                      "no-such-forge", "--token", "-"},
                     {.stdin_text = token + "\n"}));
  // The coordinator's 400 for an unknown provider ends the command with status 1 and the request
  // in the message.
  EXPECT_EQ(runs.back().exit_code, 1) << runs.back();
  EXPECT_TRUE(runs.back().err.starts_with(
      "kelvo forge: POST /integrations/forge: 400: "))
      << runs.back();

  runs.push_back(Run(admin,
                     {"github", "set", "--repo", "acme/gh", "--token", "-"},
                     {.stdin_text = token + "\n"}));
  EXPECT_EQ(runs.back().out,
            "github integration set for project \"default\" -> acme/gh\n")
      << runs.back();
  runs.push_back(Run(admin, {"github", "show"}));
  EXPECT_EQ(runs.back().out, "project default: repo acme/gh\n") << runs.back();

  runs.push_back(Run(admin, {"forge", "rm"}));
  EXPECT_EQ(runs.back().out,
            "removed forge integration for project \"default\"\n")
      << runs.back();
  // Without a connection of its own the project maps to the default forge.
  runs.push_back(Run(admin, {"forge", "show"}));
  EXPECT_EQ(
      runs.back().out,
      "project default: forgejo fleet/default @ https://git.example.com\n")
      << runs.back();

  // Every run collected in runs is checked on both streams, and so is the coordinator's log.
  for (const ProgramResult& run : runs) {
    EXPECT_EQ(run.out.find(token), std::string::npos) << run;
    EXPECT_EQ(run.err.find(token), std::string::npos) << run;
  }
  EXPECT_EQ(Coord().Log().find(token), std::string::npos);
}

}  // namespace
}  // namespace kelvo::fakes
