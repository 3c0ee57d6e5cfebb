/*
 * Tests for error identity through %w wraps, for details found by As along a cause chain, for
 * Sprintf verb output and its misuse markers, and for Quote on invalid UTF-8. They also cover
 * cancellation and deadlines on Context. The Context tests use a real thread and a real timer and
 * rely on OnDone callbacks and SleepFor waking when the context ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/quote.h"

namespace kelvo::base {
namespace {

// A sentinel made once. Tests compare by identity, so another Error with this same text counts as
// a different error.
const Error kErrSentinel("task is already in a terminal state");

TEST(ErrorTest, IdentitySurvivesWrapping) {
  // %w both formats the cause's text in and records the cause, which lets Is find the sentinel two
  // wraps down.
  Error once = Errorf("complete task %q: %w", "ab12", kErrSentinel);
  Error twice = Errorf("handler: %w", once);
  EXPECT_EQ(twice.text(),
            "handler: complete task \"ab12\": task is already in a terminal state");
  EXPECT_TRUE(Is(twice, kErrSentinel));
  EXPECT_TRUE(Is(twice, once));
  // Same text is not the same error.
  EXPECT_FALSE(Is(twice, Error("task is already in a terminal state")));
  // %v prints the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", kErrSentinel), kErrSentinel));
}

struct NetDetail : ErrorDetail {
  int code = 7;
};

TEST(ErrorTest, DetailFoundThroughWraps) {
  // WithDetail gives a new error whose cause is the plain "dial" error, and the Errorf text is
  // unchanged, as the last check shows.
  Error base = Error("dial").WithDetail(std::make_shared<NetDetail>());
  Error wrapped = Errorf("post: %w", base);
  ASSERT_NE(As<NetDetail>(wrapped), nullptr);
  EXPECT_EQ(As<NetDetail>(wrapped)->code, 7);
  EXPECT_EQ(As<NetDetail>(Error("plain")), nullptr);
  EXPECT_EQ(wrapped.text(), "post: dial");
}

TEST(FormatTest, GoVerbs) {
  std::vector<std::string> list = {"a", "b c"};
  std::vector<std::string> empty;
  struct Case {
    std::string got, want;
  };
  // Padding counts runes, not bytes: "äö" gets two spaces to reach width 4. A missing argument, a
  // wrong type or an extra argument each produce a %!-marker in the output instead of failing.
  const Case cases[] = {
      {Sprintf("%s/%d", "x", 42), "x/42"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "héllo\u00a0\u2028"), "\"héllo\\u00a0\\u2028\""},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%-5s|%5s|", "ab", "cd"), "ab   |   cd|"},
      {Sprintf("%-4s|", "äö"), "äö  |"},
      {Sprintf("%.2f %.0f %.4f", 1.005, 2.5, 0.1), "1.00 2 0.1000"},
      {Sprintf("%v %v %v %v", 0.5, 1e6, 100000.0, 1e-5), "0.5 1e+06 100000 1e-05"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%04o %x %X %#x", 0755, 255, 255, 255), "0755 ff FF 0xff"},
      {Sprintf("%05d|%+d|%d", -42, 3, int64_t{-9223372036854775807 - 1}),
       "-0042|+3|-9223372036854775808"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%.3q", "abcdef"), "\"abc\""},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%c|%q", 'A', 0x263A), "A|'☺'"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%s", Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(QuoteTest, InvalidUtf8AndSurrogates) {
  // The first input is escaped byte by byte, while the four-byte sequence passes through
  // unchanged. RuneCount counts the invalid byte as one rune.
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");
  EXPECT_EQ(Quote("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(Quote("\u0085"), "\"\\u0085\"");
  EXPECT_EQ(RuneCount("a\xffä"), 3u);
}

TEST(ContextTest, CancelEndsChildrenAndRunsCallbacks) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  int fired = 0;
  // The callback handle is kept in cb for the whole test. Cancelling the parent reaches the child
  // and runs the callback once, and the second cancel runs nothing more.
  auto cb = child.OnDone([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->text(), "context canceled");
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  cancel_parent();
  EXPECT_EQ(fired, 1);
  // A child made from an ended parent is ended at once.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  // A deadline of now has already passed, so the context is done at creation and carries the
  // deadline error rather than the cancel error.
  auto [ctx, cancel] = WithDeadline(Context(), std::chrono::steady_clock::now());
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [far, cancel_far] = WithTimeout(Context(), std::chrono::hours(1));
  // The child asks for two hours but gets its parent's one-hour deadline.
  auto [near, cancel_near] = WithTimeout(far, std::chrono::hours(2));
  ASSERT_TRUE(near.Deadline().has_value());
  EXPECT_EQ(*near.Deadline(), *far.Deadline());
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  // cancel runs on another thread while this thread sleeps. SleepFor returns false when woken by
  // the end of the context and true when the full time elapses.
  std::thread t([&cancel] { cancel(); });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(Context().SleepFor(std::chrono::milliseconds(1)));
}

TEST(ContextTest, TimerFiresCallbacksWithoutPolling) {
  // Nothing calls cancel or checks Done here, so only the 20 ms timer can end the context. The
  // wait gives up after 10 seconds if the callback never fires.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto cb = ctx.OnDone([&] {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return fired; }));
}

}  // namespace
}  // namespace kelvo::base
