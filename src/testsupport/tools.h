// For tests that run a real tool or peer (git, sshd, node with the
// packages of tests/js, chromium...) and mean nothing without it. On a
// developer's machine a missing tool skips such a test; CI runs the suite
// with KELVO_REQUIRE_TOOLS=1, where the same test fails instead, so a
// machine set up another way cannot pass while the real coverage is gone.
//
//   if (!proc::LookPath("git")) KELVO_MISSING_TOOL("git is not installed");
//
// Returns from the calling function as GTEST_SKIP does: from a test body,
// or from SetUp, which then keeps the body from running.
#ifndef KELVO_TESTSUPPORT_TOOLS_H_
#define KELVO_TESTSUPPORT_TOOLS_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kelvo::testsupport {

// True when the environment has KELVO_REQUIRE_TOOLS=1.
inline bool ToolsRequired() {
  const char* value = std::getenv("KELVO_REQUIRE_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace kelvo::testsupport

// Skips the test with the message `what`, or fails it with a message that
// ends in `what` under KELVO_REQUIRE_TOOLS=1. `what` is streamed as it
// stands, so pieces may be joined with <<:
//   KELVO_MISSING_TOOL(tool << " is not installed");
#define KELVO_MISSING_TOOL(what)                                     \
  do {                                                               \
    if (::kelvo::testsupport::ToolsRequired()) {                     \
      GTEST_FAIL() << "a tool this test needs is missing, and "      \
                      "KELVO_REQUIRE_TOOLS=1 makes that a failure: " \
                   << what;                                          \
    }                                                                \
    GTEST_SKIP() << what;                                            \
  } while (false)

#endif  // KELVO_TESTSUPPORT_TOOLS_H_
