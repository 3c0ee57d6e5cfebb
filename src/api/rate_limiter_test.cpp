#include "api/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/rate_key.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// How many of `n` requests under `key` the limiter admits at this instant.
int Admitted(RateLimiter& rl, std::string_view key, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += rl.Allow(key) ? 1 : 0;
  return ok;
}

TEST(RateLimiterTest, LimitsAndBurst) {
  struct Case {
    int64_t limit;
    double rate, burst;
    seconds refill;  // time to fill an empty bucket
  };
  const Case cases[] = {
      {1200, 20, 200, seconds(10)},
      {120, 2, 20, seconds(10)},
      {60, 1, 20, seconds(20)},  // burst is at least 20
      {1, 1.0 / 60, 20, seconds(1200)},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(base::FromUnix(1700000000));
    RateLimiter rl(c.limit, clock);
    EXPECT_DOUBLE_EQ(rl.rate_per_sec(), c.rate) << c.limit;
    EXPECT_DOUBLE_EQ(rl.burst(), c.burst) << c.limit;

    // A new client gets the whole burst at once, then nothing.
    EXPECT_EQ(Admitted(rl, "ip:a", 1000), static_cast<int>(c.burst)) << c.limit;
    // A refusal costs nothing: after the full refill time the burst is back.
    clock.Advance(c.refill + milliseconds(1));
    EXPECT_EQ(Admitted(rl, "ip:a", 1000), static_cast<int>(c.burst)) << c.limit;
  }
}

TEST(RateLimiterTest, DefaultRefillsTwentyASecond) {
  base::FakeClock clock(base::FromUnix(1700000000));
  RateLimiter rl(1200, clock);
  EXPECT_EQ(Admitted(rl, "tok:x", 200), 200);
  EXPECT_FALSE(rl.Allow("tok:x"));  // the 201st in the first instant
  clock.Advance(seconds(1));
  EXPECT_EQ(Admitted(rl, "tok:x", 100), 20);
  clock.Advance(milliseconds(50));  // one token's worth
  EXPECT_TRUE(rl.Allow("tok:x"));
  EXPECT_FALSE(rl.Allow("tok:x"));
  // Other keys have buckets of their own.
  EXPECT_EQ(Admitted(rl, "ip:10.0.0.7", 300), 200);
}

TEST(RateLimiterTest, ClockSteppedBackDoesNotDrain) {
  base::FakeClock clock(base::FromUnix(1700000000));
  RateLimiter rl(1200, clock);
  EXPECT_EQ(Admitted(rl, "k", 100), 100);
  clock.Advance(-minutes(5));
  EXPECT_EQ(Admitted(rl, "k", 200), 100);
}

TEST(RateLimiterTest, SweepDropsOnlyIdleRefilledBuckets) {
  base::FakeClock clock(base::FromUnix(1700000000));
  RateLimiter rl(1200, clock);
  rl.Allow("quiet");
  clock.Advance(minutes(10));
  rl.Allow("recent");
  rl.Sweep();
  EXPECT_EQ(rl.size(), 2u);  // nobody idle 15 minutes yet
  clock.Advance(minutes(5) + seconds(1));
  rl.Sweep();
  EXPECT_EQ(rl.size(), 1u);  // "quiet" went, "recent" stays
  EXPECT_EQ(Admitted(rl, "quiet", 300), 200);  // back with a full bucket

  // With a limit of 1 an emptied bucket needs 20 minutes to fill, so it
  // outlives 15 idle minutes.
  RateLimiter slow(1, clock);
  EXPECT_EQ(Admitted(slow, "k", 30), 20);
  clock.Advance(minutes(19));
  slow.Sweep();
  EXPECT_EQ(slow.size(), 1u);
  clock.Advance(minutes(1) + seconds(1));
  slow.Sweep();
  EXPECT_EQ(slow.size(), 0u);
}

TEST(RateLimiterTest, BucketCapSweepsFirst) {
  base::FakeClock clock(base::FromUnix(1700000000));
  RateLimiter rl(1200, clock, /*max_buckets=*/10);
  for (int i = 0; i < 10; ++i) {
    rl.Allow(base::Sprintf("old%d", i));
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(rl.size(), 10u);

  // Idle, refilled buckets are swept to make room first.
  clock.Advance(minutes(16));
  EXPECT_TRUE(rl.Allow("new0"));
  EXPECT_EQ(rl.size(), 1u);
}

TEST(RateLimiterTest, BucketCapDropsLeastRecentlyUsed) {
  base::FakeClock clock(base::FromUnix(1700000000));
  RateLimiter rl(1200, clock, /*max_buckets=*/10);
  auto key = [](int i) { return base::Sprintf("k%d", i); };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Admitted(rl, key(i), 300), 200);  // drained, so not sweepable
    clock.Advance(milliseconds(1));
  }
  EXPECT_TRUE(rl.Allow("newest"));
  EXPECT_EQ(rl.size(), 10u);
  EXPECT_FALSE(rl.Allow(key(9)));  // kept, still drained
  EXPECT_TRUE(rl.Allow(key(0)));   // dropped: back with a full bucket...
  EXPECT_FALSE(rl.Allow(key(2)));  // ...pushing out k1, the next oldest
  EXPECT_TRUE(rl.Allow(key(1)));
  EXPECT_EQ(rl.size(), 10u);
}

TEST(RateLimiterTest, RunSweepsUntilCancelled) {
  base::FakeClock clock(base::FromUnix(1700000000));
  RateLimiter rl(1200, clock);
  rl.Allow("gone");
  clock.Advance(minutes(16));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread sweeper([&rl, ctx = ctx] { rl.Run(ctx, std::chrono::nanoseconds(1)); });
  // The sweeper ticks at once; wait for its effect, not for time to pass.
  while (rl.size() != 0) std::this_thread::yield();
  cancel();
  sweeper.join();  // returns once the context ends
  EXPECT_EQ(rl.size(), 0u);
}

TEST(RateKeyTest, Keys) {
  struct Case {
    const char* name;
    const char* authorization;
    std::vector<std::string> cookies;
    const char* remote;
    const char* forwarded;
    const char* want;
  };
  const Case cases[] = {
      {"address", "", {}, "203.0.113.9:51000", "", "ip:203.0.113.9"},
      {"token", "Bearer klv_1", {}, "203.0.113.9:51000", "", "tok:klv_1"},
      {"session cookie", "", {"kelvo_session=klv_s"}, "203.0.113.9:1", "", "tok:klv_s"},
      // A credential never seen to authenticate counts as none.
      {"unseen token", "Bearer whatever", {}, "203.0.113.9:51000", "", "ip:203.0.113.9"},
      {"unseen cookie", "", {"kelvo_session=klv_x"}, "203.0.113.9:1", "", "ip:203.0.113.9"},
      {"blank bearer", "Bearer  ", {"kelvo_session=klv_s"}, "203.0.113.9:1", "", "ip:203.0.113.9"},
      {"ipv6", "", {}, "[2001:db8::1]:443", "", "ip:2001:db8::1"},
      {"no port", "", {}, "203.0.113.9", "", "ip:203.0.113.9"},
      {"unix socket", "", {}, "@", "", "ip:@"},
      // A proxy on this machine or network names the client.
      {"loopback proxy", "", {}, "127.0.0.1:5000", " 10.0.0.7 , 10.0.0.1", "ip:10.0.0.7"},
      {"private proxy", "", {}, "192.168.1.2:5000", "198.51.100.4", "ip:198.51.100.4"},
      {"private 172.16/12", "", {}, "172.31.0.1:5000", "198.51.100.4", "ip:198.51.100.4"},
      {"ipv6 loopback proxy", "", {}, "[::1]:5000", "198.51.100.4", "ip:198.51.100.4"},
      {"ipv6 ula proxy", "", {}, "[fd00::2]:5000", "198.51.100.4", "ip:198.51.100.4"},
      {"mapped private proxy", "", {}, "[::ffff:10.1.2.3]:5000", "198.51.100.4",
       "ip:198.51.100.4"},
      {"proxy without header", "", {}, "127.0.0.1:5000", "", "ip:127.0.0.1"},
      // Anyone else cannot choose their own key with the header.
      {"public peer", "", {}, "203.0.113.9:51000", "10.0.0.7", "ip:203.0.113.9"},
      {"172.32 is public", "", {}, "172.32.0.1:5000", "10.0.0.7", "ip:172.32.0.1"},
      {"mapped public", "", {}, "[::ffff:203.0.113.9]:1", "10.0.0.7", "ip:::ffff:203.0.113.9"},
      {"token ignores header", "Bearer t", {}, "127.0.0.1:1", "10.0.0.7", "tok:t"},
  };
  SeenCredentials seen;
  for (const char* token : {"klv_1", "klv_s", "t"}) seen.Remember(token);
  for (const auto& c : cases) {
    EXPECT_EQ(RateKey(c.authorization, c.cookies, c.remote, c.forwarded, seen), c.want) << c.name;
  }
}

TEST(SeenCredentialsTest, BoundedForgettingTheLeastRecentlySeen) {
  SeenCredentials seen(10);
  for (int i = 0; i < 10; ++i) seen.Remember("klv_" + std::to_string(i));
  EXPECT_TRUE(seen.Seen("klv_0"));  // now the most recently seen
  seen.Remember("klv_new");         // full: the oldest tenth goes
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_TRUE(seen.Seen("klv_0"));
  EXPECT_FALSE(seen.Seen("klv_1"));
  EXPECT_TRUE(seen.Seen("klv_new"));
  EXPECT_FALSE(seen.Seen("klv_never"));
}

TEST(RateKeyTest, HealthCheckIsExempt) {
  EXPECT_FALSE(RateLimited("/healthz"));
  EXPECT_TRUE(RateLimited("/healthz/"));
  EXPECT_TRUE(RateLimited("/"));
  EXPECT_TRUE(RateLimited("/tasks"));
}

}  // namespace
}  // namespace kelvo::api
