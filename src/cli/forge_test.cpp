// The github and forge commands in-process against a FakeServer
// coordinator: the requests each sub-command sends, what it prints, and the
// refusals that send nothing.
#include "cli/forge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd_test_util.h"

namespace kelvo::cli {
namespace {

using net::testkit::Reply;
using nlohmann::json;

// A distinctive string, so a simple substring search in RunCases catches any leak of the token
// into stdout, stderr or the error text.
constexpr const char* kToken = "tok-SECRET-42";

// One request the case expects the command to send, compared in the order the server recorded it.
struct Sent {
  std::string request;  // "METHOD target"
  json body;            // null: no body expected
};

// One table row: the handler is run with args and with `in` as standard input, after `replies` are
// installed on the fake coordinator.
struct Case {
  std::string name;
  // One of CmdGitHub, CmdForge or cmdForgeDefault, so a case can enter the command tree at
  // "default" directly.
  Handler handler;
  Args args;
  // Standard input text for the command; it matters only when a case passes "--token -" or
  // "--token=-".
  std::string in;
  // Pairs of a "METHOD path" pattern and its reply; the patterns have no query, while want_sent
  // lists the full target with its query.
  std::vector<std::pair<std::string, Reply>> replies;
  // Both the count and the order must match; an empty list means the command must send nothing at
  // all.
  std::vector<Sent> want_sent;
  std::string want_out;
  std::string want_error;  // "" for success
};

// A reply whose body is an empty JSON object, for set calls whose answer the commands do not
// print.
const Reply kOK{.body = "{}"};
// Status 204 with no body, as the delete endpoint answers.
const Reply kNoContent{.status = 204};

class ForgeTest : public CmdTest {
 protected:
  // For each case: clear the recorded requests, install the replies, run the command, and compare
  // the error, stdout, token absence and the sent requests.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Tags every failure with the case name, since all cases share one test body.
      SCOPED_TRACE(c.name);
      // Clearing per case makes each case's request list hold only its own requests.
      server_.ClearRequests();
      for (const auto& [pattern, reply] : c.replies) server_.On(pattern, reply);
      // Call feeds `in` as standard input and collects out, err and the status; Error() is "" on
      // success.
      CmdRun run = Call(c.handler, c.args, c.in);
      EXPECT_EQ(run.Error(), c.want_error);
      EXPECT_EQ(run.out, c.want_out);
      // The token reaches only the request body, never what is printed.
      for (const std::string& text : {run.out, run.err, run.Error()}) {
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
      }
      const auto& got = server_.Requests();
      // A fatal assertion here returns from RunCases, so the cases after a count mismatch do not
      // run.
      ASSERT_EQ(got.size(), c.want_sent.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].method + " " + got[i].target, c.want_sent[i].request);
        // A null expected body means the request must carry no body bytes at all.
        if (c.want_sent[i].body.is_null()) {
          EXPECT_EQ(got[i].body, "");
        } else {
          // Parsing with exceptions off turns a malformed body into a discarded value, which
          // equals no expected JSON, so the check fails instead of throwing.
          EXPECT_EQ(json::parse(got[i].body, nullptr, false),
                    c.want_sent[i].body);
        }
      }
    }
  }
};

TEST_F(ForgeTest, GitHubSubcommands) {
  // "proj" is the configured project that set falls back to; the token must arrive verbatim in the
  // body.
  const json set_body = {
      {"project", "proj"}, {"repo", "o/r"}, {"token", kToken}};
  const std::string github_usage =
      "usage: kelvo github <set --repo owner/name --token <t> [--project P] | "
      "show [--project P]>";
  // Cases worth noting: "left over" words are ignored; a "\r\n" ending is stripped from the stdin
  // token; an empty first line counts as no token even with later lines; and "--project ''" sends
  // the GET with no query.
  RunCases({
      {"no words", CmdGitHub, {}, "", {}, {}, "", github_usage},
      {"unknown word",
       CmdGitHub,
       {"list"},
       "",
       {},
       {},
       "",
       "unknown github subcommand \"list\" (want set|show)"},
      {"set without a token",
       CmdGitHub,
       {"set", "--repo", "o/r"},
       "",
       {},
       {},
       "",
       "--repo and --token are required"},
      {"set without a repo",
       CmdGitHub,
       {"set", "--token", kToken},
       "",
       {},
       {},
       "",
       "--repo and --token are required"},
      {"set with the configured project",
       CmdGitHub,
       {"set", "--repo", "o/r", "--token", kToken, "left", "over"},
       "",
       {{"POST /integrations/github", kOK}},
       {{"POST /integrations/github", set_body}},
       "github integration set for project \"proj\" -> o/r\n",
       ""},
      {"the token's first line from standard input",
       CmdGitHub,
       {"set", "--token", "-", "--repo", "o/r"},
       std::string(kToken) + "\r\nsecond line\n",
       {{"POST /integrations/github", kOK}},
       {{"POST /integrations/github", set_body}},
       "github integration set for project \"proj\" -> o/r\n",
       ""},
      {"an empty first line is no token",
       CmdGitHub,
       {"set", "--repo", "o/r", "--token=-"},
       "\nnot-this\n",
       {},
       {},
       "",
       "--repo and --token are required"},
      {"empty standard input is no token",
       CmdGitHub,
       {"set", "--repo", "o/r", "--token", "-"},
       "",
       {},
       {},
       "",
       "--repo and --token are required"},
      {"show a connection",
       CmdGitHub,
       {"show"},
       "",
       {{"GET /integrations/github",
         {.body = R"({"configured":true,"project":"proj","repo":"o/r",)"
                  R"("provider":"github"})"}}},
       {{"GET /integrations/github?project=proj", nullptr}},
       "project proj: repo o/r\n",
       ""},
      {"show without a project sends no query",
       CmdGitHub,
       {"show", "--project", ""},
       "",
       {{"GET /integrations/github",
         {.body = R"({"configured":false,"project":"default"})"}}},
       {{"GET /integrations/github", nullptr}},
       "project default: no GitHub integration\n",
       ""},
  });
}

// Besides the happy paths, these cases check the Go-style rendering of odd JSON and the URL
// encoding of project names.
TEST_F(ForgeTest, ForgeSubcommands) {
  const std::string forge_usage =
      "usage: kelvo forge <set ... | show [--project P] | rm [--project P] | "
      "default set|show>";
  // Points to note: "-provider" with one dash is accepted; the 400 refusal surfaces as "METHOD
  // path: status: body" with the trailing newline gone; {"z":[1,"x"],"a":null} prints as
  // map[a:<nil> z:[1 x]], with keys sorted; "a b" is sent as a+b and "a&b" as a%26b.
  RunCases({
      {"no words", CmdForge, {}, "", {}, {}, "", forge_usage},
      {"unknown word",
       CmdForge,
       {"ls"},
       "",
       {},
       {},
       "",
       "unknown forge subcommand \"ls\" (want set|show)"},
      {"set without a token",
       CmdForge,
       {"set", "--repo", "o/r"},
       "",
       {},
       {},
       "",
       "--repo and --token are required"},
      {"set with the defaults: forgejo, no server, the configured project",
       CmdForge,
       {"set", "--repo", "o/r", "--token", kToken},
       "",
       {{"POST /integrations/forge", kOK}},
       {{"POST /integrations/forge",
         {{"project", "proj"},
          {"provider", "forgejo"},
          {"serverUrl", ""},
          {"repo", "o/r"},
          {"token", kToken}}}},
       "forge integration set for project \"proj\" -> forgejo o/r ()\n",
       ""},
      {"set with every flag, the token on standard input",
       CmdForge,
       {"set", "-provider", "gitlab", "--server=https://git.example.com",
        "--project", "web", "--repo", "g/w", "--token", "-"},
       std::string(kToken) + "\n",
       {{"POST /integrations/forge", kOK}},
       {{"POST /integrations/forge",
         {{"project", "web"},
          {"provider", "gitlab"},
          {"serverUrl", "https://git.example.com"},
          {"repo", "g/w"},
          {"token", kToken}}}},
       "forge integration set for project \"web\" -> gitlab g/w "
       "(https://git.example.com)\n",
       ""},
      {"a refusal is the coordinator's, without the token",
       CmdForge,
       {"set", "--repo", "o/r", "--token", kToken, "--provider", "svn"},
       "",
       {{"POST /integrations/forge",
         {.status = 400, .body = "unknown forge provider \"svn\"\n"}}},
       {{"POST /integrations/forge",
         {{"project", "proj"},
          {"provider", "svn"},
          {"serverUrl", ""},
          {"repo", "o/r"},
          {"token", kToken}}}},
       "",
       "POST /integrations/forge: 400: unknown forge provider \"svn\""},
      {"show a connection; a missing key, a number and a map as Go prints "
       "them",
       CmdForge,
       {"show", "--project", "a b"},
       "",
       {{"GET /integrations/forge",
         {.body = R"({"configured":true,"project":7,)"
                  R"("provider":{"z":[1,"x"],"a":null},"repo":"o/r"})"}}},
       {{"GET /integrations/forge?project=a+b", nullptr}},
       "project 7: map[a:<nil> z:[1 x]] o/r @ <nil>\n",
       ""},
      {"show without a connection",
       CmdForge,
       {"show"},
       "",
       {{"GET /integrations/forge",
         {.body = R"({"configured":false,"project":"proj",)"
                  R"("supported":["forgejo"]})"}}},
       {{"GET /integrations/forge?project=proj", nullptr}},
       "project proj: no forge integration\n",
       ""},
      {"configured that is not true reads as not configured",
       CmdForge,
       {"show"},
       "",
       {{"GET /integrations/forge", {.body = R"({"configured":"yes"})"}}},
       {{"GET /integrations/forge?project=proj", nullptr}},
       "project <nil>: no forge integration\n",
       ""},
      {"rm",
       CmdForge,
       {"rm", "--project", "a&b"},
       "",
       {{"DELETE /integrations/forge", kNoContent}},
       {{"DELETE /integrations/forge?project=a%26b", nullptr}},
       "removed forge integration for project \"a&b\"\n",
       ""},
  });
}

TEST_F(ForgeTest, ForgeDefaultSubcommands) {
  const std::string usage =
      "usage: kelvo forge default <set --server URL --owner O --token T "
      "[--provider P] | show>";
  // One configured answer reused by the show case; the owner "fleet" appears twice in the printed
  // line.
  const Reply configured{
      .body = R"({"configured":true,"provider":"forgejo",)"
              R"("serverUrl":"https://f.test","owner":"fleet"})"};
  // Covers both entry points: CmdForge with "default" first, and cmdForgeDefault called with the
  // words after it; "rm" is not a default sub-command and yields the usage text.
  RunCases({
      {"no further word shows the default",
       CmdForge,
       {"default"},
       "",
       {{"GET /integrations/forge/default",
         {.body = R"({"configured":false})"}}},
       {{"GET /integrations/forge/default", nullptr}},
       "no default forge configured\n",
       ""},
      {"show, words after it ignored",
       CmdForge,
       {"default", "show", "--project", "x"},
       "",
       {{"GET /integrations/forge/default", configured}},
       {{"GET /integrations/forge/default", nullptr}},
       "default forge: forgejo @ https://f.test (owner fleet) — new projects "
       "map to fleet/<project>\n",
       ""},
      {"set without a token",
       CmdForge,
       {"default", "set", "--server", "s", "--owner", "o"},
       "",
       {},
       {},
       "",
       "--server, --owner and --token are required"},
      {"set without an owner",
       cmdForgeDefault,
       {"set", "--server", "s", "--token", kToken},
       "",
       {},
       {},
       "",
       "--server, --owner and --token are required"},
      {"set, the token on standard input",
       CmdForge,
       {"default", "set", "--server", "https://f.test", "--owner", "fleet",
        "--token", "-", "--provider", "gitea"},
       std::string(kToken) + "\n",
       {{"POST /integrations/forge/default", kOK}},
       {{"POST /integrations/forge/default",
         {{"provider", "gitea"},
          {"serverUrl", "https://f.test"},
          {"owner", "fleet"},
          {"token", kToken}}}},
       "default forge set -> gitea @ https://f.test (owner fleet)\n",
       ""},
      {"set with the default provider",
       cmdForgeDefault,
       {"set", "--server", "s", "--owner", "o", "--token", kToken},
       "",
       {{"POST /integrations/forge/default", kOK}},
       {{"POST /integrations/forge/default",
         {{"provider", "forgejo"},
          {"serverUrl", "s"},
          {"owner", "o"},
          {"token", kToken}}}},
       "default forge set -> forgejo @ s (owner o)\n",
       ""},
      {"another word", CmdForge, {"default", "rm"}, "", {}, {}, "", usage},
  });
}

// Uses Call without stdin or replies, since neither run should reach the coordinator.
TEST_F(ForgeTest, FlagErrorsAndHelp) {
  // A bad flag ends the command with status 2 and sends nothing; -h lists
  // the flags of the sub-command's own set, defaults included.
  CmdRun run = Call(CmdForge, {"set", "--repo", "o/r", "--nope"});
  // Even -h makes the status false; only the exit code tells help apart from a real flag error.
  ASSERT_FALSE(run.status);
  EXPECT_EQ(ExitCodeOf(run.status.error()), 2);
  EXPECT_NE(run.err.find("flag provided but not defined: -nope"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(server_.Requests().empty());

  // Help is checked on the nested "default set" flag set, whose name appears in the "Usage of"
  // header.
  run = Call(CmdForge, {"default", "set", "-h"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(ExitCodeOf(run.status.error()), 0);
  EXPECT_NE(run.err.find("Usage of forge default set:"), std::string::npos)
      << run.err;
  // The shared provider help text is followed by the flag's default value in quotes.
  EXPECT_NE(run.err.find("forge provider: forgejo|gitea|github|gitlab "
                         "(default \"forgejo\")"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace kelvo::cli
