/*
 * Tests drive the message commands against a fake coordinator: the fixture pins the clock at Unix
 * 1000, answers GET /workers with the seven workers below and answers POST /messages with id m-1.
 * Each test calls a handler through Call, then checks its output or error and the requests
 * captured by Sent. Most tests are tables of cases run in one loop, and refusals are matched by
 * substring. The worker list is built so that heartbeat ties, offline holders, non-live statuses
 * and unstaffed roles each decide at least one recipient case.
 */
#include "cli/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/cmd_test_util.h"
#include "cli/sessions.h"

namespace kelvo::cli {
namespace {

// Listed by name, as the coordinator lists them.
constexpr char kWorkers[] = R"([
  {"id":"w-0","name":"a:coder","status":"idle","lastHeartbeat":900,"metadata":{"role":"tester"}},
  {"id":"w-x","name":"b:coder","status":"turn 3/40","lastHeartbeat":900,"metadata":{}},
  {"id":"w-2","name":"build7:coder","status":"offline","lastHeartbeat":500,"metadata":{"role":"other"}},
  {"id":"w-3","name":"gpu1:lead","status":"offline","lastHeartbeat":800,"metadata":{"role":"lead"}},
  {"id":"w-4","name":"gpu2:lead","status":"working","lastHeartbeat":800,"metadata":{"role":"lead"}},
  {"id":"w-1","name":"me","status":"idle","lastHeartbeat":950,"metadata":{"role":"planner"}},
  {"id":"w-5","name":"x:planner","status":"idle","lastHeartbeat":950,"metadata":{"role":"planner"}}
])";

class MessagesTest : public CmdTest {
 protected:
  // With the clock at 1000, timestamps in the canned answers become fixed ages, such as ts 940
  // printing as "1m ago". Every successful send reports the m-1 id.
  void SetUp() override {
    CmdTest::SetUp();
    clock_.SetUnix(1000);
    server_.On("GET /workers", {.status = 200, .body = kWorkers});
    server_.On("POST /messages", {.status = 200, .body = R"({"id":"m-1"})"});
  }
  base::FakeClock clock_;
  // Declared after clock_ so the clock exists before the override points at it, and outlives it on
  // teardown.
  ClockOverride clock_override_{&clock_};
};

// Role lead has two holders at heartbeat 5, so a, listed first, wins even though it is offline.
// For coder, c at heartbeat 9 holds it because the worker at 99 has no name. Only b (working) and
// the nameless idle worker are live; a is offline and c is paused.
TEST(StaffingTest, LatestHeartbeatHoldsFirstListedWinsTies) {
  std::vector<record::Worker> ws(4);
  ws[0] = {.id = "1", .name = "a", .status = "offline", .last_heartbeat = 5};
  ws[0].metadata["role"] = "lead";
  ws[1] = {.id = "2", .name = "b", .status = "working", .last_heartbeat = 5};
  ws[1].metadata["role"] = "lead";
  ws[2] = {.id = "3", .name = "c", .status = "paused", .last_heartbeat = 9};
  ws[2].metadata["role"] = "coder";
  ws[3] = {.id = "4", .name = "", .status = "idle", .last_heartbeat = 99};
  ws[3].metadata["role"] = "coder";
  auto [staffing, live] = staffingFrom(ws);
  EXPECT_EQ(staffing, (presence::Staffing{{"lead", "a"}, {"coder", "c"}}));
  EXPECT_EQ(live, (presence::LiveWorkers{"b", ""}));
}

// Traced against kWorkers: gpu1 and gpu2 both hold lead at heartbeat 800, so gpu9:lead and bare
// lead resolve to gpu1:lead, the first listed. planner ties me and x:planner at 950 and picks me.
// b:coder is refused because its status "turn 3/40" is neither idle nor working and no worker
// holds the role coder (a:coder holds tester). gpu1:lead, though offline, resolves through its
// role lead.
TEST_F(MessagesTest, RecipientCheck) {
  struct Case {
    std::string address;
    std::string resolved;  // "" when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"me", "me", ""},
      {"build7:coder", "",
       "refusing to send: \"build7:coder\" names the role \"coder\", which no "
       "registered worker holds — no live inbox can match it; run `kelvo "
       "workers` to see which roles are staffed"},
      {"a:coder", "a:coder", ""},      // live, exact
      {"gpu9:lead", "gpu1:lead", ""},  // equal heartbeats: first listed
      {"lead", "gpu1:lead", ""},
      {"planner", "me", ""},
      {"gpu1:lead", "gpu1:lead", ""},  // offline: through the role
      {"b:coder", "", "which no registered worker holds"},  // not live
      {"coder", "",
       "refusing to send: \"coder\" is not a deliverable address — no "
       "registered session is named that, and no registered worker holds "
       "that role; did you mean a:coder or b:coder or build7:coder?"},
      {"nobody", "", "run `kelvo workers` to see the 7 registered names"},
      {"a:b:c", "", "\"a:b:c\" is not a deliverable address"},
  };
  apiclient::Client client = apiclient::NewClient(server_.URL(), "");
  for (const Case& c : cases) {
    auto got = requireAddressableRecipient(base::Context(), client, c.address);
    // An empty resolved marks a refusal, and only a substring of the error is checked.
    if (c.resolved.empty()) {
      ASSERT_FALSE(got) << c.address;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos)
          << c.address << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.address << ": " << got.error().text();
      EXPECT_EQ(*got, c.resolved) << c.address;
    }
  }
  // The unchanged request count shows that "all" comes back without the worker list being fetched.
  size_t before = server_.RequestCount();
  auto all = requireAddressableRecipient(base::Context(), client, "all");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "all");
  EXPECT_EQ(server_.RequestCount(), before);
}

// The posted recipient field keeps the address as typed ("lead"), while the printed line names the
// worker it resolved to. Flags may come before or after the recipient. A later --kind replaces an
// earlier one even when the earlier value was "-x", and a lone "-" is a body. Extra positionals
// are dropped. --kind=task and single-dash words are refused rather than taken as text.
TEST_F(MessagesTest, SendScan) {
  struct Case {
    Args args;
    std::string error;  // "" when sent
    std::string recipient, body, kind, out;
  };
  const std::vector<Case> cases = {
      {{"all", "hello"}, "", "all", "hello", "", "sent to all (id m-1)\n"},
      {{"lead", "hello", "extra"},
       "",
       "lead",
       "hello",
       "",
       "sent to gpu1:lead (addressed as lead) (id m-1)\n"},
      {{"me", "-"}, "", "me", "-", "", "sent to me (id m-1)\n"},
      {{"--kind", "task", "me", "do it"}, "", "me", "do it", "task", ""},
      {{"me", "--kind", "-x", "--kind", "task", "b"},
       "",
       "me",
       "b",
       "task",
       ""},
      {{"me", "--kind=task", "hi"},
       "msg send: unknown flag \"--kind=task\" (want --kind or --file); "
       "refusing rather than sending it as the recipient or the body"},
      {{"me", "-kind", "hi"}, "unknown flag \"-kind\""},
      {{"me", "-oops"}, "unknown flag \"-oops\""},
      {{"me", "hi", "--kind"}, "missing value for --kind"},
      {{"me"},
       "usage: kelvo msg send <to> \"<body>\" [--kind task], or <to> --file "
       "<path>"},
      {{"me", "--file", ""}, "usage: kelvo msg send <to> \"<body>\""},
      {{"me", "b", "--file", "x"}, "msg send: pass a body or --file, not both"},
      {{"--file", "x"}, "usage: kelvo msg send <to> --file <path>"},
      {{"me", "--file", "/nonexistent/body"},
       "msg send: --file /nonexistent/body: "},
      {{"nobody", "hi"}, "refusing to send: \"nobody\""},
  };
  for (const Case& c : cases) {
    // Counting POSTs before the call lets the error branch prove that a refused send posted
    // nothing.
    size_t posts = Sent("POST", "/messages").size();
    CmdRun r = Call(CmdMsgSend, c.args);
    auto sent = Sent("POST", "/messages");
    if (!c.error.empty()) {
      EXPECT_NE(r.Error().find(c.error), std::string::npos) << r.Error();
      EXPECT_EQ(sent.size(), posts) << c.error;
      continue;
    }
    ASSERT_TRUE(r.status) << r.Error();
    ASSERT_EQ(sent.size(), posts + 1);
    auto j = nlohmann::json::parse(sent.back().body);
    EXPECT_EQ(j["recipient"], c.recipient);
    EXPECT_EQ(j["body"], c.body);
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j["sender"], "me");  // resolved from worker id w-1
    EXPECT_EQ(j["project"], "proj");
    // Output is compared only where a case gives it; the --kind cases leave it empty.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

// The file body is posted byte for byte, with its leading spaces and trailing newline. --file -
// reads the third Call argument as stdin. An empty stdin is refused, which leaves the count at the
// two earlier posts.
TEST_F(MessagesTest, SendFromFileAndStdin) {
  std::ofstream(dir_ + "/body.txt") << "  line one\nline two\n";
  CmdRun r = Call(CmdMsgSend, {"me", "--file", dir_ + "/body.txt"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(
      nlohmann::json::parse(Sent("POST", "/messages").back().body)["body"],
      "  line one\nline two\n");
  r = Call(CmdMsgSend, {"me", "--file", "-"}, "from stdin");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(
      nlohmann::json::parse(Sent("POST", "/messages").back().body)["body"],
      "from stdin");
  r = Call(CmdMsgSend, {"me", "--file", "-"}, "");
  EXPECT_EQ(r.Error(), "msg send: --file -: body is empty");
  EXPECT_EQ(Sent("POST", "/messages").size(), 2u);
}

// The config names a project but no worker. Every handler must fail without making a single
// request, not even the worker listing.
TEST_F(MessagesTest, NoSessionRefusesBeforeAnyCall) {
  WriteConfig(R"({"project":"proj"})");
  for (Handler h : {CmdMsgSend, CmdMsgAck, CmdMsgStatus, CmdInbox}) {
    CmdRun r = Call(h, {"me", "hi"});
    EXPECT_FALSE(r.status);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// msg show first looks the id up among the tasks, because opening a message POSTs and marks it
// read. t-1 is found and refused, showing its first brief line: "  fix it\nmore" gives "fix it".
// In the card, ts 940 prints "1m ago", deliveredAt 0 prints "—" and readAt 700 prints "already
// read 5m ago". A 404 open yields the two-lookup report, and a failed task lookup blocks the open
// entirely.
TEST_F(MessagesTest, ShowRefusesTasksAndPrintsCard) {
  server_.On("GET /tasks",
             {.status = 200,
              .body = R"([{"id":"t-1","type":"execute","status":"queued",)"
                      R"("project":"proj","brief":"  fix it\nmore"}])"});
  WriteConfig(R"({"project":"proj"})");  // the task check comes first
  CmdRun r = Call(CmdMsgShow, {"t-1"});
  EXPECT_EQ(r.Error(),
            "t-1 is a TASK, not a message — refusing to open it, because "
            "`msg show` POSTs and would mark a message read.\n  "
            "type=execute status=queued project=proj\n  brief: fix it\nUse "
            "`kelvo task show t-1` to read it.");
  EXPECT_TRUE(Sent("POST", "/messages/t-1/open").empty());

  WriteConfig(R"({"project":"proj","worker":"w-1"})");
  server_.On("POST /messages/{id}/open",
             {.status = 200,
              .body = R"({"id":"m-1","sender":"lead","recipient":"me",)"
                      R"("body":"hi\nthere","kind":"msg","acked":false,)"
                      R"("ts":940,"deliveredAt":0,"readAt":700})"});
  r = Call(CmdMsgShow, {"m-1"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out,
            "id       m-1\nfrom     lead\nto       me\nkind     msg\nsent     "
            "1m ago\ndelivered —\nacked    no\nstate    already read 5m "
            "ago\n\nhi\nthere\n");
  // The open request names the reader as to=me, the name kWorkers gives to the configured worker
  // w-1.
  auto open = Sent("POST", "/messages/m-1/open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0].target.find("to=me"), std::string::npos);

  server_.On("POST /messages/{id}/open", {.status = 404, .body = "no"});
  r = Call(CmdMsgShow, {"m-2"});
  EXPECT_NE(r.Error().find("m-2 resolves as neither a task nor a message.\n"
                           "  task lookup:    completed, 1 task(s) returned, "
                           "none with that id\n  message lookup: "),
            std::string::npos)
      << r.Error();

  server_.On("GET /tasks", {.status = 500, .body = "down"});
  r = Call(CmdMsgShow, {"m-1"});
  EXPECT_NE(r.Error().find("refusing to open m-1: the task lookup did not "
                           "complete"),
            std::string::npos);
  EXPECT_EQ(Call(CmdMsgShow, {}).Error(), "usage: kelvo msg show <id>");
}

// Each mark command prints usage with no arguments, ignores a second argument and sends exactly
// one request. read and unread share the path and differ only by POST versus DELETE.
TEST_F(MessagesTest, MarkFamily) {
  server_.On("POST /messages/{id}/ack", {.status = 204});
  server_.On("POST /messages/{id}/read", {.status = 204});
  server_.On("DELETE /messages/{id}/read", {.status = 204});
  struct Case {
    Handler h;
    std::string usage, method, path, line;
  };
  const std::vector<Case> cases = {
      {CmdMsgAck, "usage: kelvo msg ack <id>", "POST", "/messages/m-9/ack",
       "acked m-9 (for me)\n"},
      {CmdMsgMarkRead, "usage: kelvo msg read <id>", "POST",
       "/messages/m-9/read", "marked m-9 read (for me)\n"},
      {CmdMsgUnread, "usage: kelvo msg unread <id>", "DELETE",
       "/messages/m-9/read", "marked m-9 unread (for me)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.h, {}).Error(), c.usage);
    CmdRun r = Call(c.h, {"m-9", "ignored"});
    ASSERT_TRUE(r.status) << r.Error();
    EXPECT_EQ(r.out, c.line);
    ASSERT_EQ(Sent(c.method, c.path).size(), 1u) << c.path;
  }
  // A 200 with a body, instead of the 204 the table used, makes ack fail, so ack does not accept
  // every 2xx answer.
  server_.On("POST /messages/{id}/ack", {.status = 200, .body = "{}"});
  EXPECT_FALSE(Call(CmdMsgAck, {"m-9"}).status);
}

// ts and deliveredAt 995 print "5s ago", and bb's readAt 998 prints "2s ago". A nonzero ackedAt
// prints ✓ and zeros print —. The footer counts two delivered, one read and one acked. An empty
// deliveries array prints the warning in place of the table, and a 403 gives an error starting
// "msg status: ".
TEST_F(MessagesTest, StatusTableAndNoDeliveries) {
  server_.On(
      "GET /messages/{id}/status",
      {.status = 200,
       .body =
           R"({"message":{"id":"m-1","sender":"me","recipient":"all",)"
           R"("kind":"msg","ts":995},"deliveries":[)"
           R"({"recipient":"a","deliveredAt":995,"readAt":0,"ackedAt":0},)"
           R"({"recipient":"bb","deliveredAt":995,"readAt":998,"ackedAt":999}]})"});
  CmdRun r = Call(CmdMsgStatus, {"m-1"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out,
            "message m-1  from me  to all  kind msg  sent 5s ago\n"
            "RECIPIENT  DELIVERED  READ    ACKED\n"
            "a          5s ago     —       —\n"
            "bb         5s ago     2s ago  ✓\n"
            "\n2 delivered · 1 read · 1 acked\n");
  server_.On("GET /messages/{id}/status",
             {.status = 200,
              .body = R"({"message":{"id":"m-1","sender":"me","recipient":"x",)"
                      R"("kind":"msg","ts":995},"deliveries":[]})"});
  r = Call(CmdMsgStatus, {"m-1"});
  EXPECT_EQ(r.out,
            "message m-1  from me  to x  kind msg  sent 5s ago\n\n⛔ NO "
            "DELIVERY ROWS — this message was stored but delivered to "
            "nobody.\n");
  server_.On("GET /messages/{id}/status", {.status = 403, .body = "no"});
  EXPECT_EQ(Call(CmdMsgStatus, {"m-1"}).Error().rfind("msg status: ", 0), 0u);
}

// Without flags the inbox asks for unacked messages addressed to the caller's name in the
// configured project. --all drops the unacked filter. The message with ts 400 prints "10m ago",
// 600 seconds before the clock.
TEST_F(MessagesTest, Inbox) {
  server_.On("GET /messages", {.status = 200, .body = "[]"});
  CmdRun r = Call(CmdInbox, {});
  EXPECT_EQ(r.out, "(no messages)\n");
  auto get = Sent("GET", "/messages");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_NE(get[0].target.find("unacked=1"), std::string::npos);
  EXPECT_NE(get[0].target.find("to=me"), std::string::npos);
  EXPECT_NE(get[0].target.find("project=proj"), std::string::npos);

  server_.On("GET /messages",
             {.status = 200,
              .body = R"([{"id":"m-2","sender":"lead","recipient":"me",)"
                      R"("kind":"msg","acked":true,"ts":400,"body":"done"}])"});
  r = Call(CmdInbox, {"--all"});
  EXPECT_EQ(r.out,
            "ID   FROM  TO  KIND  ACK  WHEN     BODY\n"
            "m-2  lead  me  msg   ✓    10m ago  done\n");
  EXPECT_EQ(Sent("GET", "/messages")[1].target.find("unacked"),
            std::string::npos);
}

// A coordinator that refuses the token refuses every call; each command
// returns the client's error as it is, its call named once.
TEST_F(MessagesTest, ClientErrorsComeBackAsTheClientWordsThem) {
  // The expected queries carry the raw worker id w-1 where the Inbox test saw the name me. Output
  // must stay empty, so nothing is printed before the failing call.
  server_.AnswerInTurn(
      {{.status = 401, .body = "unauthorized: invalid token\n"}});
  struct Case {
    Handler cmd;
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {CmdMsgSend,
       {"all", "hi"},
       "send message: POST /messages: 401: unauthorized: invalid token"},
      {CmdMsgStatus,
       {"m-1"},
       "msg status: GET /messages/m-1/status?from=w-1: 401: unauthorized: "
       "invalid token"},
      {CmdInbox,
       {},
       "inbox: GET /messages?project=proj&to=w-1&unacked=1: 401: "
       "unauthorized: invalid token"},
      {CmdSessions,
       {},
       "list workers: GET /workers: 401: unauthorized: invalid token"},
  };
  for (const Case& c : cases) {
    CmdRun r = Call(c.cmd, c.args);
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(r.out, "") << c.error;
  }
}

// A cut keeps 97 code points and appends "...", so a cut line is exactly 100 code points long, and
// a 100-point line is left unchanged.
TEST(FirstBriefLineTest, Cases) {
  EXPECT_EQ(firstBriefLine("  \n "), "(no brief)");
  EXPECT_EQ(firstBriefLine("  one\ntwo"), "one");
  EXPECT_EQ(firstBriefLine(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(firstBriefLine(std::string(101, 'a')),
            std::string(97, 'a') + "...");
  // Code points, not bytes: 101 two-byte letters are cut whole.
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 97; ++i) want += "é";
  EXPECT_EQ(firstBriefLine(wide), want + "...");
}

// Ages are floored within each band: 3599 seconds is 59m, 86399 is 23h and 86400 is the first 1d.
// A zero timestamp prints never, one second ahead of the clock prints just now, and the current
// second prints 0s ago.
TEST(AgoTest, Bands) {
  base::FakeClock clock;
  clock.SetUnix(100000);
  ClockOverride o(&clock);
  EXPECT_EQ(ago(0), "never");
  EXPECT_EQ(ago(100001), "just now");
  EXPECT_EQ(ago(100000), "0s ago");
  EXPECT_EQ(ago(100000 - 59), "59s ago");
  EXPECT_EQ(ago(100000 - 3599), "59m ago");
  EXPECT_EQ(ago(100000 - 86399), "23h ago");
  EXPECT_EQ(ago(100000 - 86400), "1d ago");
}

}  // namespace
}  // namespace kelvo::cli
