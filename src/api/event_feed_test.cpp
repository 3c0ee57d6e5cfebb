#include "api/event_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::api {
namespace {

using namespace std::chrono_literals;

class EventFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(dir_.File("kelvo.db"), &clock_);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
  }

  void Append(std::string_view data) {
    ASSERT_TRUE(
        store_->AppendEvent(base::Context{}, "task.created", "t", "", data));
  }

  // The blocks the store itself gives for the events after `after_id`.
  std::vector<std::string> Want(int64_t after_id) {
    auto events = store_->EventsSince(base::Context{}, after_id);
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    for (const record::Event& e : *events) out.push_back(EventBlock(e));
    return out;
  }

  static std::vector<std::string> Texts(const EventBlocks& got) {
    return {got.blocks.begin(), got.blocks.end()};
  }

  std::unique_ptr<EventFeed> Feed() {
    return std::make_unique<EventFeed>(*store_, 100ms, [this] { return now_; });
  }

  store::testing::ScratchDir dir_;
  base::FakeClock clock_{base::FromUnix(1700000000)};
  std::shared_ptr<store::Store> store_;
  base::SteadyTime now_{};
};

TEST_F(EventFeedTest, StreamsShareOneReadPerGapAndEachGetsEveryEventOnce) {
  auto feed = Feed();
  constexpr int kStreams = 50;
  std::vector<int64_t> pos(kStreams, 0);
  std::vector<EventBlocks> got(kStreams);

  for (int round = 0; round < 3; ++round) {
    Append(base::Sprintf("round %d a", round));
    Append(base::Sprintf("round %d b", round));
    for (int i = 0; i < kStreams; ++i) {
      ASSERT_TRUE(feed->Since(base::Context{}, &pos[i], &got[i]));
    }
    // Inside the gap nothing new is read, so an event appended now waits.
    Append(base::Sprintf("round %d late", round));
    EventBlocks none;
    int64_t p = pos[0];
    ASSERT_TRUE(feed->Since(base::Context{}, &p, &none));
    EXPECT_TRUE(none.blocks.empty());
    now_ += 100ms;
  }
  EXPECT_EQ(feed->reads(), 3) << "one read per gap for all streams";
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(feed->Since(base::Context{}, &pos[i], &got[i]));
    EXPECT_EQ(Texts(got[i]), Want(0)) << "stream " << i;
    auto newest = store_->MaxEventID(base::Context{});
    ASSERT_TRUE(newest);
    EXPECT_EQ(pos[i], *newest);
  }
}

TEST_F(EventFeedTest, StreamsAtDifferentPositionsGetOnlyWhatIsNewToThem) {
  Append("one");
  Append("two");
  auto feed = Feed();
  int64_t early = 0;  // connected before "one"
  int64_t mid = 1;    // connected after "one"
  EventBlocks got_mid, got_early;
  ASSERT_TRUE(feed->Since(base::Context{}, &mid, &got_mid));
  EXPECT_EQ(Texts(got_mid), Want(1));
  // Behind the kept range: reads the gap itself.
  ASSERT_TRUE(feed->Since(base::Context{}, &early, &got_early));
  EXPECT_EQ(Texts(got_early), Want(0));
  EXPECT_EQ(early, 2);
  // A stream that connected after the last read (ahead of the feed) gets
  // nothing twice.
  Append("three");
  int64_t late = 3;
  EventBlocks got_late;
  now_ += 100ms;
  ASSERT_TRUE(feed->Since(base::Context{}, &late, &got_late));
  EXPECT_TRUE(got_late.blocks.empty());
  EXPECT_EQ(late, 3);
}

TEST_F(EventFeedTest, StreamsWithinTwoPollsShareTheKeptEventsAndSlowerOnesLoseNothing) {
  auto feed = Feed();
  int64_t fast = 0, polling = 0, slow = 0;
  EventBlocks got_fast, got_polling, got_slow;
  ASSERT_TRUE(feed->Since(base::Context{}, &fast, &got_fast));
  ASSERT_TRUE(feed->Since(base::Context{}, &polling, &got_polling));
  ASSERT_TRUE(feed->Since(base::Context{}, &slow, &got_slow));
  // The fast stream polls every gap; many more events than a poll's worth
  // arrive in each.
  for (int gap = 0; gap < EventFeed::kKeepGaps; ++gap) {
    for (int i = 0; i < 300; ++i) Append(base::Sprintf("g%d e%d", gap, i));
    now_ += 100ms;
    ASSERT_TRUE(feed->Since(base::Context{}, &fast, &got_fast));
  }
  const int64_t reads = feed->reads();
  // A stream that last polled up to kKeepGaps gaps ago finds all of it
  // kept: no read of its own.
  ASSERT_TRUE(feed->Since(base::Context{}, &polling, &got_polling));
  EXPECT_EQ(feed->reads(), reads);
  // A gap and a half later the first batch is older than that and
  // dropped; the slow stream, still at the start, reads what it missed
  // itself.
  Append("last");
  now_ += 150ms;
  ASSERT_TRUE(feed->Since(base::Context{}, &fast, &got_fast));
  ASSERT_TRUE(feed->Since(base::Context{}, &polling, &got_polling));
  EXPECT_EQ(feed->reads(), reads + 1);
  ASSERT_TRUE(feed->Since(base::Context{}, &slow, &got_slow));
  EXPECT_EQ(feed->reads(), reads + 2);
  EXPECT_EQ(Texts(got_fast), Want(0));
  EXPECT_EQ(Texts(got_polling), Want(0));
  EXPECT_EQ(Texts(got_slow), Want(0));
}

TEST_F(EventFeedTest, TheKeptEventsAreBoundedHoweverFastTheLogGrows) {
  // Keeps at most 100 events.
  EventFeed feed(*store_, 100ms, [this] { return now_; }, 100);
  int64_t fast = 0, slow = 0;
  EventBlocks got_fast, got_slow;
  ASSERT_TRUE(feed.Since(base::Context{}, &fast, &got_fast));
  ASSERT_TRUE(feed.Since(base::Context{}, &slow, &got_slow));
  for (int gap = 0; gap < 3; ++gap) {
    for (int i = 0; i < 60; ++i) Append(base::Sprintf("g%d e%d", gap, i));
    now_ += 100ms;  // well within the time kept
    const int64_t reads = feed.reads();
    ASSERT_TRUE(feed.Since(base::Context{}, &fast, &got_fast));
    EXPECT_EQ(feed.reads(), reads + 1) << "gap " << gap;
  }
  // 180 events were read, but only the newest batch fits in 100, so the
  // slow stream is behind and reads its gap itself.
  const int64_t reads = feed.reads();
  ASSERT_TRUE(feed.Since(base::Context{}, &slow, &got_slow));
  EXPECT_EQ(feed.reads(), reads + 1);
  EXPECT_EQ(Texts(got_fast), Want(0));
  EXPECT_EQ(Texts(got_slow), Want(0));
}

TEST_F(EventFeedTest, AFailedReadLeavesTheCallerWhereItWas) {
  auto feed = Feed();
  Append("one");
  ASSERT_TRUE(store_->Close());
  int64_t pos = 0;
  EventBlocks got;
  EXPECT_FALSE(feed->Since(base::Context{}, &pos, &got));
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(got.blocks.empty());
}

TEST_F(EventFeedTest, OneFeedPerStoreWhileHeld) {
  EventFeeds feeds(100ms);
  auto a = feeds.For(*store_);
  auto b = feeds.For(*store_);
  EXPECT_EQ(a.get(), b.get());

  store::testing::ScratchDir other_dir;
  auto other = store::Open(other_dir.File("other.db"), &clock_);
  ASSERT_TRUE(other);
  EXPECT_NE(feeds.For(**other).get(), a.get());

  // Once no stream holds it, the next stream gets a fresh feed (which does
  // not start from the old one's position).
  Append("one");
  int64_t pos = 0;
  EventBlocks got;
  ASSERT_TRUE(a->Since(base::Context{}, &pos, &got));
  EXPECT_EQ(a->reads(), 1);
  a.reset();
  b.reset();
  EXPECT_EQ(feeds.For(*store_)->reads(), 0);
}

}  // namespace
}  // namespace kelvo::api
