/*
 * Tests the task record's execute test, result-reference merging and JSON form. It also covers the
 * wire forms of ledger entries, events and pipelines, and the pipeline attempt budget.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "record/event.h"
#include "record/ledger.h"
#include "record/pipeline.h"
#include "record/task.h"

namespace kelvo::record {
namespace {

TEST(TaskTest, IsExecuteRow) {
  struct Case {
    const char* type;
    StrList caps;
    bool want;
  };
  // Covers both routes to true and the near misses: wrong case, and a capability that only starts
  // with the word.
  const Case cases[] = {
      {"execute", {}, true},
      {"review", {"can-review", "can-execute"}, true},
      {"Execute", {}, false},
      {"review", {"can-execute-fast"}, false},  // only begins with the word
      {"review", {"Can-Execute"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    Task t;
    t.type = c.type;
    t.required_caps = c.caps;
    EXPECT_EQ(t.IsExecuteRow(), c.want) << c.type;
  }
}

TEST(TaskTest, MergeResultRef) {
  const std::string structured = "branch=b committed=true passed=true";
  struct Case {
    std::string existing, incoming, want;
  };
  // The first case shows \r and \n each becoming one space, which leaves two spaces between the
  // words.
  const Case cases[] = {
      {structured, "done\r\nall tests green", structured + " | note: done  all tests green"},
      {structured, "  \r\n\t ", structured},                  // blank note dropped
      {structured, "branch=c passed=false", "branch=c passed=false"},  // new outcome wins
      {"free text", "other text", "other text"},
      {"", "anything", "anything"},
      {"committed=true", "\n note \n", "committed=true | note: note"},
      {"Branch=x", "note", "note"},  // case-sensitive: no outcome held
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeResultRef(c.existing, c.incoming), c.want) << c.existing << " + " << c.incoming;
  }
}

TEST(TaskTest, JsonKeysAndLists) {
  Task t;
  t.id = "t1";
  t.priority = 2;
  // deps is set empty and required_caps is left absent, so the dump shows [] and null side by
  // side; schedule is empty and so its key is missing.
  t.deps = StrList::Empty();
  t.tier_strict = true;
  EXPECT_EQ(base::DumpJson(ToJson(t)),
            R"({"id":"t1","brief":"","type":"","priority":2,"requiredCaps":null,"pipeline":"",)"
            R"("status":"","assignedWorker":"","deps":[],"contextRefs":null,"resultRef":"",)"
            R"("created":0,"updated":0,"project":"","complexity":0,"tierStrict":true})");

  t.schedule = "09:00-17:00";
  auto j = ToJson(t);
  EXPECT_EQ(j["schedule"], "09:00-17:00");

  // Once schedule is set, the round trip must keep it along with the null/[] split.
  auto parsed = base::ParseJson(base::DumpJson(j));
  ASSERT_TRUE(parsed.has_value());
  Task back;
  ASSERT_TRUE(FromJson(*parsed, &back).has_value());
  EXPECT_EQ(base::DumpJson(ToJson(back)), base::DumpJson(j));
  EXPECT_TRUE(back.required_caps.nil());
  EXPECT_FALSE(back.deps.nil());

  // A string where a number is expected makes decoding fail.
  auto bad = base::ParseJson(R"({"priority":"high"})");
  Task t2;
  EXPECT_FALSE(FromJson(*bad, &t2).has_value());
}

TEST(LedgerEntryTest, LocalOnlyWhenPresent) {
  LedgerEntry e;
  e.cost = 0.5;
  std::string dumped = base::DumpJson(ToJson(e));
  // An unset local means its key is left out entirely.
  EXPECT_EQ(dumped.find("\"local\""), std::string::npos) << dumped;
  // Setting local, even to false, puts the key in.
  e.local = false;
  EXPECT_NE(base::DumpJson(ToJson(e)).find("\"local\":false"), std::string::npos);

  struct Case {
    const char* json;
    std::optional<bool> want;
  };
  // A missing key and null both leave local unset; only a boolean sets it.
  const Case cases[] = {{R"({"cost":1})", std::nullopt},
                        {R"({"local":null})", std::nullopt},
                        {R"({"local":true})", true},
                        {R"({"local":false})", false}};
  for (const auto& c : cases) {
    LedgerEntry got;
    ASSERT_TRUE(FromJson(*base::ParseJson(c.json), &got).has_value()) << c.json;
    EXPECT_EQ(got.local, c.want) << c.json;
  }
  LedgerEntry got;
  // A string for local is a type error.
  EXPECT_FALSE(FromJson(*base::ParseJson(R"({"local":"yes"})"), &got).has_value());
}

TEST(EventTest, Keys) {
  // Fields in order are id, kind, task id, worker id, data and ts; the kind constant is written as
  // "task.created".
  Event e{7, kEventTaskCreated, "t", "", "execute", 100};
  EXPECT_EQ(base::DumpJson(ToJson(e)),
            R"({"id":7,"kind":"task.created","taskId":"t","workerId":"","data":"execute","ts":100})");
}

TEST(PipelineTest, JsonOmitsZeroMaxAttempts) {
  Pipeline p;
  p.parent_task = "p";
  p.template_name = "execute-review";
  p.status = "active";
  p.subtasks = StrList::Empty();
  // max_attempts is 0 here, so its key is absent; the empty subtasks list shows as [].
  EXPECT_EQ(base::DumpJson(ToJson(p)),
            R"({"parentTask":"p","template":"execute-review","draftTask":"","reviewTask":"",)"
            R"("attempts":0,"status":"active","updated":0,"reviewStage":0,"continuations":0,)"
            R"("subtasks":[],"draftVerdict":""})");
  p.max_attempts = 2;
  auto j = ToJson(p);
  // A non-zero max_attempts appears in the dump and survives the round trip.
  EXPECT_EQ(j["maxAttempts"], 2);
  Pipeline back;
  ASSERT_TRUE(FromJson(*base::ParseJson(base::DumpJson(j)), &back).has_value());
  EXPECT_EQ(back.max_attempts, 2);
  EXPECT_EQ(back.template_name, "execute-review");
}

TEST(PipelineTest, AttemptBudget) {
  struct Case {
    int64_t attempts, max;
    bool terminal;
  };
  // The cases expect terminal only when max is positive and attempts + 1 reaches it. So 1/2, 0/1
  // and 4/2 are terminal, 0/2 is not, and a max of 0 or -1 never is.
  const Case cases[] = {{1, 2, true}, {0, 2, false}, {0, 0, false}, {5, 0, false},
                        {3, -1, false}, {0, 1, true}, {4, 2, true}};
  for (const auto& c : cases) {
    Pipeline p;
    p.attempts = c.attempts;
    EXPECT_EQ(p.RejectIsTerminal(c.max), c.terminal) << c.attempts << "/" << c.max;
    // AttemptsUsed counts the current attempt as well, so in these cases it is attempts + 1.
    EXPECT_EQ(p.AttemptsUsed(), c.attempts + 1);
  }
}

}  // namespace
}  // namespace kelvo::record
