/*
 * Drives the message routes over HTTP through the shared test fixture. SetUp mints a runner token,
 * used only to register workers, and a user token, used for every other call. Each test registers
 * any workers it needs, sends messages through Send, and checks the inbox, acknowledge, read, open
 * and status endpoints for status codes, plain-text error bodies and JSON replies. Tests that
 * check timestamps move the fixture's clock by fixed steps, so readAt and deliveredAt can be
 * compared with exact Unix seconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/http_test_fixture.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class MessageRoutesTest : public HTTPTest {
 protected:
  // The base SetUp runs before any token is minted, so the tokens are made against the server the
  // base fixture has just prepared.
  void SetUp() override {
    HTTPTest::SetUp();
    runner_ = MakeToken("runner");
    user_ = MakeToken("user");
  }

  // Sends as `sender` to `to` and gives the id.
  std::string Send(std::string_view sender, std::string_view to,
                   std::string_view body = "hi") {
    // The call always uses the user token, whatever the sender field says; the sender is only a
    // value in the body, and each value goes in through %q as a quoted string.
    HTTPReply reply =
        Call("POST", "/messages", user_,
             base::Sprintf(R"({"sender":%q,"recipient":%q,"body":%q})", sender,
                           to, body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A failed send records the failure and still returns, with an empty id when the reply has no
    // id field, so later paths built from it name no message.
    return reply.json().value("id", "");
  }

  // Both tokens are reset in SetUp for every test; runner_ is passed to Register and user_ to
  // every other call.
  std::string runner_, user_;
};

// Every refusal must answer text/plain with its expected status; the body is compared only when a
// case gives text, and then with the newline that ends each error body.
TEST_F(MessageRoutesTest, RefusalsAnswerTheirStatusAndText) {
  Register(runner_, "w1");
  const std::string id = Send("alice", "w1");
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // The base path of the one message sent, which was delivered to w1 and no one else.
  const std::string m = "/messages/" + id;
  // Missing query values give 400; a recipient without this delivery, or an unknown id, gives 404
  // with "not found" on ack, read and unread, while open and status pass the store's error text
  // through. The last two posts reuse the stored id, giving 500 with unchecked text, and send
  // unparseable JSON, giving 400.
  const Case cases[] = {
      {"POST", m + "/ack", "", 400, "missing 'to' (the acking recipient)"},
      {"POST", m + "/read", "", 400, "missing 'to' (the reading recipient)"},
      {"DELETE", m + "/read", "", 400,
       "missing 'to' (the recipient marking it unread)"},
      {"POST", m + "/open", "", 400, "missing 'to' (the opening recipient)"},
      {"GET", m + "/status", "", 400, "missing 'from' (the sending session)"},
      {"POST", m + "/ack?to=w2", "", 404, "not found"},
      {"POST", m + "/read?to=w2", "", 404, "not found"},
      {"DELETE", m + "/read?to=w2", "", 404, "not found"},
      {"POST", "/messages/nope/ack?to=w1", "", 404, "not found"},
      {"POST", m + "/open?to=w2", "", 404,
       base::Sprintf(
           "message %q was not delivered to w2: sql: no rows in result set",
           id)},
      {"GET", m + "/status?from=mallory", "", 403,
       base::Sprintf("message %q was sent by alice, not mallory: message was "
                     "sent by another "
                     "session",
                     id)},
      {"GET", "/messages/nope/status?from=alice", "", 404,
       "message \"nope\": sql: no rows in result set"},
      {"POST", "/messages", R"({"sender":"a","recipient":"a:b:c","body":"x"})",
       500, "send message: malformed address"},
      {"POST", "/messages", R"({"sender":"a","recipient":"","body":"x"})", 500,
       "send message: malformed address"},
      {"POST", "/messages", R"({"sender":"a","recipient":"ghost","body":"x"})",
       500, "send message to \"ghost\": role unheld"},
      {"POST", "/messages",
       R"({"sender":"a","recipient":"w1","body":"x","id":")" + id + R"("})",
       500, ""},
      {"POST", "/messages", "{", 400, ""},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Call(c.method, c.target, user_, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << c.body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << c.target;
    // An empty text means only the status and content type are checked for that case.
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text + "\n") << c.method << " " << c.target;
    }
  }
  // The duplicate id stored no second message.
  EXPECT_EQ(Call("GET", "/messages", user_).json().size(), 1u);
}

// Once the only message is acked, unacked filtering applies for exactly the first six words and
// finds nothing. Every other word, including the empty value and mixed case such as tRUE, counts
// as false, so the acked message is listed.
TEST_F(MessageRoutesTest, UnackedIsTrueOnlyForTheBooleanWords) {
  Register(runner_, "w1");
  const std::string id = Send("alice", "w1");
  ASSERT_EQ(Call("POST", "/messages/" + id + "/ack?to=w1", user_).status, 204);
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    HTTPReply reply =
        Call("GET", std::string("/messages?to=w1&unacked=") + word, user_);
    // An inbox with nothing to show answers null rather than an empty array.
    EXPECT_EQ(reply.body, "null\n") << word;
  }
  for (const char* word : {"0", "yes", "on", "tRUE", "", "false"}) {
    HTTPReply reply =
        Call("GET", std::string("/messages?to=w1&unacked=") + word, user_);
    ASSERT_EQ(reply.json().size(), 1u) << word << ": " << reply.body;
    EXPECT_EQ(reply.json()[0]["acked"], true) << word;
  }
}

// An empty inbox answers null with or without a reader, but unacked without a reader answers [],
// and it stays [] after a message exists.
TEST_F(MessageRoutesTest, EmptyInboxIsNullButNoReaderUnackedIsEmptyArray) {
  EXPECT_EQ(Call("GET", "/messages", user_).body, "null\n");
  EXPECT_EQ(Call("GET", "/messages?to=w1", user_).body, "null\n");
  EXPECT_EQ(Call("GET", "/messages?unacked=1", user_).body, "[]\n");
  Register(runner_, "w1");
  Send("alice", "w1");
  // Without a reader every message is listed, and none is unacknowledged
  // by anyone in particular.
  EXPECT_EQ(Call("GET", "/messages", user_).json().size(), 1u);
  EXPECT_EQ(Call("GET", "/messages?unacked=1", user_).body, "[]\n");
  // The project a client sends does not narrow the inbox.
  EXPECT_EQ(Call("GET", "/messages?to=w1&project=other", user_).json().size(),
            1u);
}

// A message to a role reaches its holder; the holder opens, reads and
// acknowledges its copy, and the sender sees the delivery's state.
TEST_F(MessageRoutesTest, RoleMessageFromSendToSenderStatus) {
  HTTPReply reg =
      Call("POST", "/workers/register", runner_,
           R"({"name":"host1:reviewer","metadata":{"role":"reviewer"}})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // Unix seconds at send time; deliveredAt must equal this, and each readAt is checked as this
  // plus the clock steps taken since.
  const int64_t sent_at = base::ToUnix(clock_.Now());
  const std::string id = Send("alice", "reviewer", "look at this");
  const std::string m = "/messages/" + id;

  HTTPReply inbox = Call("GET", "/messages?to=host1:reviewer", user_);
  ASSERT_EQ(inbox.json().size(), 1u) << inbox.body;
  EXPECT_EQ(inbox.json()[0]["recipient"], "host1:reviewer");
  EXPECT_EQ(inbox.json()[0]["body"], "look at this");
  EXPECT_EQ(inbox.json()[0]["kind"], "msg");
  EXPECT_EQ(inbox.json()[0]["project"], "default");

  // The first open answers the delivery as it was before, with readAt 0, and stamps readAt at
  // sent_at + 5; the second open, 5 s later, shows that stamp rather than its own time.
  clock_.Advance(std::chrono::seconds(5));
  HTTPReply first = Call("POST", m + "/open?to=host1:reviewer", user_);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["readAt"], 0);
  EXPECT_EQ(first.json()["deliveredAt"], sent_at);
  clock_.Advance(std::chrono::seconds(5));
  HTTPReply second = Call("POST", m + "/open?to=host1:reviewer", user_);
  EXPECT_EQ(second.json()["readAt"], sent_at + 5);

  // Marking unread clears readAt to 0, and marking read again stamps the current clock, sent_at +
  // 10, which the status check below expects.
  EXPECT_EQ(Call("DELETE", m + "/read?to=host1:reviewer", user_).status, 204);
  EXPECT_EQ(
      Call("GET", "/messages?to=host1:reviewer", user_).json()[0]["readAt"], 0);
  EXPECT_EQ(Call("POST", m + "/read?to=host1:reviewer", user_).status, 204);

  // Acknowledging twice answers 204 both times, so an ack of an already-acked delivery is
  // accepted.
  EXPECT_EQ(Call("POST", m + "/ack?to=host1:reviewer", user_).status, 204);
  EXPECT_EQ(Call("POST", m + "/ack?to=host1:reviewer", user_).status, 204);
  EXPECT_EQ(Call("GET", "/messages?to=host1:reviewer&unacked=true", user_).body,
            "null\n");

  // The sender's status keeps acked false on the message itself; the acknowledgement is checked on
  // the one delivery, whose readAt is the re-read at sent_at + 10, not the first open.
  HTTPReply status = Call("GET", m + "/status?from=alice", user_);
  ASSERT_EQ(status.status, 200) << status.body;
  const base::Json j = status.json();
  EXPECT_EQ(j["message"]["id"], id);
  EXPECT_EQ(j["message"]["acked"], false);
  ASSERT_EQ(j["deliveries"].size(), 1u);
  EXPECT_EQ(j["deliveries"][0]["recipient"], "host1:reviewer");
  EXPECT_EQ(j["deliveries"][0]["ackedAt"], j["message"]["ts"]);
  EXPECT_EQ(j["deliveries"][0]["readAt"], sent_at + 10);
}

// A broadcast to "all" sent while no worker is registered has a status whose deliveries field is
// null rather than an empty array.
TEST_F(MessageRoutesTest, BroadcastWithNoLiveWorkerHasNullDeliveries) {
  const std::string id = Send("alice", "all");
  HTTPReply status =
      Call("GET", "/messages/" + id + "/status?from=alice", user_);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["message"]["recipient"], "all");
  EXPECT_TRUE(status.json()["deliveries"].is_null()) << status.body;
}

}  // namespace
}  // namespace kelvo::api
