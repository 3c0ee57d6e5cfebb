/*
 * Exercises the facts, jobs and claims registries against a fresh store whose fake clock starts at
 * kNow. SetUp opens the store in a scratch directory, and Tick advances the clock one second so
 * each test can tell which write set an updated or created value. The tests cover the "default"
 * project mapping, upsert overwrite rules, the filters and sort order of each list call, and
 * no-rows errors from lookups, deletes and releases. They also check the JSON forms of the records
 * and the operation-name prefix each call adds to a closed-store error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "record/fact.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::facts_test {
namespace {

using testing::ScratchDir;

constexpr int64_t kNow = 1772323200;

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetUnix(kNow);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }
  // One-second steps keep timestamps distinct, e.g. an overwrite after one Tick stores kNow + 1.
  void Tick() { clock_.Advance(std::chrono::seconds(1)); }

  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(FactsTest, SetGetAndList) {
  // An empty project is stored as "default", so the next call with "default" overwrites this row.
  ASSERT_TRUE(store_->SetFact(ctx_, "", "b", "one").has_value());
  Tick();
  ASSERT_TRUE(
      store_->SetFact(ctx_, "default", "b", "two").has_value());  // overwrites
  ASSERT_TRUE(store_->SetFact(ctx_, "p", "b", "other").has_value());
  ASSERT_TRUE(store_->SetFact(ctx_, "p", "a", "first").has_value());
  ASSERT_TRUE(
      store_->SetFact(ctx_, "p", "", "").has_value());  // nothing is validated

  auto v = store_->GetFact(ctx_, "", "b");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, "two");
  v = store_->GetFact(ctx_, "p", "b");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "other");

  auto def = store_->ListFacts(ctx_, "default");
  ASSERT_TRUE(def.has_value());
  ASSERT_EQ(def->size(), 1u);
  EXPECT_EQ((*def)[0].value, "two");
  // kNow + 1 because the overwrite came after Tick.
  EXPECT_EQ((*def)[0].updated, kNow + 1);

  // Every project's facts, by key alone.
  auto all = store_->ListFacts(ctx_, "");
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> keys;
  for (const auto& f : *all) keys.push_back(f.project + "/" + f.key);
  ASSERT_EQ(keys.size(), 4u);
  // The empty key sorts before "a", so "p/" leads.
  EXPECT_EQ(keys[0], "p/");
  EXPECT_EQ(keys[1], "p/a");
  // default/b and p/b share key b, and ListFacts sorts by key only, so either order is accepted.
  EXPECT_TRUE((keys[2] == "default/b" && keys[3] == "p/b") ||
              (keys[2] == "p/b" && keys[3] == "default/b"));

  EXPECT_EQ(
      base::DumpJson(record::ToJson((*def)[0])),
      R"({"project":"default","key":"b","value":"two","updated":1772323201})");
}

TEST_F(FactsTest, MissingFactWrapsNoRows) {
  auto v = store_->GetFact(ctx_, "", "nope");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(IsNotFound(v.error()));
  EXPECT_EQ(v.error().text(),
            "get fact \"default\"/\"nope\": sql: no rows in result set");
  ASSERT_TRUE(store_->SetFact(ctx_, "p", "k", "v").has_value());
  // The fact lives in project p, so the default project does not see it.
  EXPECT_FALSE(store_->GetFact(ctx_, "", "k").has_value());  // another project
}

TEST_F(FactsTest, JobsUpsertListDelete) {
  // The trailing 5 is the job's updated value, which SetJob ignores.
  ASSERT_TRUE(store_->SetJob(ctx_, {"zeta", "", "h1", "@daily", "r", "ok", 5})
                  .has_value());
  ASSERT_TRUE(store_->SetJob(ctx_, {"alpha", "p", "h2", "*/5", "r2", "", 0})
                  .has_value());
  ASSERT_TRUE(
      store_->SetJob(ctx_, {"Mid", "p", "h1", "", "", "", 0}).has_value());
  Tick();
  // A repeat replaces every column, the project included.
  ASSERT_TRUE(
      store_->SetJob(ctx_, {"zeta", "q", "h3", "@hourly", "r9", "stopped", 0})
          .has_value());

  struct Case {
    std::string host, project;
    std::vector<std::string> want;
  };
  // "h3" with "default" finds nothing because the second zeta write moved it to project q.
  const Case cases[] = {
      {"", "", {"Mid", "alpha", "zeta"}},  // byte order
      {"h1", "", {"Mid"}},
      {"", "p", {"Mid", "alpha"}},
      {"h2", "p", {"alpha"}},
      {"h3", "default", {}},
  };
  for (const Case& c : cases) {
    auto jobs = store_->ListJobs(ctx_, c.host, c.project);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
    std::vector<std::string> names;
    for (const auto& j : *jobs) names.push_back(j.name);
    EXPECT_EQ(names, c.want) << c.host << "/" << c.project;
  }
  auto zeta = store_->ListJobs(ctx_, "h3", "q");
  ASSERT_TRUE(zeta.has_value());
  ASSERT_EQ(zeta->size(), 1u);
  EXPECT_EQ(base::DumpJson(record::ToJson((*zeta)[0])),
            R"({"name":"zeta","project":"q","host":"h3","schedule":"@hourly",)"
            R"("recipe":"r9","status":"stopped","updated":1772323201})");
  auto alpha = store_->ListJobs(ctx_, "h2", "");
  ASSERT_TRUE(alpha.has_value() && alpha->size() == 1u);
  EXPECT_EQ((*alpha)[0].updated, kNow);  // the caller's value is not stored

  ASSERT_TRUE(store_->DeleteJob(ctx_, "zeta").has_value());
  // The row is already gone, so the second delete affects nothing and fails.
  auto st = store_->DeleteJob(ctx_, "zeta");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotFound(st.error()));
  EXPECT_EQ(st.error().text(),
            "delete job \"zeta\": sql: no rows in result set");
}

TEST_F(FactsTest, ClaimsCreateListRelease) {
  // The trailing 99 is created, which CreateClaim ignores; the store clock sets it to kNow.
  auto fresh = store_->CreateClaim(ctx_, {"", "", "w1", {}, "main", "", 99});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_EQ(fresh->size(), 16u);
  EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos)
      << *fresh;
  Tick();
  // The same paths claimed by another worker: both claims stand.
  auto given = store_->CreateClaim(
      ctx_, {"c1", "p", "w2", {"src/a.cc", "src/b.cc"}, "", "n", 0});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, "c1");
  Tick();
  ASSERT_TRUE(
      store_->CreateClaim(ctx_, {"c2", "p", "w1", {"src/a.cc"}, "", "", 0})
          .has_value());

  // A repeated id fails even for a different worker.
  auto dup = store_->CreateClaim(ctx_, {"c1", "p", "w3", {}, "", "", 0});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::HasPrefix(dup.error().text(), "create claim: "))
      << dup.error().text();

  auto all = store_->ListClaims(ctx_, "");
  ASSERT_TRUE(all.has_value()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  // Sorted by created: the generated claim at kNow, c1 at kNow + 1, c2 at kNow + 2.
  EXPECT_EQ((*all)[0].id, *fresh);
  EXPECT_EQ((*all)[0].project, "default");
  EXPECT_EQ((*all)[0].created, kNow);
  EXPECT_TRUE((*all)[0].paths.empty());
  EXPECT_FALSE((*all)[0].paths.nil());  // stored "[]", listed as an empty list
  EXPECT_EQ((*all)[1].id, "c1");
  EXPECT_EQ((*all)[1].paths, (StrList{"src/a.cc", "src/b.cc"}));
  EXPECT_EQ((*all)[2].id, "c2");
  EXPECT_EQ(
      base::DumpJson(record::ToJson((*all)[0])),
      R"({"id":")" + *fresh +
          R"(","project":"default","worker":"w1","paths":[],"branch":"main",)"
          R"("note":"","created":1772323200})");

  auto p = store_->ListClaims(ctx_, "p");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 2u);

  // Only the holder releases.
  auto st = store_->ReleaseClaim(ctx_, "c1", "w1");
  // w1 does not hold c1, so nothing is deleted and the error is not-found.
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNotFound(st.error()));
  EXPECT_EQ(st.error().text(),
            "release claim \"c1\" by \"w1\": sql: no rows in result set");
  EXPECT_EQ(store_->ListClaims(ctx_, "p")->size(), 2u);
  ASSERT_TRUE(store_->ReleaseClaim(ctx_, "c1", "w2").has_value());
  EXPECT_EQ(store_->ListClaims(ctx_, "p")->size(), 1u);
}

// A null paths value survives parse and dump as null, kept apart from an empty list.
TEST_F(FactsTest, ClaimJsonRoundTrip) {
  auto j = base::ParseJson(
      R"({"id":"x","project":"p","worker":"w","paths":null,"branch":"b","note":"n","created":3})");
  ASSERT_TRUE(j.has_value());
  record::Claim c;
  ASSERT_TRUE(record::FromJson(*j, &c).has_value());
  EXPECT_TRUE(c.paths.nil());
  EXPECT_EQ(
      base::DumpJson(record::ToJson(c)),
      R"({"id":"x","project":"p","worker":"w","paths":null,"branch":"b","note":"n","created":3})");
}

// Each call prefixes its own operation name; these closed-store messages carry no quoted
// arguments, unlike the no-rows messages in the tests above.
TEST_F(FactsTest, ClosedStoreErrors) {
  ASSERT_TRUE(store_->Close().has_value());
  const std::string closed = "sql: database is closed";
  EXPECT_EQ(store_->SetFact(ctx_, "", "k", "v").error().text(),
            "set fact: " + closed);
  EXPECT_EQ(store_->ListFacts(ctx_, "").error().text(),
            "list facts: " + closed);
  EXPECT_EQ(store_->SetJob(ctx_, {}).error().text(), "set job: " + closed);
  EXPECT_EQ(store_->ListJobs(ctx_, "", "").error().text(),
            "list jobs: " + closed);
  EXPECT_EQ(store_->DeleteJob(ctx_, "n").error().text(),
            "delete job: " + closed);
  EXPECT_EQ(store_->CreateClaim(ctx_, {}).error().text(),
            "create claim: " + closed);
  EXPECT_EQ(store_->ListClaims(ctx_, "").error().text(),
            "list claims: " + closed);
  EXPECT_EQ(store_->ReleaseClaim(ctx_, "c", "w").error().text(),
            "release claim: " + closed);
}

}  // namespace
}  // namespace kelvo::store::facts_test
