/*
 * Tests drive the store through a fixture that opens it on a scratch database file with a fake
 * clock set to 1700000000, so every time the store writes can be predicted exactly. Results are
 * checked through the store's own methods and also by reading raw rows over a separate connection
 * with Rows. State the store never writes itself, such as settings, stale heartbeats or chosen
 * endpoint ids, is seeded with RunSql. Two tests start eight threads at once to show that
 * registering a worker, or adding an endpoint, under one identity leaves a single row.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// Sets only the four identity fields and availability. Costs, tier and context stay zero, and the
// id stays empty, so AddEndpoint generates one.
record::Endpoint MakeEndpoint(const std::string& provider, const std::string& address,
                              const std::string& model, const std::string& machine) {
  record::Endpoint e;
  e.provider = provider;
  e.address = address;
  e.model = model;
  e.machine = machine;
  e.available = true;
  return e;
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the store opens, so every time the store reads equals 1700000000 until a test
    // advances the clock.
    clock_.SetUnix(1700000000);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  // The rows of `sql` on a connection of its own, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) { return testing::Rows(path_, sql); }

  // Members are built in declaration order, and path_'s initializer uses dir_, so dir_ must come
  // first. They are destroyed in reverse order, so store_ closes before clock_ goes and before
  // dir_ deletes the database file.
  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

// Unknown capability words are stored exactly as given. The registration event has an empty task
// id, the worker's id, and the worker's name as its data.
TEST_F(WorkersTest, FirstRegistrationAndReRegistration) {
  auto w = store_->RegisterWorkerScoped(ctx_, "gpu-1", {"can-execute", "not-a-word"},
                                        {"draft-review"});
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->id.size(), 16u);
  EXPECT_EQ(w->status, "idle");
  EXPECT_EQ(w->last_heartbeat, 1700000000);
  EXPECT_EQ(base::DumpJson(record::ToJson(*w)),
            "{\"id\":\"" + w->id +
                "\",\"name\":\"gpu-1\",\"capabilities\":[\"can-execute\",\"not-a-word\"],"
                "\"status\":\"idle\",\"lastHeartbeat\":1700000000,\"metadata\":{},"
                "\"maxTier\":0,\"pipelines\":[\"draft-review\"]}");
  EXPECT_EQ(Rows("SELECT kind, task_id, worker_id, data FROM events"),
            std::vector<std::string>{"worker.registered||" + w->id + "|gpu-1"});

  ASSERT_TRUE(store_->SetWorkerMetadata(ctx_, w->id, {{"role", "dev"}}));
  // Stores a tier of 45 and metadata, then moves the clock 10 s on, so the re-registration below
  // can be shown to keep them and to write a fresh heartbeat of 1700000010.
  ASSERT_TRUE(store_->Heartbeat(ctx_, w->id, "working", 45, ""));
  clock_.Advance(std::chrono::seconds(10));

  // A known name keeps id, metadata and max tier; capabilities and scope
  // are replaced (an empty scope clears it); no new registration event.
  auto again = store_->RegisterWorker(ctx_, "gpu-1", {"can-review"});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->id, w->id);
  // The returned record holds default max_tier and metadata, while the row checked below still
  // stores 45 and the role. This is the difference between what is returned and what is stored.
  EXPECT_EQ(again->max_tier, 0);
  EXPECT_TRUE(again->metadata.empty());
  EXPECT_EQ(Rows("SELECT id, name, capabilities, status, last_heartbeat, metadata, max_tier, "
                 "pipelines FROM workers"),
            std::vector<std::string>{w->id +
                                     "|gpu-1|[\"can-review\"]|idle|1700000010|{\"role\":\"dev\"}|"
                                     "45|[]"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events WHERE kind = 'worker.registered'"),
            std::vector<std::string>{"1"});
}

// Each thread writes only its own slot of ids, so no lock is needed. A failed call leaves an empty
// slot, which breaks the equality check unless every call failed, and in that case the row count
// of 1 fails instead. The single event shows that only the insert branch appended one.
TEST_F(WorkersTest, SimultaneousFirstRegistrationsMakeOneWorker) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto w = store_->RegisterWorker(ctx_, "same-name", {});
      if (w) ids[i] = w->id;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM workers"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events"), std::vector<std::string>{"1"});
}

TEST_F(WorkersTest, Heartbeat) {
  auto w = store_->RegisterWorker(ctx_, "seat", {});
  ASSERT_TRUE(w.has_value());

  // With no expected name, an unknown id reaches the update and fails on zero rows affected. With
  // a name, it fails earlier, at the name lookup; both cases report not-found.
  auto unknown = store_->Heartbeat(ctx_, "nope", "idle", std::nullopt, "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));
  EXPECT_EQ(unknown.error().text(), "heartbeat \"nope\": sql: no rows in result set");
  auto unknown_named = store_->Heartbeat(ctx_, "nope", "idle", std::nullopt, "seat");
  ASSERT_FALSE(unknown_named.has_value());
  EXPECT_TRUE(IsNotFound(unknown_named.error()));

  // Moves the clock 5 s on so the successful heartbeat below shows 1700000005. The mismatched call
  // before it must leave the status, time and tier unchanged.
  clock_.Advance(std::chrono::seconds(5));
  auto mismatch = store_->Heartbeat(ctx_, w->id, "working", 90, "other");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(base::Is(mismatch.error(), record::ErrWorkerNameMismatch));
  EXPECT_EQ(mismatch.error().text(),
            "worker name mismatch: this worker id does not belong to your session "
            "(configured id=" + w->id + ", row name=\"seat\", expected=\"other\")");
  EXPECT_EQ(Rows("SELECT status, last_heartbeat, max_tier FROM workers"),
            std::vector<std::string>{"idle|1700000000|0"});

  ASSERT_TRUE(store_->Heartbeat(ctx_, w->id, "turn 3/40", 60, "seat"));
  EXPECT_EQ(Rows("SELECT status, last_heartbeat, max_tier FROM workers"),
            std::vector<std::string>{"turn 3/40|1700000005|60"});
  ASSERT_TRUE(store_->Heartbeat(ctx_, w->id, "idle", std::nullopt, ""));  // keeps the tier
  EXPECT_EQ(store_->WorkerMaxTier(ctx_, "seat"), 60);
  ASSERT_TRUE(store_->Heartbeat(ctx_, w->id, "idle", 0, ""));  // 0 is a value
  EXPECT_EQ(store_->WorkerMaxTier(ctx_, "seat"), 0);
  // Three events, one per successful heartbeat; the unknown-id and mismatched calls appended none.
  EXPECT_EQ(Rows("SELECT data FROM events WHERE kind = 'worker.heartbeat' ORDER BY id"),
            (std::vector<std::string>{"turn 3/40", "idle", "idle"}));
}

// Each case clears workers and settings, then seeds w1 with a heartbeat age seconds before the
// clock. w2 is named 'a', so it sorts first and, heard at the current time, always stays live.
// After each listing, w1's stored status is checked to still read 'working'.
TEST_F(WorkersTest, PresenceInListings) {
  struct Case {
    const char* ttl_setting;  // nullptr: no setting
    int64_t age;              // seconds since the last heartbeat
    bool zero_heartbeat;
    const char* want;
  };
  const Case cases[] = {
      {"300", 300, false, "working"},  // at the time-out: still live
      {"300", 301, false, "offline"},
      {"300", 0, true, "offline"},     // never heard
      {"0", 100000, false, "working"}, // time-out off
      {"0", 0, true, "working"},
      {"-5", 100000, false, "working"},
      {nullptr, 300, false, "working"},  // default 300 s
      {nullptr, 301, false, "offline"},
  };
  for (const auto& c : cases) {
    RunSql(path_, "DELETE FROM workers; DELETE FROM settings;");
    if (c.ttl_setting != nullptr) {
      RunSql(path_, std::string("INSERT INTO settings VALUES ('worker_stale_ttl_sec', '") +
                        c.ttl_setting + "')");
    }
    // A zero heartbeat stands for a worker never heard from; otherwise, an age of 301 gives
    // 1699999699.
    const int64_t heard = c.zero_heartbeat ? 0 : 1700000000 - c.age;
    RunSql(path_, "INSERT INTO workers (id, name, capabilities, status, last_heartbeat) "
                  "VALUES ('w1', 'b', '[]', 'working', " + std::to_string(heard) + "),"
                  "('w2', 'a', NULL, 'idle', 1700000000)");
    auto list = store_->ListWorkers(ctx_);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "a");  // by name
    EXPECT_EQ((*list)[0].status, "idle");
    EXPECT_EQ((*list)[1].status, c.want) << c.ttl_setting << " age " << c.age;
    EXPECT_EQ(Rows("SELECT status FROM workers WHERE id = 'w1'"),
              std::vector<std::string>{"working"});
  }

  // The enrolment profile gives the time-out when the setting is absent.
  RunSql(path_, "DELETE FROM settings; INSERT INTO settings VALUES ('enroll_profile', "
                "'{\"workerStaleTtlSec\": 50}')");
  auto by_profile = store_->ListWorkers(ctx_);
  ASSERT_TRUE(by_profile.has_value()) << by_profile.error().text();
  EXPECT_EQ((*by_profile)[1].status, "offline");

  // A value that is not an integer makes the whole listing fail, not just fall back to a default.
  RunSql(path_, "DELETE FROM settings; INSERT INTO settings VALUES ('worker_stale_ttl_sec', "
                "'2m')");
  auto bad = store_->ListWorkers(ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "worker stale TTL: parse worker_stale_ttl_sec: strconv.Atoi: parsing \"2m\": "
            "invalid syntax");
}

TEST_F(WorkersTest, LookupsMetadataAndDeletion) {
  auto w = store_->RegisterWorker(ctx_, "seat", {"can-review"});
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(store_->AddEndpoint(ctx_, MakeEndpoint("ollama", "a", "m", "seat")));

  auto got = store_->GetWorker(ctx_, w->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->capabilities, StrList({"can-review"}));
  // Registered without a scope, the worker reads back an empty pipelines list that is not nil.
  EXPECT_TRUE(got->pipelines.empty());
  EXPECT_FALSE(got->pipelines.nil());
  auto missing = store_->GetWorker(ctx_, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "get worker \"x\": sql: no rows in result set");

  auto by_name = store_->GetWorkerByName(ctx_, "seat");
  ASSERT_TRUE(by_name.has_value());
  ASSERT_TRUE(by_name->has_value());
  EXPECT_EQ((*by_name)->id, w->id);
  auto none = store_->GetWorkerByName(ctx_, "ghost");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(store_->WorkerMaxTier(ctx_, "ghost"), 0);

  ASSERT_TRUE(store_->SetWorkerMetadata(ctx_, w->id, {{"role", "lead"}, {"host", "h"}}));
  // The stored JSON holds the keys sorted, not in the order they were given. An empty map is
  // stored as {}.
  EXPECT_EQ(Rows("SELECT metadata FROM workers"),
            std::vector<std::string>{"{\"host\":\"h\",\"role\":\"lead\"}"});
  ASSERT_TRUE(store_->SetWorkerMetadata(ctx_, w->id, JSONMap()));
  EXPECT_EQ(Rows("SELECT metadata FROM workers"), std::vector<std::string>{"{}"});
  auto meta_missing = store_->SetWorkerMetadata(ctx_, "x", {});
  ASSERT_FALSE(meta_missing.has_value());
  EXPECT_TRUE(IsNotFound(meta_missing.error()));
  // Two events, one for each successful metadata write; the call on the unknown id "x" appended
  // none.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM events WHERE kind = 'worker.metadata' AND data = ''"),
            std::vector<std::string>{"2"});

  ASSERT_TRUE(store_->DeleteWorker(ctx_, w->id));
  auto again = store_->DeleteWorker(ctx_, w->id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "delete worker \"" + w->id + "\": sql: no rows in result set");
  // The endpoint whose machine equals the worker's name survives the worker's deletion.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM endpoints"), std::vector<std::string>{"1"});
}

TEST_F(WorkersTest, EndpointsByFourTuple) {
  record::Endpoint e = MakeEndpoint("ollama", "http://h:11434", "m:32b", "h");
  e.cost_in_per_mtok = 1;
  e.cost_out_per_mtok = 2;
  e.capability_tier = 45;
  e.context = 8192;
  auto first = store_->AddEndpoint(ctx_, e);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // A generated id is 16 lowercase hex characters.
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Same four-tuple again, so this updates the first row: the caller's id is ignored and the first
  // id comes back.
  e.id = "ignored";
  e.cost_out_per_mtok = 3;
  e.available = false;
  auto second = store_->AddEndpoint(ctx_, e);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Rows("SELECT id, cost_out_per_mtok, available FROM endpoints"),
            std::vector<std::string>{*first + "|3|0"});

  // Machine differs from 'h' only in case, which is enough to make a new identity and a second
  // row.
  e.machine = "H";  // case-sensitive identity: a second row with the caller's id
  e.id = "mine";
  auto other = store_->AddEndpoint(ctx_, e);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, "mine");
  // A new four-tuple, but it reuses the id 'mine', so the insert fails and no row is added.
  e.machine = "third";  // the caller's id already names another endpoint
  auto dup = store_->AddEndpoint(ctx_, e);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text().rfind("add endpoint: ", 0), 0u) << dup.error().text();

  ASSERT_TRUE(store_->SetEndpointAvailable(ctx_, "mine", false));
  ASSERT_TRUE(store_->SetEndpointAvailable(ctx_, "unknown", true));
  auto list = store_->ListEndpoints(ctx_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // ListEndpoints sorts by id, so the two rows come back in ascending id order.
  EXPECT_LT((*list)[0].id, (*list)[1].id);

  ASSERT_TRUE(store_->DeleteEndpoint(ctx_, "mine"));
  auto gone = store_->DeleteEndpoint(ctx_, "mine");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "delete endpoint \"mine\": sql: no rows in result set");
}

// Eight racing calls with one four-tuple must leave one row; the return values are ignored because
// only the row count matters here.
TEST_F(WorkersTest, SimultaneousAddEndpointMakesOneRow) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      (void)store_->AddEndpoint(ctx_, MakeEndpoint("ollama", "a", "m", "h"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM endpoints"), std::vector<std::string>{"1"});
}

TEST_F(WorkersTest, PickEndpoints) {
  // e1 falls below tier 45, and e4 is the cheapest but unavailable, so both drop out. e0 and e2
  // share cost 5 and are ordered by id.
  RunSql(path_,
         "INSERT INTO endpoints (id, provider, address, model, cost_in_per_mtok, "
         "cost_out_per_mtok, capability_tier, context, machine, available) VALUES "
         "('e1', 'ollama', 'a', 'small', 0, 0, 20, 0, 'h', 1),"
         "('e2', 'ollama', 'a', 'mid', 0, 5, 45, 0, 'h', 1),"
         "('e3', 'ollama', 'a', 'big', 0, 1, 90, 0, 'h', 1),"
         "('e0', 'ollama', 'a', 'big2', 0, 5, 90, 0, 'h', 1),"
         "('e4', 'ollama', 'a', 'off', 0, 0, 90, 0, 'h', 0)");
  auto picked = store_->PickEndpoints(ctx_, 45);
  ASSERT_TRUE(picked.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *picked) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e3", "e0", "e2"}));
  auto one = store_->PickEndpoint(ctx_, 45);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, "e3");

  // A minimum tier of 91 is above every seeded tier, so the list is empty and PickEndpoint reports
  // not-found.
  auto none = store_->PickEndpoints(ctx_, 91);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto no_one = store_->PickEndpoint(ctx_, 91);
  ASSERT_FALSE(no_one.has_value());
  EXPECT_TRUE(IsNotFound(no_one.error()));
  EXPECT_EQ(no_one.error().text(), "pick endpoint (minTier 91): sql: no rows in result set");
}

TEST(WorkerJsonTest, RoundTripAndNulls) {
  record::Worker w;
  w.id = "i";
  // Lists and maps that were never set dump as null rather than [] or {}, so a nil value and an
  // empty one stay distinct in JSON.
  EXPECT_EQ(base::DumpJson(record::ToJson(w)),
            "{\"id\":\"i\",\"name\":\"\",\"capabilities\":null,\"status\":\"\","
            "\"lastHeartbeat\":0,\"metadata\":null,\"maxTier\":0,\"pipelines\":null}");
  auto j = base::ParseJson(
      "{\"id\":\"x\",\"name\":\"n\",\"capabilities\":[\"a\"],\"lastHeartbeat\":5,"
      "\"metadata\":{\"role\":\"r\"},\"maxTier\":45,\"pipelines\":[]}");
  ASSERT_TRUE(j.has_value());
  record::Worker got;
  // The input has no status field and is still accepted; the explicit empty pipelines list parses
  // as non-nil.
  ASSERT_TRUE(record::FromJson(*j, &got));
  EXPECT_EQ(got.capabilities, StrList({"a"}));
  EXPECT_EQ(got.metadata.at("role"), "r");
  EXPECT_EQ(got.max_tier, 45);
  EXPECT_FALSE(got.pipelines.nil());

  record::Endpoint e = MakeEndpoint("p", "a", "m", "h");
  e.id = "e";
  e.cost_in_per_mtok = 0.5;
  e.cost_out_per_mtok = 1;
  e.capability_tier = 45;
  e.context = 8192;
  const std::string text = base::DumpJson(record::ToJson(e));
  // A whole-number cost dumps as 1, not 1.0. Dumping the parsed record again must give the same
  // text, byte for byte.
  EXPECT_EQ(text,
            "{\"id\":\"e\",\"provider\":\"p\",\"address\":\"a\",\"model\":\"m\","
            "\"costInPerMtok\":0.5,\"costOutPerMtok\":1,\"capabilityTier\":45,\"context\":8192,"
            "\"machine\":\"h\",\"available\":true}");
  record::Endpoint back;
  ASSERT_TRUE(record::FromJson(*base::ParseJson(text), &back));
  EXPECT_EQ(base::DumpJson(record::ToJson(back)), text);
}

}  // namespace
}  // namespace kelvo::store
