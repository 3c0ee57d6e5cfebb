/*
 * Tests the verdict and planner helpers on their own. The verdict helpers cover approval matching,
 * rejection reason and escalation parsing, rejection-block briefs, brief capping and the land
 * marker ref. The planner helper turns a planner's text into subtasks and drops steps that are not
 * real work. Most tests are tables of inputs with expected outputs.
 */
#include "coord/review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coord/plan.h"
#include "coord/reactor_test_fixture.h"

namespace kelvo::coord {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;

// Only a lowercase "approve" approves, either alone or followed by a colon and anything after it.
// Case changes, suffixes, and leading or trailing whitespace all fail.
TEST(ReviewVerdictTest, OnlyExactApprovalsApprove) {
  struct Case {
    const char* verdict;
    bool approves;
  };
  const Case cases[] = {
      {"approve", true},       {"approve:", true},
      {"approve: lgtm", true}, {"approve:\nfine", true},
      {"Approve", false},      {"approved", false},
      {"approve\n", false},    {"approve ", false},
      {" approve", false},     {"", false},
      {"reject: no", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isApproval(c.verdict), c.approves) << '"' << c.verdict << '"';
  }
}

TEST(ReviewVerdictTest, ReasonAndEscalation) {
  struct Case {
    const char* verdict;
    const char* reason;
    bool escalate;
  };
  // "reject" is stripped literally, so "rejected: nope" leaves "ed: nope". Text without the prefix
  // is the whole reason. Tracing the last case: stripping "reject:" and trimming leaves
  // "escalate:: x ". The marker and one colon are then removed, and trimming gives ": x".
  const Case cases[] = {
      {"reject: tests fail", "tests fail", false},
      {"reject:escalate: needs a larger model", "needs a larger model", true},
      {"reject: escalate needs a larger model", "needs a larger model", true},
      {"reject", "", false},
      {"reject:", "", false},
      {"rejected: nope", "ed: nope", false},
      {"The tests do not cover the parser.",
       "The tests do not cover the parser.", false},
      {"escalate: too hard", "too hard", true},
      {"reject:  escalate:: x ", ": x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    const rejection r = parseRejection(c.verdict);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.escalate, c.escalate);
  }
  // trimMarker removes "escalate", at most one following colon, and the surrounding whitespace.
  EXPECT_EQ(trimMarker("escalate: x "), "x");
  EXPECT_EQ(trimMarker("escalate::x"), ":x");
}

// The block is appended after a blank line. An escalation adds one fixed paragraph before the
// reason. An empty reason leaves the brief unchanged even when escalated.
TEST(ReviewVerdictTest, RejectionBlockIsExact) {
  EXPECT_EQ(rejectionBrief("Do it", {"tests fail", false}),
            "Do it\n\n## ⚠ A PREVIOUS ATTEMPT WAS REJECTED\n\ntests fail\n\n"
            "Fix what is described above. The rest of this brief still "
            "applies.\n");
  EXPECT_EQ(rejectionBrief("Do it", {"bigger", true}),
            "Do it\n\n## ⚠ A PREVIOUS ATTEMPT WAS REJECTED\n\nThe previous "
            "attempt was ESCALATED to a higher-capability worker: the reviewer "
            "judged the failure to be a tier ceiling, not carelessness.\n\n"
            "bigger\n\nFix what is described above. The rest of this brief "
            "still applies.\n");
  EXPECT_EQ(rejectionBrief("Do it", {"", true}), "Do it");
  // Byte lengths, not characters; capBrief's cut points below depend on them.
  EXPECT_EQ(kRejectionMarker.size(), 42u);
  EXPECT_EQ(kTruncNote.size(), 44u);
}

TEST(ReviewVerdictTest, CapBrief) {
  const std::string big(70000, 'x');
  std::string capped = capBrief(big, kMaxBriefBytes);
  // 65492 kept bytes plus the 44-byte note make 65536 bytes.
  EXPECT_EQ(capped, big.substr(0, 65492) + std::string(kTruncNote));

  const std::string small(100, 'y');
  EXPECT_EQ(capBrief(small, kMaxBriefBytes), small);

  // Only the newest rejection block survives, whatever the length.
  const std::string one = rejectionBrief("head", {"first", false});
  const std::string two = rejectionBrief(one, {"second", false});
  EXPECT_EQ(capBrief(two, kMaxBriefBytes),
            rejectionBrief("head", {"second", false}));
  // A head beyond the limit is cut and noted; the block is kept whole.
  const std::string long_two = rejectionBrief(
      rejectionBrief(big, {"first", false}), {std::string(70000, 'r'), false});
  capped = capBrief(long_two, kMaxBriefBytes);
  EXPECT_EQ(capped.substr(0, 65492 + kTruncNote.size()),
            big.substr(0, 65492) + std::string(kTruncNote));
  EXPECT_EQ(capped.substr(65492 + kTruncNote.size()),
            long_two.substr(long_two.rfind(kRejectionMarker)));

  // A cut inside a character backs off to its start: "é" is two bytes.
  std::string accents = std::string(65491, 'a');
  for (int i = 0; i < 40; ++i) accents += "é";
  capped = capBrief(accents, kMaxBriefBytes);
  EXPECT_EQ(capped, std::string(65491, 'a') + std::string(kTruncNote));
  EXPECT_EQ(truncateRunes("a€b", 2), "a");
  EXPECT_EQ(withTruncNote("abcdef", 10), "abcdef");
}

// This marker is how LandTaskOncePerParent finds a parent's land tasks.
TEST(ReviewVerdictTest, LandParentRef) {
  EXPECT_EQ(landParentRef("ab12"), "land-parent=ab12");
}

TEST(PlanParseTest, SubtasksFromPlannerOutput) {
  std::vector<std::string> many;
  std::string many_json = "[";
  // Builds 25 entries, then trims the expected list to 20, because the parser keeps only the first
  // twenty.
  for (int i = 0; i < 25; ++i) {
    many.push_back("Add part " + std::to_string(i));
    many_json += (i ? ",\"" : "\"") + many.back() + "\"";
  }
  many_json += "]";
  many.resize(20);
  struct Case {
    std::string name;
    std::string ref;
    std::vector<std::string> want;
  };
  // A stray "]" after the array, or "]" before "[", yields nothing. A non-string element fails the
  // whole array, while null and blank strings are skipped. The "dropped steps" case keeps only the
  // step notASubtask accepts.
  const Case cases[] = {
      {"prose around the array",
       "Here is the plan:\n[\"A\", \"B\", \"C\"]\nThat is all.",
       {"A", "B", "C"}},
      {"a stray ] after the array", "[\"A\", \"B\"] and [that] is all", {}},
      {"no array", "I could not plan this.", {}},
      {"] before [", "] oops [", {}},
      {"a number element", "[\"A\", \"B\", 3]", {}},
      {"an object element", "[\"A\", {\"x\": 1}]", {}},
      {"malformed", "[\"A\", ]", {}},
      {"trimmed, blanks skipped",
       "[\"  A  \", \"\", \"   \", null, \"B\"]",
       {"A", "B"}},
      {"at most twenty", many_json, many},
      {"dropped steps",
       "[\"Run the test suite\", \"Add X and then only commit the changes\", "
       "\"Temporarily disable the cache\", \"Add the parser and run the test "
       "suite\"]",
       {"Add the parser and run the test suite"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseSubtasks(c.ref), ElementsAreArray(c.want));
  }
}

TEST(PlanParseTest, DroppedSubtasksAreLoggedCut) {
  LogCapture logs;
  const std::string long_text = "Run the test suite " + std::string(200, 'z');
  EXPECT_TRUE(parseSubtasks("[\"" + long_text + "\"]").empty());
  // The logged text is cut to its first 80 bytes inside the quotes.
  EXPECT_THAT(logs.text(),
              HasSubstr("planner: dropping subtask (bare verification or "
                        "commit step): \"" +
                        long_text.substr(0, 80) + "\"\n"));
}

TEST(PlanParseTest, NotASubtask) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const char* kTemp = "temporary edit with no owning revert";
  const char* kBare = "bare verification or commit step";
  // Temporary-edit phrases are checked before bare-step phrases, so a text matching both gets the
  // temporary reason. "temporarily" only counts with a trailing space. "then only run" marks a
  // bare step, while "and run" does not.
  const Case cases[] = {
      {"Temporarily disable the cache", kTemp},
      {"Make a TEMPORARY CHANGE to x", kTemp},
      {"then revert the mutation", kTemp},
      {"Undo the change in y", kTemp},
      {"Use temporarily", ""},                    // no trailing space
      {"Temporarily run the test suite", kTemp},  // the first list wins
      {"Stage and commit everything", kBare},
      {"commit all changes", kBare},
      {"Run go test ./...", kBare},
      {"Execute go build", kBare},
      {"Run the full test suite", kBare},
      {"Fix it, then only run the test suite", kBare},
      {"Fix it and run the test suite", ""},
      {"Add the parser", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notASubtask(c.text), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace kelvo::coord
