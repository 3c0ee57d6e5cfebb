/*
 * Tests the store's messaging against a real database file in a scratch directory, under a fake
 * clock fixed at kNow. The fixture plants worker rows with raw SQL, so heartbeats, statuses and
 * roles are exact, then sends through the store and checks the messages, message_delivery and
 * events tables directly. The cases cover recipient resolution by name, role and host-qualified
 * address, and broadcast fan-out to workers live at send time. They also cover rollback of failed
 * sends, acknowledgement and read marks, sender-only status, inbox filters and unacked counts. The
 * last test opens a legacy file, so that the open's upgrade steps back-fill deliveries before
 * alias back-fill runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "presence/presence.h"
#include "record/message.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::messages_test {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// Every heartbeat and timestamp in these tests is an offset from this fixed Unix time, so the
// expected values can be written out exactly.
constexpr int64_t kNow = 1700000000;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is set before the store opens, so anything written during the open carries kNow.
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
    // With a 300-second stale TTL, a heartbeat 301 or more seconds old derives offline. The error
    // text renders this TTL as "5m0s".
    ASSERT_TRUE(store_->SetWorkerStaleTTL(ctx_, 300).has_value());
  }

  // A worker row as a runner would have left it: status word, heartbeat
  // `ago` seconds before now, and the role in its metadata ("" for none).
  void AddWorker(const std::string& name, const std::string& status, int64_t ago,
                 const std::string& role = "") {
    // An empty role leaves the metadata as an empty object, so the worker holds no role.
    const std::string meta = role.empty() ? "{}" : "{\"role\":\"" + role + "\"}";
    // The row is written straight to the file, bypassing registration, so last_heartbeat is
    // exactly kNow minus `ago` and the status is stored verbatim.
    RunSql(path_,
           "INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata) "
           "VALUES ('id-" +
               name + "', '" + name + "', '[]', '" + status + "', " + std::to_string(kNow - ago) +
               ", '" + meta + "')");
  }

  // Each row comes back as one string with its columns joined by '|', so an empty column shows as
  // "||".
  std::vector<std::string> Rows(const std::string& sql) { return testing::Rows(path_, sql); }

  // An empty id lets the store pick one. The result is the id actually stored, or the refusal.
  base::Result<std::string> Send(const std::string& from, const std::string& to,
                                 const std::string& body = "hi", const std::string& id = "") {
    record::Message m;
    m.id = id;
    m.sender = from;
    m.recipient = to;
    m.body = body;
    return store_->SendMessage(ctx_, m);
  }

  // Sorted so that a broadcast's fan-out compares against a fixed list.
  std::vector<std::string> Recipients(const std::string& id) {
    return Rows("SELECT recipient FROM message_delivery WHERE message_id = '" + id +
                "' ORDER BY recipient");
  }

  // Members are initialised in declaration order, so dir_ must precede path_. store_ is declared
  // last and destroyed first, before the clock and the directory it uses.
  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(MessagesTest, RecipientResolution) {
  AddWorker("dave", "idle", 1000);  // offline by heartbeat
  AddWorker("bob", "idle", 10, "planner");
  // carol and bob both hold planner. carol's heartbeat is 5s old against bob's 10s, so carol
  // receives.
  AddWorker("carol", "working", 5, "planner");  // later heartbeat: holds planner
  AddWorker("frank", "idle", 20, "tester");
  // frank and erin both beat 20s ago, so the tie falls to name order and erin wins.
  AddWorker("erin", "idle", 20, "tester");        // tie: erin sorts first
  AddWorker("oldie", "idle", 2000, "archivist");  // offline, still holds its role
  // This address is stale at 1000s, so it resolves through its role part "coder" to the live
  // holder hostB:coder.
  AddWorker("hostA:coder", "idle", 1000);         // the address itself, not live
  AddWorker("hostB:coder", "idle", 1, "coder");
  AddWorker("hostC:ops", "idle", 1);  // a live address
  AddWorker("opsbot", "idle", 1, "ops");
  // At 600s old, past the 300s TTL, this address is out of the live set and no worker holds
  // "ghost".
  AddWorker("hostD:ghost", "idle", 600);    // stale, nobody holds "ghost"
  // The heartbeat is fresh, but "paused" is not a live status, so the address cannot receive.
  AddWorker("hostE:sleeper", "paused", 1);  // fresh but not live

  struct Case {
    std::string to;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  // Each case sends from "ops". An empty `stored` means the send must fail with exactly `error`.
  // Otherwise the message row's recipient, and for non-broadcasts its single delivery row, must
  // equal `stored`.
  const std::vector<Case> cases = {
      {"dave", "dave", ""},
      {"planner", "carol", ""},
      {"tester", "erin", ""},
      {"archivist", "oldie", ""},
      {"all", "all", ""},
      {"hostA:coder", "hostB:coder", ""},
      {"hostC:ops", "hostC:ops", ""},
      {"elsewhere:planner", "carol", ""},
      {"nobody", "", "send message to \"nobody\": role unheld"},
      {"", "", "send message: malformed address"},
      {"a:b:c", "", "send message: malformed address"},
      {":planner", "", "send message: malformed address"},
      {"hostA:", "", "send message: malformed address"},
      {"hostX:nobody", "", "send message to \"hostX:nobody\": role unheld"},
      {"hostD:ghost", "",
       "send message to \"hostD:ghost\": role unheld: \"hostD:ghost\" is registered but has "
       "derived OFFLINE (last heartbeat 600s ago, older than the 5m0s stale TTL), so it left "
       "the live set and no session holds role \"ghost\""},
      {"hostE:sleeper", "",
       "send message to \"hostE:sleeper\": role unheld: \"hostE:sleeper\" is registered with "
       "status \"paused\", which is not live, so no session holds role \"sleeper\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("to " + c.to);
    // The sender "ops" matches no worker name (the worker is "opsbot"), so resolution here is
    // driven by the recipient alone.
    auto id = Send("ops", c.to);
    if (c.stored.empty()) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().text(), c.error);
      // Every refusal is exactly one of two kinds. Only the three-part, empty-host, empty-role and
      // empty forms are malformed; every other refusal is an unheld role.
      const bool malformed = c.error == "send message: malformed address";
      EXPECT_EQ(base::Is(id.error(), presence::ErrMalformedAddress), malformed);
      EXPECT_EQ(base::Is(id.error(), presence::ErrRoleUnheld), !malformed);
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(Rows("SELECT recipient FROM messages WHERE id = '" + *id + "'"),
              std::vector<std::string>{c.stored});
    // A broadcast keeps "all" on the message row, while its delivery rows name each live worker,
    // so the single-recipient check would not hold.
    if (c.stored != "all") {
      EXPECT_EQ(Recipients(*id), std::vector<std::string>{c.stored});
    }
  }
  // Refusals wrote nothing: one message per accepted case.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"8"});
}

TEST_F(MessagesTest, RefusedSendStillRenewsSenderHeartbeat) {
  // At 200s the heartbeat is still within the TTL. The test then checks that even a refused send
  // rewrites it to now.
  AddWorker("talker", "idle", 200);
  auto id = Send("talker", "nobody");
  ASSERT_FALSE(id.has_value());
  // The status stays "idle" while the heartbeat moves to kNow. No message row and no message.sent
  // event are left behind.
  EXPECT_EQ(Rows("SELECT last_heartbeat, status FROM workers WHERE name = 'talker'"),
            std::vector<std::string>{std::to_string(kNow) + "|idle"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events WHERE kind = 'message.sent'"),
            std::vector<std::string>{"0"});
}

TEST_F(MessagesTest, BroadcastReachesExactlyTheLiveWorkersAtSendTime) {
  AddWorker("b", "working", 30);
  // a beat 400s ago, but as the sender its heartbeat is renewed before fan-out, so it receives its
  // own broadcast.
  AddWorker("a", "idle", 400);  // stale, but sending renews its heartbeat first
  // At 301s, c is one second past the 300s TTL and is excluded. d is paused, and the nameless
  // worker is also excluded.
  AddWorker("c", "idle", 301);  // just past the time-out
  AddWorker("d", "paused", 1);
  AddWorker("", "idle", 1);
  auto id = Send("a", "all", "hello all");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(Recipients(*id), (std::vector<std::string>{"a", "b"}));
  // The single event has an empty task_id, the sender as worker_id, and the recipient "all" as
  // data.
  EXPECT_EQ(Rows("SELECT kind, task_id, worker_id, data FROM events"),
            std::vector<std::string>{"message.sent||a|all"});

  // A worker that registers later sees nothing of it.
  ASSERT_TRUE(store_->RegisterWorker(ctx_, "late", {}).has_value());
  // The empty project and false flag match the other inbox calls here. An empty result shows
  // deliveries are fixed at send time and never added for later registrants.
  auto late = store_->Inbox(ctx_, "", "late", false);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->empty());
  auto b = store_->Inbox(ctx_, "", "b", false);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 1u);
  // The inbox entry keeps the broadcast recipient "all", and delivered_at carries the send time.
  EXPECT_EQ((*b)[0].recipient, "all");
  EXPECT_EQ((*b)[0].delivered_at, kNow);

  // Nobody live: the message is kept and reaches nobody.
  clock_.Advance(std::chrono::hours(1));
  auto lonely = Send("ops", "all");
  ASSERT_TRUE(lonely.has_value()) << lonely.error().text();
  auto st = store_->MessageStatus(ctx_, *lonely, "ops");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(st->deliveries.empty());
  // An empty delivery list still serialises as a JSON array, not null.
  EXPECT_EQ(base::DumpJson(record::ToJson(*st)["deliveries"]), "[]");
}

TEST_F(MessagesTest, FailedSendLeavesNothingBehind) {
  AddWorker("bob", "idle", 1);
  auto first = Send("ops", "bob", "one", "m1");
  ASSERT_TRUE(first.has_value());

  // A reused id fails at the insert; no second delivery, no second event.
  ASSERT_TRUE(store_->RegisterWorker(ctx_, "carol", {}).has_value());
  auto again = Send("ops", "carol", "two", "m1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().text().starts_with("send message: ")) << again.error().text();
  EXPECT_EQ(Recipients("m1"), std::vector<std::string>{"bob"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events WHERE kind = 'message.sent'"),
            std::vector<std::string>{"1"});

  // A failing event append or delivery insert takes the message back with it.
  RunSql(path_,
         "CREATE TRIGGER no_events BEFORE INSERT ON events "
         "BEGIN SELECT RAISE(ABORT, 'events full'); END;");
  auto no_event = Send("ops", "bob", "three", "m2");
  ASSERT_FALSE(no_event.has_value());
  // The message insert that preceded the failing event append is rolled back, which the inbox
  // check below confirms.
  EXPECT_EQ(no_event.error().text(), "send message event: append event: events full");
  RunSql(path_,
         "DROP TRIGGER no_events; CREATE TRIGGER no_rows BEFORE INSERT ON "
         "message_delivery BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // This broadcast fails at its first delivery row, taking the message and event with it.
  auto no_fanout = Send("ops", "all", "four", "m3");
  ASSERT_FALSE(no_fanout.has_value());
  EXPECT_EQ(no_fanout.error().text(), "send message: fan out \"all\": disk full");

  // An empty recipient lists every message. Only m1 survives, since m2 and m3 were rolled back.
  auto inbox = store_->Inbox(ctx_, "", "", false);
  ASSERT_TRUE(inbox.has_value());
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].id, "m1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM message_delivery"), std::vector<std::string>{"1"});
}

TEST_F(MessagesTest, AckAndReadMarksAreIdempotentAndIndependent) {
  AddWorker("bob", "idle", 1);
  auto id = Send("alice", "bob");
  ASSERT_TRUE(id.has_value());

  ASSERT_TRUE(store_->AckMessage(ctx_, *id, "bob").has_value());
  // A second acknowledgement by the same recipient succeeds, so acking is idempotent.
  ASSERT_TRUE(store_->AckMessage(ctx_, *id, "bob").has_value());
  // carol has no delivery row for this message, so the ack is refused as not found, with the
  // database's no-rows text.
  auto not_delivered = store_->AckMessage(ctx_, *id, "carol");
  ASSERT_FALSE(not_delivered.has_value());
  EXPECT_TRUE(IsNotFound(not_delivered.error()));
  EXPECT_EQ(not_delivered.error().text(),
            "ack message \"" + *id + "\" for carol: sql: no rows in result set");

  auto inbox = store_->Inbox(ctx_, "", "bob", false);
  ASSERT_TRUE(inbox.has_value());
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_TRUE((*inbox)[0].acked);
  EXPECT_EQ((*inbox)[0].read_at, 0);  // acknowledging is not reading
  // With the unacked-only flag set, bob's acknowledged message drops out.
  auto unacked = store_->Inbox(ctx_, "", "bob", true);
  ASSERT_TRUE(unacked.has_value());
  EXPECT_TRUE(unacked->empty());

  // The first opening shows unread, later ones the first read time.
  clock_.Advance(std::chrono::seconds(10));
  // Opening at kNow+10 returns the state from before this opening, then records the read time
  // kNow+10.
  auto open1 = store_->OpenMessage(ctx_, *id, "bob");
  ASSERT_TRUE(open1.has_value());
  EXPECT_EQ(open1->read_at, 0);
  EXPECT_TRUE(open1->acked);
  clock_.Advance(std::chrono::seconds(10));
  // This SetRead at kNow+20 keeps the earlier read time instead of overwriting it, as open2 shows.
  ASSERT_TRUE(store_->SetRead(ctx_, *id, "bob").has_value());
  auto open2 = store_->OpenMessage(ctx_, *id, "bob");
  ASSERT_TRUE(open2.has_value());
  EXPECT_EQ(open2->read_at, kNow + 10);

  // Unread, unread again, then read: a new first read time.
  ASSERT_TRUE(store_->ClearRead(ctx_, *id, "bob").has_value());
  ASSERT_TRUE(store_->ClearRead(ctx_, *id, "bob").has_value());
  ASSERT_TRUE(store_->SetRead(ctx_, *id, "bob").has_value());
  auto st = store_->MessageStatus(ctx_, *id, "alice");
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->deliveries.size(), 1u);
  EXPECT_EQ(st->deliveries[0].read_at, kNow + 20);
  EXPECT_EQ(st->deliveries[0].acked_at, kNow);  // the message's ts
  EXPECT_EQ(st->deliveries[0].delivered_at, kNow);
  // The sender's view of the message does not carry the recipient's acknowledgement.
  EXPECT_FALSE(st->message.acked);

  // Read marks require a delivery row, just as acks do, so both calls for carol fail as not found.
  for (auto err : {store_->SetRead(ctx_, *id, "carol"), store_->ClearRead(ctx_, *id, "carol")}) {
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(IsNotFound(err.error())) << err.error().text();
  }
  auto open_other = store_->OpenMessage(ctx_, *id, "carol");
  ASSERT_FALSE(open_other.has_value());
  EXPECT_EQ(open_other.error().text(), "message \"" + *id +
                                           "\" was not delivered to carol: sql: no rows in "
                                           "result set");
}

TEST_F(MessagesTest, StatusOnlyForTheSender) {
  AddWorker("bob", "idle", 1);
  auto id = Send("alice", "bob");
  ASSERT_TRUE(id.has_value());
  auto other = store_->MessageStatus(ctx_, *id, "mallory");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), record::ErrMessageSentByAnother));
  EXPECT_EQ(other.error().text(), "message \"" + *id +
                                      "\" was sent by alice, not mallory: message was sent by "
                                      "another session");
  // An empty caller is treated as another session, not as a wildcard.
  auto anon = store_->MessageStatus(ctx_, *id, "");
  ASSERT_FALSE(anon.has_value());
  EXPECT_TRUE(base::Is(anon.error(), record::ErrMessageSentByAnother));
  // A missing id reports not found rather than a wrong sender.
  auto missing = store_->MessageStatus(ctx_, "nope", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_FALSE(base::Is(missing.error(), record::ErrMessageSentByAnother));
}

TEST_F(MessagesTest, InboxWithoutRecipientSpansEverything) {
  AddWorker("bob", "idle", 1);
  record::Message m;
  m.sender = "x";
  m.recipient = "bob";
  m.project = "p1";
  ASSERT_TRUE(store_->SendMessage(ctx_, m).has_value());
  clock_.Advance(std::chrono::seconds(1));
  // An empty project is stored as "default", as the first inbox entry shows.
  m.project = "";
  auto second = store_->SendMessage(ctx_, m);
  ASSERT_TRUE(second.has_value());

  // With no recipient, the project "p1" does not narrow the listing. Both messages come back,
  // newest first.
  auto all = store_->Inbox(ctx_, "p1", "", false);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, *second);  // newest first, project not narrowing
  EXPECT_EQ((*all)[0].project, "default");
  EXPECT_EQ((*all)[0].kind, "msg");
  // Without a recipient no delivery row applies, so delivered_at stays 0.
  EXPECT_EQ((*all)[0].delivered_at, 0);
  // Both messages are unacknowledged, yet the list is empty when unacked-only mode has no
  // recipient.
  auto none = store_->Inbox(ctx_, "", "", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(MessagesTest, UnackedSinceCountsTheHoldersOpenMail) {
  AddWorker("rev", "idle", 2000, "reviewer");  // offline holder still counts
  clock_.SetUnix(kNow + 100);
  // at_since is stamped kNow+100, equal to `since`, so the strictly-later rule excludes it.
  auto at_since = Send("x", "reviewer");  // ts == since: not counted
  clock_.SetUnix(kNow + 101);
  auto acked = Send("x", "reviewer");
  auto open = Send("x", "reviewer");
  record::Message other;
  other.sender = "x";
  other.recipient = "rev";
  other.project = "p2";
  // This message goes to rev by name in project p2, so it falls outside the "default" count.
  ASSERT_TRUE(store_->SendMessage(ctx_, other).has_value());
  ASSERT_TRUE(at_since && acked && open);
  ASSERT_TRUE(store_->AckMessage(ctx_, *acked, "rev").has_value());

  // Of the three reviewer messages, at_since is too early and acked is acknowledged, leaving
  // `open` for a count of 1.
  auto n = store_->UnackedSince(ctx_, "default", "reviewer", kNow + 100);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
  // Sending to "pilot" would have been refused. Here the count itself fails, because no worker
  // holds the role.
  auto unstaffed = store_->UnackedSince(ctx_, "default", "pilot", 0);
  ASSERT_FALSE(unstaffed.has_value());
  EXPECT_EQ(unstaffed.error().text(), "unacked since: role \"pilot\" is not staffed by any worker");
}

// A file from before per-recipient deliveries: the open fills the table
// from the stored recipients, and the start-up pass adds the current
// addresses of legacy names, once.
TEST(MessagesLegacyTest, BackfillFromALegacyFile) {
  ScratchDir dir;
  const std::string path = dir.File("old.db");
  // This legacy schema has no message_delivery table and still has messages.acked. m3 has a NULL
  // ts.
  RunSql(path, R"sql(
CREATE TABLE workers (id TEXT PRIMARY KEY, name TEXT, capabilities TEXT,
  status TEXT DEFAULT 'idle', last_heartbeat INTEGER);
CREATE TABLE messages (id TEXT PRIMARY KEY, project TEXT DEFAULT 'default', sender TEXT,
  recipient TEXT, body TEXT, kind TEXT DEFAULT 'msg', ts INTEGER, acked INTEGER DEFAULT 0);
INSERT INTO workers (id, name, capabilities, last_heartbeat) VALUES ('w1', 'alice', '[]', 5);
INSERT INTO messages (id, sender, recipient, body, ts, acked) VALUES
  ('m1', 'ops', 'planner', 'plan it', 500, 1),
  ('m2', 'ops', 'all', 'hello', 501, 0),
  ('m3', 'ops', 'planner', 'again', NULL, 0),
  ('m4', 'ops', 'alice', 'hi', 503, 0);
)sql");
  base::FakeClock clock;
  clock.SetUnix(kNow);
  // The open back-fills deliveries: m1 and m3 to "planner", m4 to "alice", and the broadcast m2 to
  // the one registered worker, alice. m1's acknowledgement moves to "planner".
  auto s = testing::OpenStore(path, &clock);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  Store& store = **s;
  base::Context ctx;

  const Store::LegacyAliases aliases = {{"planner", "hostA:planner"}, {"gone", "hostZ:gone"}};
  // "planner" has two deliveries, m1 and m3, which gain copies for hostA:planner. No message names
  // "gone", so the count is 2.
  auto added = store.BackfillLegacyDeliveries(ctx, aliases);
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, 2);
  // Copies already present are not added again, so a repeat returns 0.
  auto again = store.BackfillLegacyDeliveries(ctx, aliases);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  auto builtin = store.BackfillLegacyDeliveries(ctx);
  ASSERT_TRUE(builtin.has_value());
  EXPECT_EQ(*builtin, 0);

  auto inbox = store.Inbox(ctx, "", "hostA:planner", false);
  ASSERT_TRUE(inbox.has_value());
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ((*inbox)[0].id, "m1");
  // The copy keeps m1's ts of 500. m3's NULL ts became 0.
  EXPECT_EQ((*inbox)[0].delivered_at, 500);
  EXPECT_FALSE((*inbox)[0].acked);  // the legacy acknowledgement was the name's
  EXPECT_EQ((*inbox)[1].id, "m3");
  EXPECT_EQ((*inbox)[1].delivered_at, 0);
  auto name = store.Inbox(ctx, "", "planner", false);
  ASSERT_TRUE(name.has_value());
  ASSERT_EQ(name->size(), 2u);
  // The acknowledgement moved at open stays with the name "planner", not its alias.
  EXPECT_TRUE((*name)[0].acked);
  auto alice = store.Inbox(ctx, "", "alice", false);
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->size(), 2u);  // her own message and the broadcast
}

}  // namespace
}  // namespace kelvo::store::messages_test
