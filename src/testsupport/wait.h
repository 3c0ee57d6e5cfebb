// How long a test waits for something that must come: a reply, a request
// a fake expects, a line of output, a process that starts or ends, a pass
// of a loop. The wait is minutes long, so a busy machine (sanitizers, a
// parallel ctest, other work beside it) makes a test slow, never red;
// ctest's limit per test binary still ends one that hangs.
//
//   ASSERT_TRUE(fake.WaitForRequests(1));  // kArrivalDeadline by default
//   EXPECT_TRUE(testsupport::Eventually([&] { return Gone(pid); }));
//
// A wait that asserts that nothing comes keeps a short deadline of its
// own, and a test of a time-out drives the code's clock instead.
//
// No GoogleTest here: the fakes and the test kit of the libraries use it.
#ifndef KELVO_TESTSUPPORT_WAIT_H_
#define KELVO_TESTSUPPORT_WAIT_H_

#include <chrono>
#include <thread>

namespace kelvo::testsupport {

inline constexpr std::chrono::minutes kArrivalDeadline{3};

// Polls `cond` every millisecond until it holds; false when it still does
// not after kArrivalDeadline.
template <typename F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + kArrivalDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace kelvo::testsupport

#endif  // KELVO_TESTSUPPORT_WAIT_H_
