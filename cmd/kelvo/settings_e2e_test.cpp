// Project, integration-settings, policy and frontier commands of the built
// kelvo against a real coordinator with authentication on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

using nlohmann::json;

// Fixture for the settings tests. Admin() gives each test one administrator seat, and dir_ keeps
// that seat's configuration directory so config.json can be read back and its mode checked after
// commands.
class SettingsE2ETest : public CliE2ETest {
 protected:
  // An administrator's seat with a configuration directory of its own.
  Seat* Admin() {
    Seat* seat = NewSeat("admin");
    // NewSeat can return null; the null is passed on so the caller's ASSERT_NE stops the test.
    if (seat == nullptr) return nullptr;
    dir_ = seat->Home() + "/cfg";
    // kelvo is pointed at this directory, so the commands write config.json there. dir_ keeps the
    // same path for the later ReadConfig and ConfigMode calls.
    seat->SetConfigDir(dir_);
    return seat;
  }
  // Runs kelvo on the seat and unwraps the result. A launch failure records a non-fatal failure
  // and returns a default ProgramResult, so the test goes on and its later expectations fail
  // against empty output.
  ProgramResult Run(Seat& seat, std::vector<std::string> args,
                    RunOptions opts = {}) {
    auto run = seat.Run(args, opts);
    if (!run) {
      ADD_FAILURE() << run.error().text();
      return {};
    }
    return *run;
  }
  std::string dir_;
};

TEST_F(SettingsE2ETest, Projects) {
  Seat* seat = Admin();
  ASSERT_NE(seat, nullptr);
  ProgramResult r = Run(*seat, {"project", "create", "alpha"});
  EXPECT_EQ(r.out, "created project \"alpha\"\n") << r;
  // Creating a name that already exists is reported on stdout rather than refused.
  r = Run(*seat, {"project", "create", "alpha"});
  EXPECT_EQ(r.out, "project \"alpha\" already exists\n") << r;

  r = Run(*seat, {"project", "use", "alpha"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out, "now on project alpha\n");
  // saved is the config written by `project use`; it is compared again after the refused use, to
  // show that a refusal leaves the file untouched.
  auto saved = seat->ReadConfig(dir_);
  ASSERT_TRUE(saved);
  // The file holds exactly these five keys. worker and workerName are empty because no session was
  // registered for this seat.
  EXPECT_EQ(json::parse(*saved), (json{{"coordinator", Coord().URL()},
                                       {"project", "alpha"},
                                       {"token", seat->Token()},
                                       {"worker", ""},
                                       {"workerName", ""}}));
  // The 0777 mask keeps only the permission bits. The file carries the token, so owner-only 0600
  // is expected.
  EXPECT_EQ(*seat->ConfigMode(dir_) & 0777, 0600u);

  // A retired project: use refuses and leaves config.json alone; create
  // --use switches to it.
  r = Run(*seat, {"project", "create", "old"});
  // The create just above is not checked; only retire's message is asserted.
  r = Run(*seat, {"project", "retire", "old"});
  EXPECT_EQ(
      r.out,
      "retired project \"old\" (reactivate with: kelvo project reactivate "
      "old)\n");
  r = Run(*seat, {"project", "use", "old"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "kelvo project: project \"old\" is retired — reactivate it first "
            "with: kelvo project reactivate old\n");
  EXPECT_EQ(*seat->ReadConfig(dir_), *saved);
  r = Run(*seat, {"projects"});
  // In the listing "* " marks the current project and two spaces mark the others; retired projects
  // get a "(retired)" suffix.
  EXPECT_NE(r.out.find("* alpha\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  old  (retired)\n"), std::string::npos) << r.out;
  // Unlike plain `use`, `create --use` on an existing retired project reports that it exists and
  // still switches to it.
  r = Run(*seat, {"project", "create", "--use", "old"});
  EXPECT_EQ(r.out, "project \"old\" already exists\nnow on project old\n") << r;
  r = Run(*seat, {"projects"});
  EXPECT_NE(r.out.find("* old  (retired)\n"), std::string::npos) << r.out;

  // Deleting: nothing without a confirmation, unknown flags anywhere, the
  // coordinator's 409 for an active project.
  r = Run(*seat, {"project", "delete", "old"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("refusing to delete \"old\" without --yes"),
            std::string::npos);
  // The same unknown flag is tried before and after the positional name, so both positions must be
  // rejected with the same usage text.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"project", "delete", "--force", "old"},
        {"project", "delete", "old", "--force"}}) {
    r = Run(*seat, args);
    EXPECT_EQ(r.err,
              "kelvo project: unknown flag \"--force\" (usage: kelvo project "
              "delete <name> --yes)\n");
  }
  // alpha is an active project, so the coordinator answers 409 and kelvo surfaces that status on
  // stderr with exit 1.
  r = Run(*seat, {"project", "delete", "alpha", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("DELETE /projects/alpha: 409"), std::string::npos) << r;
  // -y is accepted as the short form of --yes and may come before the name; old is retired, so the
  // delete goes through.
  r = Run(*seat, {"project", "delete", "-y", "old"});
  EXPECT_EQ(r.out, "deleted project \"old\" and all of its data\n") << r;

  // "-j make" is a single argument given as --build's value, so a value that begins with a dash
  // must still be taken as the value.
  r = Run(*seat, {"project", "set", "alpha", "--repo", "https://git/x",
                  "--build", "-j make"});
  EXPECT_EQ(r.out, "updated config for project \"alpha\"\n") << r;
  r = Run(*seat, {"project", "show", "alpha"});
  // Fields that were never set, like base, print as an empty value after their label.
  EXPECT_EQ(r.out,
            "project alpha:\n  repo:    https://git/x\n  base:    \n  build:   "
            "-j make\n")
      << r;

  // The protocol of the current project (old was deleted; use alpha).
  Run(*seat, {"project", "use", "alpha"});
  RunOptions empty;
  // stdin_text is set explicitly to an empty string; "-" reads the protocol from stdin, so 0 bytes
  // are stored.
  empty.stdin_text = "";
  r = Run(*seat, {"protocol", "set", "-"}, empty);
  EXPECT_EQ(r.out, "protocol set for project \"alpha\" (0 bytes)\n") << r;
  r = Run(*seat, {"protocol"});
  // A protocol stored as 0 bytes is shown as not set, together with a hint on how to set one.
  EXPECT_EQ(r.out,
            "(no protocol set for project \"alpha\" — set one with: kelvo "
            "protocol set <file>)\n")
      << r;
  RunOptions text;
  text.stdin_text = "be kind";
  Run(*seat, {"protocol", "set", "-"}, text);
  // The stored text "be kind" is printed with a trailing newline added.
  EXPECT_EQ(Run(*seat, {"protocol"}).out, "be kind\n");
}

TEST_F(SettingsE2ETest, PolicySetKeepsTheCommandPolicy) {
  Seat* seat = Admin();
  ASSERT_NE(seat, nullptr);
  Run(*seat, {"project", "create", "--use", "strictp"});
  // Stores a strict command policy directly through the coordinator, bypassing the CLI, so the
  // test can check that `policy set` keeps those fields.
  auto stored = Coord().Call(
      "POST", "/policy",
      R"({"project":"strictp","localOnly":true,"commandMode":"strict","allowedCommands":["make"]})",
      Coord().AdminToken());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;

  ProgramResult r = Run(*seat, {"policy", "set", "--local-only=false"});
  EXPECT_EQ(r.out, "policy set: project \"strictp\" local-only=false\n") << r;
  // The runner policy read back still holds only the command fields as they were stored: changing
  // local-only did not wipe commandMode or allowedCommands.
  auto policy = Coord().Call("GET", "/runner/policy?project=strictp", "",
                             Coord().AdminToken());
  ASSERT_TRUE(policy);
  EXPECT_EQ(json::parse(policy->body),
            (json{{"commandMode", "strict"}, {"allowedCommands", {"make"}}}));
  r = Run(*seat, {"policy"});
  EXPECT_EQ(r.out,
            "policy (strictp)\n  data egress: standard (frontier permitted)\n");
  // `policy set` with no flags is expected to turn local-only back on, which the following `show`
  // reports as LOCAL-ONLY.
  r = Run(*seat, {"policy", "set"});
  r = Run(*seat, {"policy", "show"});
  EXPECT_EQ(
      r.out,
      "policy (strictp)\n  data egress: LOCAL-ONLY (frontier/cloud blocked)\n");

  // Land policy: 0 approvers is sent as 0 and stored as 1.
  r = Run(*seat, {"land-policy", "set", "--min-approvers", "0", "--landers",
                  " alice , , ops "});
  // The landers value is split on commas, trimmed, and empty entries are dropped: " alice , , ops
  // " becomes [alice ops]. The echo shows the 0 exactly as it was sent.
  EXPECT_EQ(r.out,
            "land-policy set: project \"strictp\" → 0 approver(s), "
            "landers=[alice ops]\n")
      << r;
  // The stored policy is read back; landers are joined with ", ".
  r = Run(*seat, {"land-policy"});
  EXPECT_EQ(
      r.out,
      "land-policy (strictp)\n  min approvers: 1\n  may land:      alice, "
      "ops\n")
      << r;

  // Turning frontier off pauses the dispatch of frontier (paid) tasks.
  r = Run(*seat, {"frontier", "off"});
  EXPECT_EQ(r.out,
            "frontier: off\n          paused — no frontier (paid) tasks are "
            "dispatched\n")
      << r;
  // Plain `frontier` prints the same status block that `frontier off` printed.
  EXPECT_EQ(Run(*seat, {"frontier"}).out, r.out);
}

TEST_F(SettingsE2ETest, TrackerAndNotifySecretsNeverShown) {
  Seat* seat = Admin();
  ASSERT_NE(seat, nullptr);
  // Two projects are created, and web becomes the current one. The expected outputs show the
  // tracker commands naming "default" while the notify commands name "web".
  Run(*seat, {"project", "create", "default"});
  Run(*seat, {"project", "create", "--use", "web"});
  std::vector<ProgramResult> runs;
  // Records every result in runs so the final loop can scan all output for the secret marker. An
  // empty in leaves stdin_text unset, instead of setting it to an empty string.
  auto run = [&](std::vector<std::string> args, std::string in = "") {
    RunOptions o;
    if (!in.empty()) o.stdin_text = in;
    runs.push_back(Run(*seat, args, o));
    return runs.back();
  };

  // "--token -" reads the tracker token from stdin, so the secret never appears in argv.
  ProgramResult r = run({"tracker", "set", "--provider", "jira", "--base-url",
                         "http://127.0.0.1:9", "--email", "a@b", "--token", "-",
                         "--query", "project = X"},
                        "SECRET-tracker\n");
  EXPECT_EQ(r.out,
            "tracker configured: project \"default\" → jira "
            "(http://127.0.0.1:9)\n")
      << r;
  r = run({"tracker"});
  EXPECT_NE(r.out.find("tracker (default)\n  provider:    jira\n"),
            std::string::npos)
      << r;
  // Only the fact that a token exists is shown, never its value.
  EXPECT_NE(r.out.find("  token:       (set, encrypted at rest — not shown)\n"),
            std::string::npos);
  // An unknown provider is the coordinator's refusal, exit 1.
  r = run({"tracker", "set", "--provider", "nope", "--base-url", "u", "--token",
           "t"});
  // The CLI passes the unknown provider on to the coordinator, and the coordinator's refusal makes
  // kelvo exit 1.
  EXPECT_EQ(r.exit_code, 1) << r;

  r = run({"notify", "set", "--target", "slack", "--url",
           "http://127.0.0.1:9/services/SECRET-hook"});
  EXPECT_EQ(r.out, "notify channel set: project \"web\" → slack\n") << r;
  // The webhook token is again read from stdin.
  r = run({"notify", "set", "--target", "webhook", "--url",
           "http://127.0.0.1:9/SECRET-path", "--token", "-"},
          "SECRET-notify\n");
  EXPECT_EQ(r.exit_code, 0) << r;
  r = run({"notify"});
  // Each URL is cut after the host and replaced by an ellipsis, so the secret-bearing paths stay
  // hidden. The token column shows only "set" or "—".
  EXPECT_EQ(
      r.out,
      "notify channels (web)\n"
      "  slack     url=http://127.0.0.1:9/…  channel=—  min=info  "
      "token=—\n"
      "  webhook   url=http://127.0.0.1:9/…  channel=—  min=info  token=set\n")
      << r;
  r = run({"notify", "test"});
  EXPECT_EQ(r.exit_code, 0) << r;
  // rfind(text, 0) == 0 is a starts-with check; both channels set above receive the test alert.
  EXPECT_EQ(r.out.rfind("sent test alert to 2 channel(s)\n", 0), 0u) << r;
  r = run({"notify", "rm", "--target", "slack"});
  EXPECT_EQ(r.out, "removed notify channel \"slack\" for project \"web\"\n");
  // rm without --target removes every channel of the project.
  r = run({"notify", "rm"});
  EXPECT_EQ(r.out, "removed all notify channels for project \"web\"\n");
  r = run({"tracker", "rm"});
  EXPECT_EQ(r.out, "tracker removed for project \"default\"\n");

  // Every run made through run(), including the failing one, is checked; neither stdout nor stderr
  // may contain the SECRET marker.
  for (const ProgramResult& p : runs) {
    EXPECT_EQ(p.out.find("SECRET"), std::string::npos) << p;
    EXPECT_EQ(p.err.find("SECRET"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace kelvo::fakes
