/*
 * Exercises the shared command-line helpers from cli/common.h with fixed inputs and exact expected
 * outputs: vocabulary predicates, the guards that refuse stray flags or leftover arguments,
 * attempt-count texts, build-number parsing, table-cell cleaning and truncation, status marks, the
 * address table and the final output flush. Most cases are tables run in a loop, with the input
 * streamed into the failure message so a failing row names itself. The tests share no state; the
 * stream test keeps each StreamsOverride in its own scope so each FinishOutput call sees its own
 * streams.
 */
#include "cli/common.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>

#include "base/format.h"
#include "cli/board.h"
#include "cli/claims.h"
#include "record/pipeline.h"

namespace kelvo::cli {
namespace {

TEST(PackageValuesTest, Vocabularies) {
  // The empty string counts as a dispatch kind alongside the nine named ones.
  for (const char* t : {"", "execute", "review", "verify", "pipeline", "image",
                        "render", "plan", "brief", "land"}) {
    EXPECT_TRUE(HasDispatchBehaviour(t)) << t;
  }
  // Matching of dispatch kinds is case-sensitive: "execute" is accepted but "Execute" is refused.
  EXPECT_FALSE(HasDispatchBehaviour("Execute"));
  EXPECT_FALSE(HasDispatchBehaviour("foo"));
  // Terminal statuses match without regard to case, and both spellings of cancelled count.
  EXPECT_TRUE(IsTerminalStatus("CanCeled"));
  EXPECT_TRUE(IsTerminalStatus("Cancelled"));
  EXPECT_FALSE(IsTerminalStatus("claimed"));

  std::string subject = "fix the thing (#12, #13) ";
  // TrailingIssueRefs matches a parenthesised list of issue numbers only at the end of the text,
  // with the spaces around it, so replacing the match with nothing leaves the bare subject.
  RE2::Replace(&subject, TrailingIssueRefs(), "");
  EXPECT_EQ(subject, "fix the thing");
  EXPECT_FALSE(RE2::PartialMatch("(#12) not at the end", TrailingIssueRefs()));
}

TEST(GuardsTest, RejectFlaglikeArg) {
  // A lone dash and a flag on the accepted list both pass; only a dash-led word outside that list
  // is refused.
  EXPECT_TRUE(rejectFlaglikeArg("u", {"fix", "-", "--note"}, {"--note"}));
  auto st = rejectFlaglikeArg("kelvo review reject <id> <reason>",
                              {"fix", "--force"}, {"--note"});
  ASSERT_FALSE(st);
  // The error quotes the flag, says why it is refused, lists the accepted flags and ends with the
  // usage text given as the first argument.
  EXPECT_EQ(st.error().text(),
            "unknown flag \"--force\" — this command takes positional text, "
            "and an unrecognised flag would otherwise be recorded as part of "
            "it\n  the flags it does accept: --note\n  usage: kelvo review "
            "reject <id> <reason>");
  st = rejectFlaglikeArg("u", {"-x"}, {});
  ASSERT_FALSE(st);
  // With no accepted flags the list line is left out, so the word "accept" does not appear.
  EXPECT_EQ(st.error().text().find("accept"), std::string::npos);

  EXPECT_TRUE(rejectLeftoverArgs("u", "h", {}));
  // Only the first leftover is quoted, and the second argument is printed as a hint line between
  // the complaint and the usage.
  EXPECT_EQ(rejectLeftoverArgs("u", "h", {"a", "b"}).error().text(),
            "unexpected argument \"a\" — it would be silently discarded\n  "
            "h\n  usage: u");
}

TEST(GuardsTest, TakeLeading) {
  // An empty first argument counts as found and is consumed; a dash-led first argument is not
  // taken, and the whole list comes back unchanged in rest; an empty list finds nothing.
  Leading l = TakeLeading({"", "-x"});
  EXPECT_TRUE(l.found);
  EXPECT_EQ(l.rest, Args{"-x"});
  l = TakeLeading({"-x", "id"});
  EXPECT_FALSE(l.found);
  EXPECT_EQ(l.rest, (Args{"-x", "id"}));
  EXPECT_FALSE(TakeLeading({}).found);
}

TEST(AttemptsTest, Texts) {
  record::Pipeline p;
  // attempts counts attempts already used, so the shown number is attempts + 1: with 1 used of 2,
  // the current one is 2 of 2, the last, and both texts flag it.
  p.attempts = 1;
  p.max_attempts = 2;
  EXPECT_EQ(attemptsLine(&p),
            "2 of 2  ⛔ LAST ATTEMPT — the next reject is TERMINAL");
  EXPECT_EQ(attemptsCell(&p), "2 of 2 ⛔ LAST");
  p.attempts = 0;
  EXPECT_EQ(attemptsLine(&p), "1 of 2");
  EXPECT_EQ(attemptsCell(&p), "1 of 2");
  // A zero maximum is shown as ?, and a null pipeline as 0 of ?.
  p.max_attempts = 0;
  EXPECT_EQ(attemptsLine(&p), "1 of ?");
  EXPECT_EQ(attemptsLine(nullptr), "0 of ?");
  EXPECT_EQ(attemptsCell(nullptr), "0 of ?");
  // attemptsBudget shows its first argument as given and a negative maximum as ?.
  EXPECT_EQ(attemptsBudget(3, -1), "3 of ?");
}

TEST(BuildNumberTest, Table) {
  struct Case {
    std::string version;
    int64_t n;
    bool found;
  };
  // The build number is the decimal digits right after a single +, ending at a dot or the end of
  // the text; a leading space, a sign, a second +, no digits, no + at all or a value too large for
  // int64 give {0, false}.
  for (const Case& c : std::vector<Case>{
           {"0.1.0+1957.f79e01ca", 1957, true},
           {"0.1.0+0", 0, true},
           {"0.1.0+42", 42, true},
           {"0.1.0+ 1957.x", 0, false},
           {"0.1.0+-5.x", 0, false},
           {"0.1.0++5", 0, false},
           {"0.1.0+.x", 0, false},
           {"0.1.0", 0, false},
           {"0.1.0+99999999999999999999", 0, false},
       }) {
    EXPECT_EQ(BuildNumber(c.version), std::make_pair(c.n, c.found))
        << c.version;
  }
}

TEST(CellTest, TruncateCountsCodePoints) {
  // truncate counts code points, not bytes: forty two-byte é fit a width of 40, and a 41st
  // character leaves 37 plus three dots, exactly 40 wide.
  std::string s40(40, 'a');
  EXPECT_EQ(truncate(s40, 40), s40);
  EXPECT_EQ(truncate(s40 + "b", 40), std::string(37, 'a') + "...");
  std::string u40;
  for (int i = 0; i < 40; ++i) u40 += "é";
  EXPECT_EQ(truncate(u40, 40), u40);
  std::string u37;
  for (int i = 0; i < 37; ++i) u37 += "é";
  EXPECT_EQ(truncate(u40 + "ü", 40), u37 + "...");
}

TEST(CellTest, ControlCharactersBecomeBlanks) {
  // Tab, newline, escape and DEL each become one blank while the printable rest of an escape
  // sequence stays; the two-byte C1 control becomes one blank too, and ordinary multi-byte letters
  // survive.
  EXPECT_EQ(CleanCell("a\tb\nc\x1b[31md\x7f"), "a b c [31md ");
  EXPECT_EQ(CleanCell("x\u009by é"), "x y é");  // C1 CSI
  EXPECT_EQ(CleanCell("plain"), "plain");
}

TEST(AnnotateStatusTest, Table) {
  struct Case {
    std::string status, ref, shown;
  };
  // Marks come only from ref's first line: done with passed=false gains !, failed with a branch
  // and passed=false gains +, claimed gains nothing, ran-long alone adds ~, an empty branch adds
  // nothing, and a bare "true" inside free text does nothing.
  for (const Case& c : std::vector<Case>{
           {"done", "branch=a committed=true passed=false\n\nnote", "done!"},
           {"done", "branch=a committed=true passed=true\n\nnote", "done"},
           {"failed", "branch=\n\nwhy", "failed"},
           {"failed", "branch=x passed=false", "failed+"},
           {"claimed", "branch=x passed=false", "claimed"},
           {"done", "note with true alone", "done"},
           {"done",
            "branch=a passed=false ran-long=true interrupted=true "
            "resumed=true",
            "done!~!!+r"},
           {"queued", "ran-long=true", "queued~"},
           // Only the first line carries marks: the note is free text.
           {"done", "branch=a passed=true\n\nit said passed=false", "done"},
           {"done", "branch=a\n\nline\npassed=false ran-long=true", "done"},
           {"failed", "why\n\nbranch=x", "failed"},
       }) {
    EXPECT_EQ(annotateStatus(c.status, c.ref), c.shown) << c.ref;
  }
}

TEST(AddressesTest, LivenessAndHolders) {
  // A fixed now makes every age exact; the window passed last to buildAddresses is 600 seconds.
  const int64_t now = 1'700'000'000;
  auto worker = [](std::string name, std::string role, int64_t hb) {
    record::Worker w;
    w.name = std::move(name);
    if (!role.empty()) w.metadata["role"] = std::move(role);
    w.last_heartbeat = hb;
    return w;
  };
  // A heartbeat exactly 600s old is still live and 601s is stale; ages of 3600s and more switch to
  // hours with one decimal, a zero heartbeat reads never, and one 30s ahead of now still shows
  // live 30s ago.
  auto text = buildAddresses(
      {
          worker("a", "", now - 600),
          worker("b", "", now - 601),
          worker("c", "", now - 3599),
          worker("d", "", now - 3600),
          worker("e", "", 0),
          worker("f", "", now + 30),
      },
      now, 600);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "ADDRESS  KIND    STATE\n"
            "a        worker  live 600s ago\n"
            "b        worker  stale 601s\n"
            "c        worker  stale 3599s\n"
            "d        worker  stale 1.0h\n"
            "e        worker  never\n"
            "f        worker  live 30s ago\n");

  // Roles: a live later worker replaces a stale holder; of two live, the
  // first holds; an unstaffed and a stale role in capitals.
  text = buildAddresses(
      {
          worker("c1", "coder", now - 700),
          worker("c2", "coder", now - 5),
          worker("l1", "lead", now - 10),
          worker("l2", "lead", now - 20),
          worker("q", "qa", 0),
          worker("o", "ops", now - 7200),
      },
      now, 600);
  ASSERT_TRUE(text);
  // Role rows precede worker rows and are in ascending name order (ops before qa despite the input
  // order), while worker rows keep the input order.
  EXPECT_EQ(*text,
            "ADDRESS  KIND    STATE\n"
            "coder    role    live 5s ago\n"
            "lead     role    live 10s ago\n"
            "ops      role    STALE 2.0h\n"
            "qa       role    UNSTAFFED\n"
            "c1       worker  stale 700s\n"
            "c2       worker  live 5s ago\n"
            "l1       worker  live 10s ago\n"
            "l2       worker  live 20s ago\n"
            "q        worker  never\n"
            "o        worker  stale 2.0h\n");
}

TEST(StreamsTest, FinishOutputReportsAFailedWrite) {
  std::ostringstream ok;
  std::ostringstream bad;
  // Setting badbit makes the stream report failure without any real device behind it.
  bad.setstate(std::ios::badbit);
  {
    StreamsOverride io(nullptr, &ok, &ok);
    EXPECT_TRUE(FinishOutput());
  }
  StreamsOverride io(nullptr, &bad, &ok);
  auto st = FinishOutput();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write output: "));
  // An earlier error wins over the write failure.
  EXPECT_EQ(FinishOutput(base::Fail("first")).error().text(), "first");
}

}  // namespace
}  // namespace kelvo::cli
