/*
 * Tests the commands of facts.cpp against the fake coordinator from ListingTest. Each test
 * registers canned replies with server_.On, runs a command through Call, and checks the printed
 * output, the error text and the exact requests that were sent. In these expectations the current
 * project is "proj". Calling ClearRequests before a step makes OnlyRequest and Requests cover only
 * that step.
 */
#include "cli/facts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/listing_test_util.h"

namespace kelvo::cli {
namespace {

using json = nlohmann::json;

class FactsTest : public ListingTest {};

TEST_F(FactsTest, FactSet) {
  server_.On("PUT /facts", {.status = 204});
  CmdRun run = Call(CmdFactSet, {"build.cmd", "make all"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "set build.cmd\n");
  // The body is compared as parsed JSON, so the order of keys does not matter, only the three
  // fields and their values.
  EXPECT_EQ(
      json::parse(OnlyRequest().body),
      json({{"project", "proj"}, {"key", "build.cmd"}, {"value", "make all"}}));

  // One word, and an unquoted value: refused, nothing sent.
  server_.ClearRequests();
  run = Call(CmdFactSet, {"k"});
  EXPECT_EQ(run.Error(), "usage: kelvo fact set <key> <value>");
  // Three words: the error names the leftover word, the quoting hint and the usage, each on its
  // own line.
  run = Call(CmdFactSet, {"build.cmd", "make", "all"});
  EXPECT_EQ(run.Error(),
            "unexpected argument \"all\" — it would be silently discarded\n"
            "  quote a value that contains blanks\n"
            "  usage: kelvo fact set <key> <value>");
  // Neither refusal above reached the server.
  EXPECT_TRUE(server_.Requests().empty());

  // The coordinator's refusal comes back bare.
  server_.On("PUT /facts", {.status = 400, .body = "key required"});
  // An empty key gets past the local check, so this exercises the path where the coordinator's 400
  // is returned with no command prefix.
  run = Call(CmdFactSet, {"", "v"});
  EXPECT_EQ(run.Error(), "PUT /facts: 400: key required");
}

TEST_F(FactsTest, StoredTextIsCleanedInTablesOnly) {
  server_.On("GET /facts", {.body = "[]"});
  // The stray word is accepted and ignored.
  CmdRun run = Call(CmdFacts, {"ignored"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(OnlyRequest().target, "/facts?project=proj");
  EXPECT_EQ(run.out, "(no facts)\n");

  // The first row's value holds a tab and an ESC byte; the second row has a non-ASCII key and
  // updated 0.
  server_.On("GET /facts", {.body = R"([
    {"project":"proj","key":"a","value":"x\ty\u001b[31m","updated":1709647600},
    {"project":"proj","key":"bé","value":"v","updated":0}])"});
  run = Call(CmdFacts, {});
  ASSERT_TRUE(run.status) << run.Error();
  // The tab becomes a space and the ESC byte is dropped, leaving "[31m" as plain text; "bé" is
  // padded as two columns, not three bytes; updated 0 reads "never".
  EXPECT_EQ(run.out,
            "KEY  VALUE     UPDATED\n"
            "a    x y [31m  29s ago\n"
            "bé   v         never\n");

  server_.ClearRequests();
  server_.On("GET /facts", {.body = R"({"value":"x\ty\u001b[31m"})"});
  run = Call(CmdFactGet, {"a key"});
  ASSERT_TRUE(run.status) << run.Error();
  // The query keys come out in sorted order, and the space in the key is encoded as "+".
  EXPECT_EQ(OnlyRequest().target, "/facts?key=a+key&project=proj");
  // fact get prints the same stored value unchanged: the tab and ESC byte survive.
  EXPECT_EQ(run.out, "x\ty\x1b[31m\n");

  run = Call(CmdFactGet, {});
  EXPECT_EQ(run.Error(), "usage: kelvo fact get <key>");
  server_.On("GET /facts", {.status = 404, .body = "no such fact"});
  run = Call(CmdFactGet, {"gone"});
  EXPECT_EQ(run.Error(),
            "get fact: GET /facts?key=gone&project=proj: not found: no such "
            "fact");
  // Besides the text, the error must still match apiclient::ErrNotFound, so callers can test for a
  // missing fact.
  EXPECT_TRUE(base::Is(run.status.error(), apiclient::ErrNotFound));
}

TEST_F(FactsTest, Jobs) {
  // A "null" body is treated like an empty list.
  server_.On("GET /jobs", {.body = "null"});
  struct Case {
    Args args;
    std::string want_target;
  };
  // Each case maps flags to the query: --all drops the project but keeps the host filter.
  const std::vector<Case> cases = {
      {{}, "/jobs?project=proj"},
      {{"--host", "h1"}, "/jobs?host=h1&project=proj"},
      {{"--all", "--host", "h1"}, "/jobs?host=h1"},
      {{"--all"}, "/jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_target);
    server_.ClearRequests();
    CmdRun run = Call(CmdJobs, c.args);
    ASSERT_TRUE(run.status) << run.Error();
    EXPECT_EQ(OnlyRequest().target, c.want_target);
    EXPECT_EQ(run.out, "(no jobs)\n");
  }

  server_.On("GET /jobs", {.body = R"([
    {"name":"backup","host":"h1","schedule":"@hourly","status":"running",
     "recipe":"crontab -e\nline two","updated":1709640429},
    {"name":"sync","host":"h2","updated":0}])"});
  CmdRun run = Call(CmdJobs, {});
  ASSERT_TRUE(run.status) << run.Error();
  // The newline in the recipe becomes a space, and fields missing from the reply print as empty
  // cells.
  EXPECT_EQ(run.out,
            "NAME    HOST  SCHEDULE  STATUS   UPDATED  RECIPE\n"
            "backup  h1    @hourly   running  2h ago   crontab -e line two\n"
            "sync    h2                       never    \n");
}

TEST_F(FactsTest, JobSetAndRm) {
  server_.On("POST /jobs", {.status = 204});
  CmdRun run = Call(CmdJobSet, {"--name", "backup"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "set job backup\n");
  // Every job field is sent even when unset, with updated 0 and the project from configuration.
  EXPECT_EQ(json::parse(OnlyRequest().body), json({{"name", "backup"},
                                                   {"project", "proj"},
                                                   {"host", ""},
                                                   {"schedule", ""},
                                                   {"recipe", ""},
                                                   {"status", ""},
                                                   {"updated", 0}}));

  server_.ClearRequests();
  run = Call(CmdJobSet, {"--host", "h1"});
  EXPECT_EQ(run.Error(), "--name is required");
  // A misspelled flag fails parsing with exit code 2, and like the missing --name it sends
  // nothing.
  run = Call(CmdJobSet, {"--nmae", "x"});
  EXPECT_EQ(ExitCodeOf(run.status.error()), 2);
  EXPECT_TRUE(server_.Requests().empty());

  server_.On("DELETE /jobs/{name}", {.status = 204});
  run = Call(CmdJobRm, {"a/b"});
  ASSERT_TRUE(run.status) << run.Error();
  // The slash is percent-encoded, so the name stays one path segment.
  EXPECT_EQ(OnlyRequest().target, "/jobs/a%2Fb");
  EXPECT_EQ(run.out, "removed job a/b\n");
  run = Call(CmdJobRm, {});
  EXPECT_EQ(run.Error(), "usage: kelvo job rm <name>");
}

TEST_F(FactsTest, Backup) {
  server_.On("POST /backup", {.body = R"({"path":"/var/lib/kelvo/b.db"})"});
  CmdRun run = Call(CmdBackup, {});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "backup written: /var/lib/kelvo/b.db\n");
  server_.On("POST /backup", {.status = 403, .body = "forbidden"});
  run = Call(CmdBackup, {});
  // The error carries the "backup:" prefix, the method and path, and the status with the reply
  // body.
  EXPECT_EQ(run.Error(), "backup: POST /backup: 403: forbidden");
}

TEST_F(FactsTest, CoordinatorUpdateFirstMatchingLine) {
  const std::string withheld =
      "update available, but WITHHELD: updates are frozen on this coordinator "
      "(restart it without --freeze-updates to apply)\n";
  const std::string updating =
      "updating now: the coordinator is downloading the new build and will "
      "re-exec into it\n";
  const std::string current = "already up to date\n";
  struct Case {
    std::string reply;
    std::string want;
  };
  // The case order shows the precedence: withheld wins even when available is false, available
  // plus frozen beats status "updating", and updated true beats status "up-to-date".
  const std::vector<Case> cases = {
      {R"({"status":"withheld","available":false,"frozen":false})", withheld},
      {R"({"status":"updating","available":true,"frozen":true})", withheld},
      {R"({"status":"updating","available":true})", updating},
      {R"({"status":"up-to-date","updated":true})", updating},
      {R"({"status":"up-to-date","available":true,"frozen":false})", current},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.On("POST /update/check", {.body = c.reply});
    server_.ClearRequests();
    CmdRun run = Call(CmdCoordinatorUpdate, {"ignored"});
    ASSERT_TRUE(run.status) << run.Error();
    EXPECT_EQ(run.out, c.want);
    // The check is a POST with an empty body.
    EXPECT_EQ(OnlyRequest().body, "");
  }
  server_.On(
      "POST /update/check",
      {.status = 503, .body = R"({"error":"self-update is not configured"})"});
  CmdRun run = Call(CmdCoordinatorUpdate, {});
  // Only the prefix is pinned; the text after the status is not checked.
  EXPECT_TRUE(
      run.Error().starts_with("update check: POST /update/check: 503: "))
      << run.Error();
}

}  // namespace
}  // namespace kelvo::cli
