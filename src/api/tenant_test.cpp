/*
 * Tests the resolver, id validation and directory joining with tables of cases, then the generic
 * Pool<T>. A FakeStore appends "open"/"close" lines to a shared log from its constructor and
 * destructor, so each test can check exactly when values open and close, besides the pool's Order
 * (least recent first) and size. The last test drives one pool from four threads and counts the
 * values still alive.
 */
#include "api/tenant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/pool.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

TEST(TenantResolverTest, Resolve) {
  struct Case {
    const char* domain;
    const char* host;
    const char* want;
  };
  // Resolve keeps whatever precedes ".<domain>", so dotted leftovers like "" and "." come back
  // unchecked, and "acme.KELVO.example" is local because the suffix match is case-sensitive.
  const Case cases[] = {
      {"kelvo.example", "acme.kelvo.example", "acme"},
      {"kelvo.example", "acme.kelvo.example:7000", "acme"},
      {"kelvo.example", "eu.acme.kelvo.example", "eu.acme"},
      {"kelvo.example", "kelvo.example", "local"},
      {"kelvo.example", "kelvo.example:7000", "local"},
      {"kelvo.example", "other.example", "local"},
      {"kelvo.example", "acmekelvo.example", "local"},  // no dot before the domain
      {"kelvo.example", "ACME.kelvo.example", "ACME"},  // case is kept
      {"kelvo.example", "acme.KELVO.example", "local"},
      {"kelvo.example", "", "local"},
      {"kelvo.example", ".kelvo.example", ""},          // refused by ValidTenantID
      {"kelvo.example", "..kelvo.example", "."},
      {"kelvo.example", "...kelvo.example", ".."},
      {"", "acme.kelvo.example", "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewMultiResolver(c.domain).Resolve(c.host), c.want) << c.host;
  }
  TenantResolver single{false, "kelvo.example"};
  EXPECT_EQ(single.Resolve("acme.kelvo.example"), "local");
}

TEST(TenantResolverTest, ValidTenantID) {
  // Only the exact ids "." and ".." are refused for dots, so "..." and ".hidden" pass.
  for (const char* ok : {"local", "acme", "eu.acme", "ACME", "a-b", "x1", "...", ".hidden"}) {
    EXPECT_TRUE(ValidTenantID(ok)) << ok;
  }
  struct Bad {
    const char* id;
    const char* text;
  };
  // The expected texts show how %q quotes: a backslash is doubled and a control byte becomes
  // "\x01", while the UTF-8 bytes stay raw inside the quotes.
  const Bad bad[] = {
      {"", "invalid tenant id \"\""},
      {".", "invalid tenant id \".\""},
      {"..", "invalid tenant id \"..\""},
      {"a/b", "invalid tenant id \"a/b\""},
      {"a\\b", "invalid tenant id \"a\\\\b\""},
      {"a b", "invalid tenant id \"a b\""},
      {"a_b", "invalid tenant id \"a_b\""},
      {"%2e%2e", "invalid tenant id \"%2e%2e\""},
      {"caf\xc3\xa9", "invalid tenant id \"caf\xc3\xa9\""},
      {"a\x01", "invalid tenant id \"a\\x01\""},
  };
  for (const auto& b : bad) {
    auto got = ValidTenantID(b.id);
    ASSERT_FALSE(got) << b.id;
    EXPECT_EQ(got.error().text(), b.text);
  }
  // A host can only smuggle path pieces into an id that is then refused.
  auto r = NewMultiResolver("kelvo.example");
  EXPECT_FALSE(ValidTenantID(r.Resolve("..kelvo.example")));
  // The slash makes the whole id invalid, whatever the dots around it.
  EXPECT_FALSE(ValidTenantID(r.Resolve("a/../../etc.kelvo.example")));
}

TEST(TenantResolverTest, TenantDir) {
  EXPECT_EQ(*TenantDir("/srv/tenants", "acme"), "/srv/tenants/acme");
  EXPECT_EQ(*TenantDir("/srv/tenants/", "eu.acme"), "/srv/tenants/eu.acme");
  // The error is ValidTenantID's, passed through unchanged.
  EXPECT_FALSE(TenantDir("/srv/tenants", ".."));
}

// A stand-in for a tenant store that logs its opening and closing.
struct FakeStore {
  // The parameter has been moved from by the time the body runs, so the log line must read the
  // member through this->id.
  FakeStore(std::string id, std::vector<std::string>* log) : id(std::move(id)), log(log) {
    log->push_back("open " + this->id);
  }
  ~FakeStore() { log->push_back("close " + id); }
  std::string id;
  std::vector<std::string>* log;
  // Lives only in memory, which lets a test tell a reopened handle (0) from one that was kept.
  int data = 0;
};

struct PoolFixture {
  explicit PoolFixture(size_t max)
      : pool(max, [this](const std::string& id) -> base::Result<std::shared_ptr<FakeStore>> {
          if (auto ok = ValidTenantID(id); !ok) return base::Unexpected(ok.error());
          if (id == "broken") return base::Unexpected(base::Error("open tenant \"broken\": disk"));
          return std::make_shared<FakeStore>(id, &log);
        }) {}
  std::vector<std::string> log;
  // Declared after log, so the pool is destroyed first and the stores it closes still write into a
  // live vector.
  Pool<FakeStore> pool;
};

TEST(PoolTest, EvictsLeastRecentlyUsed) {
  PoolFixture f(3);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(f.pool.Get(id));
  // Order is now b, c, a; adding d evicts b, the least recent.
  ASSERT_TRUE(f.pool.Get("a"));  // a becomes the most recent: b is next out
  EXPECT_EQ(f.pool.Order(), (std::vector<std::string>{"b", "c", "a"}));
  ASSERT_TRUE(f.pool.Get("d"));
  EXPECT_EQ(f.pool.Order(), (std::vector<std::string>{"c", "a", "d"}));
  // "open d" comes before "close b": the new value is opened before the old one is evicted.
  EXPECT_EQ(f.log, (std::vector<std::string>{"open a", "open b", "open c", "open d", "close b"}));
  EXPECT_EQ(f.pool.size(), 3u);
}

TEST(PoolTest, ReopensAfterEviction) {
  PoolFixture f(1);
  (*f.pool.Get("a"))->data = 7;
  ASSERT_TRUE(f.pool.Get("b"));
  auto a = f.pool.Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->data, 0);  // a new handle: what persists lives on disk
  // Getting b evicts a, and getting a back evicts b, each close following the open that displaced
  // it.
  EXPECT_EQ(f.log, (std::vector<std::string>{"open a", "open b", "close a", "open a",
                                             "close b"}));
}

TEST(PoolTest, HeldValueSurvivesEviction) {
  PoolFixture f(1);
  auto held = f.pool.Get("a");
  ASSERT_TRUE(held);
  (*held)->data = 42;
  ASSERT_TRUE(f.pool.Get("b"));  // evicts a, which a request still holds
  EXPECT_EQ(f.pool.Order(), (std::vector<std::string>{"b"}));
  // No "close a": the held shared pointer keeps the evicted value alive.
  EXPECT_EQ(f.log, (std::vector<std::string>{"open a", "open b"}));
  EXPECT_EQ((*held)->data, 42);

  // While it is held, asking for it again hands out the same value instead
  // of opening a second one.
  auto again = f.pool.Get("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), held->get());
  // The held a is put back without an "open a", and b, which nobody holds, is evicted and closes.
  EXPECT_EQ(f.log, (std::vector<std::string>{"open a", "open b", "close b"}));

  // Once evicted and let go, it closes.
  ASSERT_TRUE(f.pool.Get("c"));
  EXPECT_EQ(f.log.back(), "open c");
  held->reset();
  again->reset();
  // Getting c evicted a again, but it only closes once both holders let go.
  EXPECT_EQ(f.log.back(), "close a");
  EXPECT_EQ(f.pool.Order(), (std::vector<std::string>{"c"}));
}

TEST(PoolTest, FailedOpenLeavesPoolAsItWas) {
  PoolFixture f(2);
  ASSERT_TRUE(f.pool.Get("a"));
  ASSERT_TRUE(f.pool.Get("b"));
  auto broken = f.pool.Get("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "open tenant \"broken\": disk");
  auto invalid = f.pool.Get("..");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid tenant id \"..\"");
  // A failed open takes no slot and evicts nothing, even with the pool at its maximum of 2.
  EXPECT_EQ(f.pool.Order(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"open a", "open b"}));
}

TEST(PoolTest, ManyTenantsStayBounded) {
  PoolFixture f(kMaxOpenTenants);
  // The loop runs kMaxOpenTenants + 1 times (t0 to t128), so the last Get evicts t0 and leaves t1
  // the least recent.
  for (size_t i = 0; i <= kMaxOpenTenants; ++i) ASSERT_TRUE(f.pool.Get(base::Sprintf("t%d", i)));
  EXPECT_EQ(f.pool.size(), kMaxOpenTenants);
  EXPECT_EQ(f.log.back(), "close t0");
  EXPECT_EQ(f.pool.Order().front(), "t1");
}

TEST(PoolTest, ConcurrentGetsHandOutTheRightValues) {
  struct Counted {
    Counted(std::string id, std::atomic<int>* live) : id(std::move(id)), live(live) { ++*live; }
    ~Counted() { --*live; }
    std::string id;
    std::atomic<int>* live;
  };
  std::atomic<int> live{0};
  {
    Pool<Counted> pool(3, [&live](const std::string& id) -> base::Result<std::shared_ptr<Counted>> {
      return std::make_shared<Counted>(id, &live);
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // Ten ids cycle through three slots, so evictions are constant and threads often ask for
          // the same id at once.
          std::string id = base::Sprintf("t%d", (i * 7 + t) % 10);
          auto v = pool.Get(id);
          if (!v || (*v)->id != id) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pool.size(), 3u);
    // Exactly three alive means every evicted value was destroyed once no thread held it; the
    // count reaches 0 when the pool itself goes.
    EXPECT_EQ(live.load(), 3);  // the evicted ones were all closed
  }
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
}  // namespace kelvo::api
