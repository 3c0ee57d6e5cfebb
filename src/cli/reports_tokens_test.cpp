// The report, reports and token commands in-process against a FakeServer
// coordinator: requests sent, lines printed, refusals that send nothing.
#include "cli/reports_tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd_test_util.h"

namespace kelvo::cli::reports_tokens_test {
namespace {

using net::testkit::Reply;
using nlohmann::json;

// A single command run. Its replies are registered before the call, and want_request names the
// only request expected.
struct Case {
  std::string name;
  Handler handler;
  Args args;
  std::vector<std::pair<std::string, Reply>> replies;
  std::string want_request;  // "METHOD target", "" when nothing is sent
  json want_body;            // null: no body expected
  std::string want_out;
  std::string want_error;
};

// The whole Report record as the command sends it: only kind, title, body
// and project filled.
json ReportBody(const std::string& kind, const std::string& title,
                const std::string& body, const std::string& project) {
  return {{"id", ""},           {"kind", kind},       {"title", title},
          {"body", body},       {"status", ""},       {"reporter", ""},
          {"project", project}, {"created", 0},       {"updated", 0},
          {"ghUrl", ""},        {"detailScore", 0},   {"clusterId", ""},
          {"triageStatus", ""}, {"triageTaskId", ""}, {"autoFixTaskId", ""}};
}

class ReportsTokensTest : public CmdTest {
 protected:
  // An empty want_request asserts that nothing was sent and skips the body checks. Otherwise
  // exactly one request must arrive, and a null want_body requires an empty body.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      server_.ClearRequests();
      for (const auto& [pattern, reply] : c.replies) server_.On(pattern, reply);
      CmdRun run = Call(c.handler, c.args);
      EXPECT_EQ(run.Error(), c.want_error);
      EXPECT_EQ(run.out, c.want_out);
      const auto& got = server_.Requests();
      if (c.want_request.empty()) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method + " " + got[0].target, c.want_request);
      if (c.want_body.is_null()) {
        EXPECT_EQ(got[0].body, "");
      } else {
        // With exceptions off, an unparsable body becomes a discarded value that equals no
        // expected json, so the case fails instead of throwing.
        EXPECT_EQ(json::parse(got[0].body, nullptr, false), c.want_body);
      }
    }
  }
};

TEST_F(ReportsTokensTest, ReportSubcommands) {
  // ghUrl is ignored; only the id is printed.
  const Reply filed{.body = R"({"id":"R-1","ghUrl":"https://f/x/1"})"};
  const std::string usage =
      "usage: kelvo report <bug|feature> \"<title>\" [--body ...] | report "
      "status <id> <open|triaged|done|wontfix>";
  const std::string status_usage =
      "usage: kelvo report status <id> <open|triaged|done|wontfix>";
  // The default project "proj" comes from the test configuration. The report id is escaped as a
  // single path segment (space as %20, "?" as %3F), and the coordinator's refusal keeps its text
  // but loses the trailing newline.
  RunCases({
      {"no words", CmdReport, {}, {}, "", nullptr, "", usage},
      {"unknown word",
       CmdReport,
       {"idea", "x"},
       {},
       "",
       nullptr,
       "",
       "unknown report subcommand \"idea\" (want bug|feature|status)"},
      {"title before the flags",
       CmdReport,
       {"bug", "Crash", "--body", "steps"},
       {{"POST /reports", filed}},
       "POST /reports",
       ReportBody("bug", "Crash", "steps", "proj"),
       "filed bug report R-1\n",
       ""},
      {"title after the flags, later words ignored",
       CmdReport,
       {"bug", "--body", "steps", "Crash", "ignored"},
       {{"POST /reports", filed}},
       "POST /reports",
       ReportBody("bug", "Crash", "steps", "proj"),
       "filed bug report R-1\n",
       ""},
      {"feature with its project",
       CmdReport,
       {"feature", "Dark mode", "--project", "web"},
       {{"POST /reports", filed}},
       "POST /reports",
       ReportBody("feature", "Dark mode", "", "web"),
       "filed feature report R-1\n",
       ""},
      {"no title",
       CmdReport,
       {"bug", "--body", "steps"},
       {},
       "",
       nullptr,
       "",
       "title required: kelvo report bug \"<title>\" [--body ...]"},
      {"an empty title is no title",
       CmdReport,
       {"feature", "", "--body", "x", "Later"},
       {},
       "",
       nullptr,
       "",
       "title required: kelvo report feature \"<title>\" [--body ...]"},
      {"status without the new status",
       CmdReport,
       {"status", "abc"},
       {},
       "",
       nullptr,
       "",
       status_usage},
      {"status, later words ignored",
       CmdReport,
       {"status", "R-1", "done", "extra"},
       {{"POST /reports/{id}/status", {.body = R"({"ok":true})"}}},
       "POST /reports/R-1/status",
       {{"status", "done"}},
       "report R-1 -> done\n",
       ""},
      {"status: the id escaped as one path segment",
       CmdReport,
       {"status", "R 1?x", "done"},
       {{"POST /reports/{id}/status", {.body = "{}"}}},
       "POST /reports/R%201%3Fx/status",
       {{"status", "done"}},
       "report R 1?x -> done\n",
       ""},
      {"the coordinator's refusal unchanged",
       CmdReport,
       {"status", "R-1", "closed"},
       {{"POST /reports/{id}/status",
         {.status = 400, .body = "invalid status \"closed\"\n"}}},
       "POST /reports/R-1/status",
       {{"status", "closed"}},
       "",
       "POST /reports/R-1/status: 400: invalid status \"closed\""},
  });
}

TEST_F(ReportsTokensTest, ReportsTable) {
  // Titles: 50 bytes; exactly 42 bytes; an "é" over bytes 38 and 39 of a
  // long title; control characters in stored text.
  server_.On(
      "GET /reports",
      {.body = json::array(
                   {{{"id", "r1"},
                     {"kind", "bug"},
                     {"status", "open"},
                     {"reporter", "alice"},
                     {"title",
                      "0123456789012345678901234567890123456789ABCDEFGHIJ"}},
                    {{"id", "r2"},
                     {"kind", "feature"},
                     {"status", "triaged"},
                     {"triageStatus", "promoted"},
                     {"detailScore", 7},
                     {"autoFixTaskId", "abcdef0123456789"},
                     {"reporter", "bob\x1b[31m"},
                     {"title", std::string(42, 'A')}},
                    {{"id", "r3"},
                     {"kind", "bug"},
                     {"status", "wontfix"},
                     {"triageStatus", "new"},
                     {"detailScore", -3},
                     {"reporter", "carol"},
                     {"title", std::string(38, 'x') + "é and more"}},
                    {{"id", "r4"},
                     {"kind", "bug"},
                     {"status", "done"},
                     {"title", "a\t\x1b[2J b"}}})
                   .dump()});
  // Filters are sent in key order kind, project, status, with the space encoded as "+"; the stray
  // word "left" is ignored.
  CmdRun run = Call(CmdReports, {"--kind", "bug", "--status", "open",
                                 "--project", "a b", "left"});
  ASSERT_EQ(run.Error(), "");
  // r1 keeps 39 bytes plus "…"; r2's 42 bytes stay whole, its fix id is cut to 8 bytes, and the
  // escape byte in its reporter is blanked; r3 stops before the "é"; r4's tab and escape become
  // spaces, its missing score prints 0, its missing triage prints "-", and its empty reporter
  // stays blank.
  EXPECT_EQ(
      run.out,
      "ID  KIND     STATUS   TRIAGE    SCORE  FIX       REPORTER  TITLE\n"
      "r1  bug      open     -         0      -         alice     "
      "012345678901234567890123456789012345678…\n"
      "r2  feature  triaged  promoted  7      abcdef01  bob [31m  "
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
      "r3  bug      wontfix  new       -3     -         carol     "
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…\n"
      "r4  bug      done     -         0      -                   a  [2J b\n");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target,
            "/reports?kind=bug&project=a+b&status=open");

  // No filter: no query at all, and every project (not the configured one).
  server_.ClearRequests();
  server_.On("GET /reports", {.body = "[]"});
  run = Call(CmdReports, {});
  // An empty list still prints the header, with the columns as narrow as their titles.
  EXPECT_EQ(run.out, "ID  KIND  STATUS  TRIAGE  SCORE  FIX  REPORTER  TITLE\n");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/reports");
}

TEST(CutAtBoundary, NeverSplitsACharacter) {
  const std::string e = "é";  // two bytes
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // The invalid-byte case keeps "\xff" as one character and stops before "\xfe", which would pass
  // 2 bytes.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab" + e, 3, "ab"},
      {"ab" + e, 4, "ab" + e},
      {"€uro", 2, ""},  // a three-byte character cut inside
      {"a\xff\xfe"
       "b",
       2, "a\xff"},  // an invalid byte is one character
      {"", 3, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutAtBoundary(c.text, c.n), c.want) << c.text << " " << c.n;
  }
}

TEST_F(ReportsTokensTest, TokenSubcommands) {
  // t2's name holds an escape byte and a BEL byte, both of which must be blanked in the table.
  const std::string tokens =
      R"([{"id":"t1","name":"ci","role":"admin","project":"","created":1,"revoked":false},)"
      R"({"id":"t2","name":"bad\u001b]0;x\u0007name","role":"user","project":"web","created":2,"revoked":true}])";
  // The revoke id is escaped as one path segment and later words are ignored. create sends an
  // empty name and the role user when they are not given, and prints the requested role even
  // though the reply says "other". The ls refusal's body loses its trailing newline.
  RunCases({
      {"no words",
       CmdToken,
       {},
       {},
       "",
       nullptr,
       "",
       "usage: kelvo token <create|ls|revoke> ..."},
      {"unknown word",
       CmdToken,
       {"rm", "t1"},
       {},
       "",
       nullptr,
       "",
       "unknown token subcommand \"rm\" (want create|ls|revoke)"},
      {"revoke without an id",
       CmdToken,
       {"revoke"},
       {},
       "",
       nullptr,
       "",
       "usage: kelvo token revoke <id>"},
      {"revoke",
       CmdToken,
       {"revoke", "t 1", "more"},
       {{"DELETE /tokens/{id}", {.status = 204}}},
       "DELETE /tokens/t%201",
       nullptr,
       "revoked t 1\n",
       ""},
      {"create with role and name",
       CmdToken,
       {"create", "--role", "admin", "--name", "ci"},
       {{"POST /tokens", {.body = R"({"id":"t9","secret":"kv_SECRET"})"}}},
       "POST /tokens",
       {{"name", "ci"}, {"role", "admin"}, {"project", ""}},
       "id:     t9\nrole:   admin\nsecret: kv_SECRET\n\nStore the secret now — "
       "it is not shown again.\n",
       ""},
      {"create: the role as requested, user by default",
       CmdToken,
       {"create", "--project", "web"},
       {{"POST /tokens",
         {.body = R"({"id":"t10","secret":"kv_S2","role":"other"})"}}},
       "POST /tokens",
       {{"name", ""}, {"role", "user"}, {"project", "web"}},
       "id:     t10\nrole:   user\nsecret: kv_S2\n\nStore the secret now — it "
       "is not shown again.\n",
       ""},
      {"ls: every project is *, control characters blanked",
       CmdToken,
       {"ls", "extra"},
       {{"GET /tokens", {.body = tokens}}},
       "GET /tokens",
       nullptr,
       "ID  NAME           ROLE   PROJECT  REVOKED\n"
       "t1  ci             admin  *        false\n"
       "t2  bad ]0;x name  user   web      true\n",
       ""},
      {"ls refused",
       CmdToken,
       {"ls"},
       {{"GET /tokens",
         {.status = 403, .body = "forbidden: role admin required\n"}}},
       "GET /tokens",
       nullptr,
       "",
       "GET /tokens: 403: forbidden: role admin required"},
  });
}

}  // namespace
}  // namespace kelvo::cli::reports_tokens_test
