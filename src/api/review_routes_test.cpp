/*
 * Exercises the result-field readers with a table of refs, then the review routes over HTTP
 * through PipelineHTTPTest: verdicts and co-signing, racing verdicts, listing and finding
 * pipelines, the reported attempt cap, cancelling in each status, and revalidation. Tests build
 * pipelines with MakePipeline, call routes with tokens from MakeToken or Runner, and check status
 * codes, exact bodies and the store's state through store_.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/pipeline_http_test_fixture.h"
#include "api/result_fields.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::kDraftRef;

TEST(ResultFieldsTest, Readers) {
  struct Case {
    const char* ref;
    const char* branch;
    bool known, passed;
  };
  // The first match wins for branch and the last passed= for the verdict: "branch=a x branch=b
  // passed=false" gives a and a known failure, "branch= branch=b" gives empty rather than b,
  // "passed=TRUE" is unknown, and nothing after the first CR or LF is read.
  const Case cases[] = {
      {"branch=a committed=true passed=true", "a", true, true},
      {"branch=a x branch=b passed=false", "a", true, false},
      {"branch= branch=b", "", false, false},
      {"passed=true passed=maybe", "", false, false},
      {"passed=maybe passed=false", "", true, false},
      {"passed=TRUE", "", false, false},
      {"  \tbranch=t/1\tpassed=true  ", "t/1", true, true},
      {"committed=true\n\nbranch=note passed=true", "", false, false},
      {"branch=a passed=false\r\npassed=true", "a", true, false},
      {"", "", false, false},
      {"mybranch=a", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BranchFromResult(c.ref), c.branch) << c.ref;
    const Verification v = VerificationFromResult(c.ref);
    EXPECT_EQ(v.known, c.known) << c.ref;
    EXPECT_EQ(v.passed, c.passed) << c.ref;
  }
}

class ReviewRoutesTest : public testing::PipelineHTTPTest {
 protected:
  // A token with the runner role for name; a failed creation is reported and yields an empty
  // token.
  std::string Runner(std::string_view name) {
    auto t = store_->CreateToken(ctx_, std::string(name), "runner", "");
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->token : "";
  }
  HTTPReply Review(const std::string& id, const std::string& token,
                   std::string_view verdict) {
    return Call("POST", "/tasks/" + id + "/review", token,
                base::Sprintf(R"({"verdict":%q})", verdict));
  }
  // -1 on a store failure, which matches no expected count.
  int64_t Approvers(const std::string& parent) {
    auto n = store_->CountApprovers(ctx_, parent);
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
};

TEST_F(ReviewRoutesTest, Verdicts) {
  const std::string alice = Runner("alice");
  for (const char* verdict :
       {"approve", "approve: tidy", "reject", "reject:escalate: too big"}) {
    auto b = MakePipeline("active");
    EXPECT_EQ(Review(b.review, alice, verdict).status, 204) << verdict;
    record::Task review = Task(b.review);
    EXPECT_EQ(review.status, "done");
    EXPECT_EQ(review.result_ref, verdict);
    EXPECT_EQ(Approvers(b.parent),
              std::string_view(verdict).starts_with("approve") ? 1 : 0)
        << verdict;
  }
  auto b = MakePipeline("active");
  // Near misses on one pipeline: wrong case, a trailing space, other words, empty.
  for (const char* verdict : {"Approve", "lgtm", "rejected", "approve ", ""}) {
    HTTPReply reply = Review(b.review, alice, verdict);
    EXPECT_EQ(reply.status, 400) << verdict;
    EXPECT_EQ(reply.body, "verdict must be approve or reject\n") << verdict;
  }
  // A verdict that is not a string fails decoding and is also 400.
  EXPECT_EQ(
      Call("POST", "/tasks/" + b.review + "/review", alice, R"({"verdict":1})")
          .status,
      400);
  // After all those refusals the review is still queued and nobody has approved.
  EXPECT_EQ(Task(b.review).status, "queued");
  EXPECT_EQ(Approvers(b.parent), 0);
}

// A second verdict answers the JSON 409; an approving one co-signs only an
// approval that stands.
TEST_F(ReviewRoutesTest, SecondVerdictsAndCoSigners) {
  const std::string alice = Runner("alice");
  const std::string bob = Runner("bob");
  const std::string conflict =
      "{\"error\":\"a verdict has already been recorded for this review\"}\n";

  auto approved = MakePipeline("active");
  ASSERT_EQ(Review(approved.review, alice, "approve").status, 204);
  HTTPReply again = Review(approved.review, bob, "approve: me too");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.content_type, "application/json");
  EXPECT_EQ(again.body, conflict);
  // Alice's approval and bob's co-signature.
  EXPECT_EQ(Approvers(approved.parent), 2);
  // A late reject gets the same JSON body and adds no one.
  EXPECT_EQ(Review(approved.review, bob, "reject").body, conflict);
  EXPECT_EQ(Approvers(approved.parent), 2);
  // The stored verdict stays the first one.
  EXPECT_EQ(Task(approved.review).result_ref, "approve");

  auto rejected = MakePipeline("active");
  ASSERT_EQ(Review(rejected.review, alice, "reject: no tests").status, 204);
  EXPECT_EQ(Review(rejected.review, bob, "approve").status, 409);
  // Bob's approval does not co-sign a rejection.
  EXPECT_EQ(Approvers(rejected.parent), 0);

  HTTPReply unknown = Review("no-such-task", alice, "approve");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found\n");

  // A review outside any pipeline is still completed; nobody is recorded.
  const std::string loose = NewTask({.type = "review"});
  EXPECT_EQ(Review(loose, alice, "approve").status, 204);
}

TEST_F(ReviewRoutesTest, ConcurrentVerdictsOneWins) {
  auto b = MakePipeline("active");
  // Odd indices approve and even ones reject, four each, all racing on one review.
  constexpr int kCallers = 8;
  std::vector<std::string> tokens;
  for (int i = 0; i < kCallers; ++i)
    tokens.push_back(Runner(base::Sprintf("r%d", i)));
  std::atomic<int> ok{0}, conflict{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      const int status =
          Review(b.review, tokens[i], i % 2 ? "approve" : "reject").status;
      (status == 204 ? ok : status == 409 ? conflict : other)++;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one caller completes the review; the rest get 409 and nothing else.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), kCallers - 1);
  EXPECT_EQ(other.load(), 0);
  // Approvers only when the winning verdict approved.
  const bool approved = Task(b.review).result_ref == "approve";
  EXPECT_EQ(Approvers(b.parent) > 0, approved);
  if (approved) {
    // The winner plus the three approvers that lost the race co-sign, making four; rejectors never
    // count.
    EXPECT_EQ(Approvers(b.parent), kCallers / 2);
  }
}

TEST_F(ReviewRoutesTest, ListAndFindPipelines) {
  const std::string user = MakeToken("user");
  // No approved pipeline yet: an empty JSON array.
  EXPECT_EQ(Call("GET", "/pipelines?status=approved", user).body, "[]\n");
  for (const char* target : {"/pipelines", "/pipelines?status="}) {
    HTTPReply reply = Call("GET", target, user);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body, "status query parameter is required\n");
  }
  auto a = MakePipeline("approved");
  auto b = MakePipeline("approved");
  // An active pipeline, which the approved listing must leave out.
  MakePipeline("active");
  base::Json list = Call("GET", "/pipelines?status=approved", user).json();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    // The attempt cap reported is the fixture server's, written over whatever the pipeline record
    // held.
    EXPECT_EQ(p["maxAttempts"], 2);
    EXPECT_EQ(p["status"], "approved");
  }
  EXPECT_EQ(Call("GET", "/pipelines?status=nonsense", user).body, "[]\n");

  const std::string sub = NewTask({.type = "execute"});
  // A subtask of the parent also finds the pipeline, like its parent, draft and review.
  ASSERT_TRUE(store_->SetSubtasks(ctx_, a.parent, {sub}));
  for (const std::string& id : {a.parent, a.draft, a.review, sub}) {
    HTTPReply reply = Call("GET", "/pipelines/by-task/" + id, user);
    ASSERT_EQ(reply.status, 200) << id;
    EXPECT_EQ(reply.json()["parentTask"], a.parent);
    EXPECT_EQ(reply.json()["maxAttempts"], 2);
  }
  EXPECT_EQ(
      Call("GET", "/pipelines/by-task/" + b.review, user).json()["parentTask"],
      b.parent);
  // A task outside any pipeline gets the fixed 404 text.
  HTTPReply none = Call("GET", "/pipelines/by-task/" + NewTask({}), user);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "task is not part of any pipeline\n");
}

class MaxAttemptsTest : public testing::PipelineHTTPTest {
  // The cap is set on the server, so every pipeline's JSON reports 5.
  void Configure(Server& s) override { s.SetMaxAttempts(5); }
};

TEST_F(MaxAttemptsTest, ServersCapIsReported) {
  auto b = MakePipeline("active");
  EXPECT_EQ(Call("GET", "/pipelines/by-task/" + b.parent, admin_)
                .json()["maxAttempts"],
            5);
}

TEST_F(ReviewRoutesTest, Cancel) {
  const std::string user = MakeToken("user");
  struct Row {
    const char* status;
    int want;
    const char* previous;  // on 200
  };
  // Every status but done can be cancelled, cancelled included; the reply echoes the status it
  // had.
  const Row rows[] = {{"active", 200, "active"},
                      {"approved", 200, "approved"},
                      {"failed", 200, "failed"},
                      {"cancelled", 200, "cancelled"},
                      {"done", 409, nullptr}};
  for (const Row& row : rows) {
    auto b = MakePipeline(row.status);
    HTTPReply reply = Call("POST", "/tasks/" + b.parent + "/cancel", user);
    EXPECT_EQ(reply.status, row.want) << row.status;
    if (row.previous != nullptr) {
      EXPECT_EQ(reply.body,
                base::Sprintf("{\"cancelled\":true,\"previous\":\"%s\"}\n",
                              row.previous));
      EXPECT_EQ(PipelineStatus(b.parent), "cancelled");
      // A queued parent is closed only when this call cancelled it.
      EXPECT_EQ(
          Task(b.parent).status,
          std::string_view(row.status) == "cancelled" ? "queued" : "done");
    } else {
      EXPECT_EQ(
          reply.body,
          base::Sprintf(
              "pipeline %q is already done — cannot cancel completed work: "
              "pipeline is already done\n",
              b.parent));
      EXPECT_EQ(PipelineStatus(b.parent), "done");
    }
  }
  // A missing pipeline is 404, not the 400 other refusals get.
  HTTPReply missing = Call("POST", "/tasks/nope/cancel", user);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "pipeline not found: nope\n");
}

TEST_F(ReviewRoutesTest, Revalidate) {
  // The draft's ref reports a failure on its first line and a note after it.
  auto failed = MakePipeline(
      "active", "branch=task/f committed=true passed=false\n\nnote");
  HTTPReply reply =
      Call("POST", "/tasks/" + failed.parent + "/revalidate", admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            base::Sprintf("{\"task\":%q,\"pipeline\":%q,\"draft\":%q,"
                          "\"branch\":\"task/f\",\"passed\":false}\n",
                          failed.parent, failed.parent, failed.draft));
  auto p = store_->PipelineFor(ctx_, failed.parent);
  ASSERT_TRUE(p);
  // The stored verdict is "failed:" followed by the whole ref, note included.
  EXPECT_EQ(p->draft_verdict,
            "failed:branch=task/f committed=true passed=false\n\nnote");

  // By the draft's id, a pass.
  auto passed = MakePipeline("active");
  // Revalidating by the draft's id finds the same pipeline.
  reply = Call("POST", "/tasks/" + passed.draft + "/revalidate", admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["pipeline"], passed.parent);
  EXPECT_EQ(reply.json()["passed"], true);
  EXPECT_EQ(store_->PipelineFor(ctx_, passed.parent)->draft_verdict,
            std::string("passed:") + kDraftRef);

  // Three drafts that cannot be revalidated: none at all, no branch on the first line, and a
  // passed=true found only in the note.
  auto no_draft = MakePipeline("active", "");
  auto no_branch = MakePipeline("active", "committed=true passed=true");
  auto unknown = MakePipeline("active", "branch=task/u\n\npassed=true");
  struct Row {
    std::string id;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"nope", 404, "no pipeline found for task nope\n"},
      {no_draft.parent, 400,
       "pipeline " + no_draft.parent +
           " has no draft task; nothing to revalidate\n"},
      {no_branch.parent, 400,
       "no branch recorded for the draft of pipeline " + no_branch.parent +
           "; cannot revalidate without a known branch\n"},
      {unknown.parent, 400,
       "no verification result recorded for branch task/u; nothing to "
       "revalidate\n"},
  };
  for (const Row& row : rows) {
    reply = Call("POST", "/tasks/" + row.id + "/revalidate", admin_);
    EXPECT_EQ(reply.status, row.status) << row.id;
    EXPECT_EQ(reply.body, row.body);
  }
  // The same call with a user token is refused with 403.
  EXPECT_EQ(
      Call("POST", "/tasks/" + failed.parent + "/revalidate", MakeToken("user"))
          .status,
      403);
}

}  // namespace
}  // namespace kelvo::api
