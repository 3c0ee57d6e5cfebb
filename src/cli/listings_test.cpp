/*
 * Runs the listing and account commands against the fixture's fake coordinator: each test
 * registers canned replies with server_.On, runs a command through Call and checks the printed
 * output, the error text and the recorded requests. Table-driven cases clear the recorded requests
 * before each run, so each check of what was sent covers one case alone, and the cases with bad
 * input assert that nothing changing reached the server. Local times rely on the fixture's stopped
 * clock and pinned zone.
 */
#include "cli/listings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/listing_test_util.h"

namespace kelvo::cli {
namespace {

using json = nlohmann::json;

// A named fixture for this file; it adds nothing to ListingTest.
class ListingsTest : public ListingTest {};

TEST_F(ListingsTest, WorkersTableStaysAlignedWithoutRoleAndWithNonASCII) {
  // The second worker has a tab in its name and null metadata and capabilities, which must decode
  // as empty.
  server_.On("GET /workers", {.body = R"([
    {"id":"w1","name":"café","status":"idle","metadata":{"role":"lead"},
     "capabilities":["can-code","can-review"]},
    {"id":"w22","name":"b\tob","status":"offline","metadata":null,
     "capabilities":null}])"});
  CmdRun run = Call(CmdWorkers, {});
  ASSERT_TRUE(run.status) << run.Error();
  // "café" takes four columns like "NAME", so alignment counts characters, not bytes; the tab in
  // "b\tob" prints as a space, and the empty ROLE cell is still padded on the last row.
  EXPECT_EQ(run.out,
            "ID   NAME  STATUS   ROLE  CAPS\n"
            "w1   café  idle     lead  can-code, can-review\n"
            "w22  b ob  offline        \n");

  // A flag set without flags: help ends with 0, an unknown flag with 2.
  server_.ClearRequests();
  run = Call(CmdWorkers, {"-h"});
  EXPECT_EQ(ExitCodeOf(run.status.error()), 0);
  run = Call(CmdWorkers, {"--all"});
  EXPECT_EQ(ExitCodeOf(run.status.error()), 2);
  EXPECT_NE(run.err.find("flag provided but not defined: -all"),
            std::string::npos);
  // Neither flag run sent a request.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ListingsTest, EndpointsShowZeroPriceAndAvailability) {
  // e1 has no costOutPerMtok, so its price is zero.
  server_.On("GET /endpoints", {.body = R"([
    {"id":"e1","provider":"ollama","model":"qwen","capabilityTier":40,
     "available":true},
    {"id":"e2","provider":"anthropic","model":"big—one","capabilityTier":95,
     "costOutPerMtok":15,"available":false}])"});
  CmdRun run = Call(CmdEndpoints, {});
  ASSERT_TRUE(run.status) << run.Error();
  // The em dash in "big—one" is one column wide, so the seven-character model lines up under
  // MODEL.
  EXPECT_EQ(run.out,
            "ID  PROVIDER   MODEL    TIER  $OUT     AVAIL\n"
            "e1  ollama     qwen     40    0.0000   true\n"
            "e2  anthropic  big—one  95    15.0000  false\n");
}

TEST_F(ListingsTest, CapabilityListAndSet) {
  // An empty array gives the placeholder line instead of an empty list.
  server_.On("GET /models/capability", {.body = "[]"});
  CmdRun run = Call(CmdCapability, {});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "(no capability scores recorded)\n");

  server_.On("GET /models/capability",
             {.body = R"([{"model":"qwen3","score":0.8125},
                          {"model":"mé","score":0.5}])"});
  // The word after "list" is ignored.
  run = Call(CmdCapability, {"list", "ignored"});
  ASSERT_TRUE(run.status) << run.Error();
  // 0.8125 rounds to 0.812 at three decimals, and both scores land in the same column although
  // "mé" is longer in bytes.
  EXPECT_EQ(run.out,
            "  qwen3                    0.812\n"
            "  mé                       0.500\n");

  server_.On("POST /models/capability", {.body = "{}"});
  struct Case {
    Args args;
    std::string want_out;
    std::string want_error;  // "" for success; a prefix otherwise
    std::string want_body;   // "" when nothing may be sent
  };
  // All cases share one POST reply; only the 1.5 case reaches the server, which shows that a score
  // outside 0..1 is sent unchanged, and NaN parses but fails while the client encodes the body.
  const std::vector<Case> cases = {
      {{"set", "m", "1.5"},
       "set m = 1.500\n",
       "",
       R"({"model":"m","score":1.5})"},
      {{"set", "m", "abc"},
       "",
       R"(invalid score "abc": strconv.ParseFloat: parsing "abc": invalid syntax)",
       ""},
      {{"set", "m"},
       "",
       "usage: kelvo capability set <model> <score 0..1>",
       ""},
      {{"set", "m", "NaN"}, "", "set model capability: marshal body: ", ""},
      {{"rm", "m"},
       "",
       "usage: kelvo capability <set <model> <score> | ls>",
       ""},
  };
  for (const Case& c : cases) {
    // The trace names each case by its last word, such as "NaN".
    SCOPED_TRACE(c.args.back());
    server_.ClearRequests();
    run = Call(CmdCapability, c.args);
    EXPECT_EQ(run.out, c.want_out);
    if (c.want_error.empty()) {
      EXPECT_TRUE(run.status) << run.Error();
    } else {
      // Errors match by prefix, since the NaN case ends in encoder text that is not pinned here.
      EXPECT_TRUE(run.Error().starts_with(c.want_error)) << run.Error();
    }
    auto sent = server_.Requests();
    if (c.want_body.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      // Bodies compare as parsed JSON, so key order and spacing do not matter.
      EXPECT_EQ(json::parse(sent[0].body), json::parse(c.want_body));
    }
  }
}

TEST_F(ListingsTest, AccountCreate) {
  // The reply always names role runner, so every successful case prints "role runner" whatever
  // role it asked for.
  server_.On("POST /accounts",
             {.body = R"({"id":"a1","username":"alice","role":"runner"})"});
  const std::string usage =
      "usage: kelvo account create <username> --password <pw> [--role user] "
      "[--name ..] [--project ..]";
  struct Case {
    std::string name;
    Args args;
    std::string in;
    std::string want_error;
    json want_body;  // null: nothing sent
  };
  // Flags work with one dash or two; from standard input only the first line counts, with its
  // "\r\n" dropped; flags after the username are not parsed as flags, so "username first" is left
  // with three arguments and fails like "two names".
  const std::vector<Case> cases = {
      {.name = "flags first",
       .args = {"create", "--role", "runner", "-name", "Alice A", "--password",
                "s3cret-pw", "alice"},
       .want_body = {{"username", "alice"},
                     {"password", "s3cret-pw"},
                     {"displayName", "Alice A"},
                     {"role", "runner"},
                     {"project", ""}}},
      {.name = "password from standard input",
       .args = {"create", "--password", "-", "--project", "p", "alice"},
       .in = "from-stdin-pw\r\nsecond line\n",
       .want_body = {{"username", "alice"},
                     {"password", "from-stdin-pw"},
                     {"displayName", ""},
                     {"role", "user"},
                     {"project", "p"}}},
      {.name = "username first",
       .args = {"create", "alice", "--password", "s3cret-pw"},
       .want_error = usage},
      {.name = "two names",
       .args = {"create", "--password", "s3cret-pw", "alice", "bob"},
       .want_error = usage},
      {.name = "no name", .args = {"create"}, .want_error = usage},
      {.name = "no password",
       .args = {"create", "alice"},
       .want_error = "--password is required (min 8 chars)"},
      {.name = "empty password",
       .args = {"create", "--password=", "alice"},
       .want_error = "--password is required (min 8 chars)"},
      {.name = "empty standard input",
       .args = {"create", "--password", "-", "alice"},
       .want_error = "--password is required (min 8 chars)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // The third argument feeds standard input.
    CmdRun run = Call(CmdAccount, c.args, c.in);
    // Errors must match exactly; "" means success.
    EXPECT_EQ(run.Error(), c.want_error);
    auto sent = server_.Requests();
    // A default json is null, marking the cases that must send nothing and print nothing.
    if (c.want_body.is_null()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(run.out, "");
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), c.want_body);
    // The coordinator's answer is what the confirmation names.
    EXPECT_EQ(run.out, "created account alice (role runner)\n");
  }
}

TEST_F(ListingsTest, AccountLookupsFoldCase) {
  // "bob" is listed before "BOB", so a folded match on either must pick b1.
  server_.On("GET /accounts", {.body = R"([
    {"id":"k1","username":"kelly"},
    {"id":"b1","username":"bob","role":"user"},
    {"id":"b2","username":"BOB","role":"user"},
    {"id":"e1","username":"émile"},
    {"id":"s1","username":"straße"}])"});
  server_.On("POST /accounts/{id}/disable", {.status = 204});
  server_.On("POST /accounts/{id}/role", {.status = 204});
  server_.On("DELETE /accounts/{id}", {.status = 204});
  struct Case {
    Args args;
    std::string want_out;
    std::string want_error;
    std::string want_target;  // the changing request; "" for none
    json want_body;
  };
  // Each confirmation echoes the name as typed; enable uses the same disable route with false.
  const std::vector<Case> cases = {
      {{"disable", "BOB"},
       "disabled BOB\n",
       "",
       "/accounts/b1/disable",
       {{"disabled", true}}},
      {{"enable", "ÉMILE"},
       "enabled ÉMILE\n",
       "",
       "/accounts/e1/disable",
       {{"disabled", false}}},
      // U+212A KELVIN SIGN folds to "k".
      {{"disable", "\u212Aelly"},
       "disabled \u212Aelly\n",
       "",
       "/accounts/k1/disable",
       {{"disabled", true}}},
      // Simple folding: "ß" never becomes "ss".
      {{"disable", "STRASSE"}, "", R"(no account "STRASSE")", "", nullptr},
      {{"role", "Bob", "superuser"},
       "Bob is now superuser\n",
       "",
       "/accounts/b1/role",
       {{"role", "superuser"}}},
      {{"rm", "bob"}, "permanently deleted bob\n", "", "/accounts/b1", nullptr},
      {{"delete", "zed"}, "", R"(no account "zed")", "", nullptr},
      {{"disable"},
       "",
       "usage: kelvo account <disable|enable> <username>",
       "",
       nullptr},
      {{"role", "bob"},
       "",
       "usage: kelvo account role <username> <user|runner|admin>",
       "",
       nullptr},
      {{"rm", "a", "b"}, "", "usage: kelvo account rm <username>", "", nullptr},
      {{"promote", "bob"},
       "",
       "usage: kelvo account <create <username> --password <pw> | ls | "
       "disable <u> | enable <u> | role <u> <role> | rm <u>>",
       "",
       nullptr},
  };
  for (const Case& c : cases) {
    // The trace shows the subcommand and its first argument, when there is one.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    server_.ClearRequests();
    CmdRun run = Call(CmdAccount, c.args);
    EXPECT_EQ(run.Error(), c.want_error);
    EXPECT_EQ(run.out, c.want_out);
    std::vector<net::testkit::RecordedRequest> changes;
    // Every lookup first GETs the account list, so only non-GET requests count as changes.
    for (auto& r : server_.Requests()) {
      if (r.method != "GET") changes.push_back(r);
    }
    if (c.want_target.empty()) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].target, c.want_target);
    // A null want_body leaves the body unchecked, as for the DELETE.
    if (!c.want_body.is_null()) {
      EXPECT_EQ(json::parse(changes[0].body), c.want_body);
    }
  }
}

TEST_F(ListingsTest, AccountListAndRefusedAction) {
  server_.On("GET /accounts", {.body = "[]"});
  CmdRun run = Call(CmdAccount, {"ls"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "(no accounts)\n");

  // The admin's display name carries an ESC sequence, and bøb has no displayName.
  server_.On("GET /accounts", {.body = R"([
    {"id":"a1","username":"admin","role":"admin","displayName":"Root\u001b[2J"},
    {"id":"b1","username":"bøb","role":"user","disabled":true}])"});
  run = Call(CmdAccount, {});
  ASSERT_TRUE(run.status) << run.Error();
  // The ESC byte prints as a space, the state column shows "disabled", and a missing display name
  // leaves the format's trailing space.
  EXPECT_EQ(run.out,
            "  admin                admin   active   Root [2J\n"
            "  bøb                  user    disabled \n");

  // The changing call's refusal comes back bare.
  server_.On("POST /accounts/{id}/disable",
             {.status = 403, .body = "admin role required"});
  run = Call(CmdAccount, {"disable", "admin"});
  // The refusal reads as method and path, status, then the reply body.
  EXPECT_EQ(run.Error(), "POST /accounts/a1/disable: 403: admin role required");
}

TEST_F(ListingsTest, AuditListing) {
  // Entry 2's target holds an ESC, and entry 1's actor is longer than the 16-column pad.
  server_.On("GET /audit", {.body = R"([
    {"id":2,"ts":1709647629,"actor":"admin","action":"POST",
     "target":"/accounts\u001b]0;x","status":200},
    {"id":1,"ts":1709640000,"actor":"a-very-long-actor-name","action":"DELETE",
     "target":"/tokens/1","status":204}])"});
  CmdRun run = Call(CmdAudit, {});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(OnlyRequest().target, "/audit?limit=50");
  // 1709647629 prints as 16:07:09 and 1709640000, which is 12:00:00 UTC, as 14:00:00 in the pinned
  // zone; the long actor overflows its field and shifts the rest of its row.
  EXPECT_EQ(run.out,
            "  2024-03-05 16:07:09  admin            POST   /accounts ]0;x    "
            "           -> 200\n"
            "  2024-03-05 14:00:00  a-very-long-actor-name DELETE /tokens/1    "
            "                -> 204\n");

  server_.ClearRequests();
  // A JSON null list counts as no entries.
  server_.On("GET /audit", {.body = "null"});
  run = Call(CmdAudit, {"--limit", "0"});
  ASSERT_TRUE(run.status) << run.Error();
  // A limit of 0 sends no limit query.
  EXPECT_EQ(OnlyRequest().target, "/audit");
  EXPECT_EQ(run.out, "(no audit entries)\n");
}

TEST_F(ListingsTest, AuditVerify) {
  struct Case {
    std::string reply;
    std::string want_out;
    std::string want_error;
  };
  // Only the broken-chain reply also sets an error, and its warning line still prints.
  const std::vector<Case> cases = {
      {R"({"ok":true,"entries":12})",
       "audit chain intact — 12 entries verified\n", ""},
      {R"({"ok":true,"entries":12,"legacy":3})",
       "audit chain intact — 12 entries verified (3 legacy pre-chaining rows "
       "skipped)\n",
       ""},
      {R"({"ok":false,"entries":4,"brokenAt":5})",
       "⚠ AUDIT TAMPERING DETECTED — chain breaks at entry id 5 (4 verified "
       "before it)\n",
       "audit chain broken at entry id 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.On("GET /audit/verify", {.body = c.reply});
    // The word after "verify" is ignored.
    CmdRun run = Call(CmdAudit, {"verify", "--ignored"});
    EXPECT_EQ(run.out, c.want_out);
    EXPECT_EQ(run.Error(), c.want_error);
  }
}

}  // namespace
}  // namespace kelvo::cli
