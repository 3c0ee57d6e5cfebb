// The review route against real git clones and a scripted model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "executor/git_test_util.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_openai.h"
#include "runner/exreview.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"
#include "testsupport/wait.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCount;
using ::testing::Not;
using ::testing::StartsWith;

// Tests handleReview and reviewDiff with a fake coordinator, a scripted OpenAI-style model server
// and real git repositories. EarlyEnds is a table of exits that reach neither git nor the model.
// TwoMachines builds an origin, a work clone that pushes co/w/1, and a review clone made before
// that branch existed, so the review has to fetch. The other tests check the prompt and diff
// range, hook suppression, truncation with the ungrounded mark, failure classes, report order, and
// a cancellation that arrives during the model call. kPassed is an execute result for branch
// co/w/1 that passed, followed by diff-stat lines.
const std::string kPassed =
    "branch=co/w/1 committed=true passed=true\n\n hello.txt | 1 +";

// The prompts the model server received, each the content of the one
// user message of its request.
std::vector<std::string> Prompts(const fakes::FakeOpenAI& model) {
  // Any request body that is not JSON fails the test and is skipped. Each request must hold
  // exactly one user message.
  std::vector<std::string> out;
  for (const auto& req : model.Requests()) {
    auto j = base::ParseJson(req.body);
    if (!j) {
      ADD_FAILURE() << req.body;
      continue;
    }
    const auto& msgs = (*j)["messages"];
    EXPECT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["role"], "user");
    out.push_back(msgs[0]["content"].get<std::string>());
  }
  return out;
}

// The diff part of a review prompt.
std::string DiffOf(const std::string& prompt) {
  size_t from = prompt.find("\n\nDiff:\n");
  size_t to = prompt.rfind("\n\nReply with EXACTLY one line");
  if (from == std::string::npos || to == std::string::npos) return "<none>";
  from += strlen("\n\nDiff:\n");
  return prompt.substr(from, to - from);
}

struct ReviewBench : testing::TaskBench {
  fakes::FakeOpenAI model;

  // The default repository does not exist, which is enough for cases that end before git runs.
  // Auto-detection is off, so m0 on the fake server is the only model.
  explicit ReviewBench(std::string repo_dir = "/nonexistent/repo") {
    cfg.endpoints = {EndpointConfig{.provider = "openai",
                                    .base_url = model.URL(),
                                    .model = "m0",
                                    .tier = 30}};
    cfg.auto_detect_models = false;
    cfg.executor = ExecutorConfig{.repo_dir = std::move(repo_dir)};
  }

  std::string Add(std::vector<std::string> refs) {
    return h.coord.AddTask({.brief = "add hello.txt",
                            .type = "review",
                            .context_refs = record::StrList(std::move(refs))});
  }
};

// Ends that need neither git nor a model.
TEST(HandleReviewTest, EarlyEnds) {
  // ledger means a 0/0 entry is expected, which only fail_early books.
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::string repo;
    bool cancelled;
    std::string status, result, err_class;
    bool ledger;  // a 0/0 entry
  };
  const Case cases[] = {
      {"no branch",
       {"subject=x", "file:a"},
       "/nonexistent",
       false,
       "failed",
       "review: no execute branch in context",
       "config",
       true},
      {"not passed, no repository needed",
       {"branch=co/w/1 committed=true passed=false", "subject=x"},
       "/nonexistent",
       false,
       "done",
       "reject: build/test did not pass",
       "",
       false},
      {"cancelled at start",
       {kPassed, "subject=x"},
       "/nonexistent",
       true,
       "failed",
       "review: cancelled by operator",
       "cancelled",
       false},
      // git -C "" would review whatever repository the runner sits in.
      {"no repository",
       {kPassed, "subject=x"},
       "",
       false,
       "failed",
       "review: git diff co/w/1: no repository configured for project "
       "\"default\"",
       "git",
       true},
      // The branch reaches a refspec and a revision range.
      {"bad branch",
       {"branch=--output=/tmp/x committed=true passed=true"},
       "/nonexistent",
       false,
       "failed",
       "review: invalid execute branch \"--output=/tmp/x\"",
       "config",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewBench b(c.repo);
    const std::string id = b.Add(c.refs);
    // Set before RunOnce, so the watcher's first check already sees the cancellation.
    if (c.cancelled) b.h.coord.SetCancelled(id, true);
    ASSERT_NE(b.RunOnce(), nullptr);
    auto t = b.h.coord.GetTask(id);
    EXPECT_EQ(t->status, c.status);
    EXPECT_EQ(t->result_ref, c.result);
    // No case in this table may reach the model.
    EXPECT_TRUE(b.model.Requests().empty());
    auto diag = b.h.coord.Diag();
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0].stage, "review");
    if (c.err_class.empty()) {
      EXPECT_EQ(diag[0].event, "review_ok");
      // A build that did not pass ends with a diag and a completion, with no ledger entry.
      EXPECT_THAT(b.Reports(id),
                  ElementsAre("/diag", "/tasks/" + id + "/complete"));
    } else {
      EXPECT_EQ(diag[0].event, "review_fail");
      EXPECT_EQ(diag[0].err_class, c.err_class);
    }
    auto ledger = b.h.coord.Ledger();
    if (c.ledger) {
      ASSERT_EQ(ledger.size(), 1u);
      EXPECT_EQ(ledger[0].tokens_in, 0);
      EXPECT_EQ(ledger[0].tokens_out, 0);
      EXPECT_EQ(ledger[0].stage, "review");
      // fail_early's report order: diag, ledger, fail.
      EXPECT_THAT(b.Reports(id),
                  ElementsAre("/diag", "/ledger", "/tasks/" + id + "/fail"));
    } else {
      EXPECT_TRUE(ledger.empty());
    }
  }
}

// Origin, the execute machine's clone (repos.work) and the review
// machine's clone B, made before the branch existed.
struct TwoMachines {
  executor::Repos repos;
  std::string b;

  // Clone b is made first; then origin's main gains before.txt, co/w/1 forks from it and is
  // pushed, and main then gains after.txt. Only a fetch plus a three-dot diff from origin's base
  // gives hello.txt alone.
  TwoMachines() {
    b = repos.root() + "/b";
    repos.In(repos.root(), "git clone -q origin.git b");
    // origin's base moves before the fork: clone B's local main lacks it.
    repos.In(repos.root() + "/seed",
             "printf 'x\\n' > before.txt; git add -A; git commit -qm before\n"
             "git push -q origin main");
    repos.In(repos.work,
             "git fetch -q origin; git checkout -q -b co/w/1 origin/main\n"
             "printf 'hi\\n' > hello.txt; git add -A; git commit -qm hello\n"
             "git push -q origin co/w/1");
    // ... and again after it.
    repos.In(repos.root() + "/seed",
             "printf 'y\\n' > after.txt; git add -A; git commit -qm after\n"
             "git push -q origin main");
  }
  // The branch's change alone, from the execute machine.
  std::string Change() {
    // The one commit on co/w/1, which is exactly what the review should show.
    return repos.In(repos.work, "git diff co/w/1~1 co/w/1");
  }
};

TEST(HandleReviewTest, OnAnotherMachine) {
  TwoMachines m;
  // A hook planted in the review clone must not run.
  m.repos.In(m.b,
             "printf '#!/bin/sh\\ntouch hooked\\n' > "
             ".git/hooks/reference-transaction\n"
             "chmod +x .git/hooks/reference-transaction");
  ReviewBench b(m.b);
  b.model.Script(
      {{.text = "approve\nclean change", .tokens_in = 300, .tokens_out = 4}});
  const std::string id = b.Add({kPassed, "subject=p1"});
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->result_ref, "approve: clean change");
  auto prompts = Prompts(b.model);
  ASSERT_EQ(prompts.size(), 1u);
  // The prompt must equal one rebuilt from its own diff part, which pins the whole prompt layout.
  EXPECT_EQ(prompts[0], reviewPrompt("add hello.txt", DiffOf(prompts[0])));
  EXPECT_EQ(std::string(base::TrimSpace(DiffOf(prompts[0]))), m.Change());
  EXPECT_THAT(prompts[0], HasSubstr("+hi"));
  EXPECT_THAT(prompts[0], Not(HasSubstr("before.txt")));
  EXPECT_THAT(prompts[0], Not(HasSubstr("after.txt")));
  EXPECT_FALSE(std::filesystem::exists(m.b + "/hooked"));
  // The clone's own branches were left alone.
  EXPECT_EQ(executor::ShStatus(m.b, "git rev-parse --verify -q co/w/1"), 1);

  // On success the completion is sent before the diag and ledger reports.
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/tasks/" + id + "/complete", "/diag", "/ledger"));
  auto diag = b.h.coord.Diag();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].event, "review_ok");
  EXPECT_EQ(diag[0].tokens_in, 300);
  auto ledger = b.h.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].stage, "review");
  EXPECT_EQ(ledger[0].tokens_in, 300);
  EXPECT_EQ(ledger[0].tokens_out, 4);
  EXPECT_EQ(LogCount(b.h.logs, "reviewed task " + id +
                                   " -> approve: clean change (model=m0)"),
            1);
}

// Without an origin the local names serve, from the fork point.
TEST(ReviewDiffTest, LocalOnlyAndCapped) {
  // The repository has no origin, so the local main and co/w/2 are diffed. The big file's 30000
  // bytes exceed the cap, and the later commit on main comes after the fork.
  executor::Repos repos;
  const std::string local = repos.root() + "/local";
  repos.In(repos.root(),
           "git init -q -b main local; cd local\n"
           "git config user.name T; git config user.email t@test\n"
           "printf 'a\\n' > a; git add -A; git commit -qm a\n"
           "git checkout -q -b co/w/2\n"
           "head -c 30000 /dev/zero | tr '\\0' 'z' > big; git add -A\n"
           "git commit -qm big\n"
           "git checkout -q main; printf 'm\\n' > later; git add -A\n"
           "git commit -qm later");
  reviewDiffOutcome d = reviewDiff(base::Context(), local, "main", "co/w/2");
  ASSERT_FALSE(d.error.has_value()) << d.output;
  // Read through the cap, never whole.
  EXPECT_EQ(d.output.size(), kReviewDiffLimit + 1);
  EXPECT_THAT(d.output, StartsWith("diff --git a/big b/big"));
  EXPECT_THAT(d.output, Not(HasSubstr("later")));

  d = reviewDiff(base::Context(), local, "main", "co/w/9");
  // Without an origin, an unknown branch reaches git diff, which exits with status 128.
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->text(), "exit status 128");
}

TEST(HandleReviewTest, LongDiffReachesTheModelCut) {
  TwoMachines m;
  // The identifier sits after 20000 filler bytes, past the cut, so the model's rejection that
  // names it is marked ungrounded.
  m.repos.In(m.repos.work,
             "head -c 20000 /dev/zero | tr '\\0' 'q' > big.txt\n"
             "printf '\\nint tailIdent_x;\\n' >> big.txt\n"
             "git add -A; git commit -qm big; git push -q origin co/w/1");
  ReviewBench b(m.b);
  b.model.Script({{.text = "reject: tailIdent_x is never read"}});
  const std::string id = b.Add({kPassed});
  ASSERT_NE(b.RunOnce(), nullptr);
  auto prompts = Prompts(b.model);
  ASSERT_EQ(prompts.size(), 1u);
  const std::string diff = DiffOf(prompts[0]);
  // The size shows the diff was cut to the limit and the note was appended.
  EXPECT_EQ(diff.size(), kReviewDiffLimit + kDiffTruncatedNote.size());
  EXPECT_THAT(diff, ::testing::EndsWith("\n… [diff truncated]"));
  EXPECT_EQ(b.h.coord.GetTask(id)->result_ref,
            "reject: tailIdent_x is never read [ungrounded: cites code absent "
            "from the diff]");
}

TEST(HandleReviewTest, Failures) {
  TwoMachines m;
  // A model that fails books 0 and 0 before the failure.
  {
    ReviewBench b(m.b);
    // A 400 status from the model server gives class "provider", with a 0/0 ledger entry before
    // the fail report.
    b.model.controls().Fail(fakes::FakeOpenAI::kPath, 400,
                            R"({"error":{"message":"bad"}})");
    const std::string id = b.Add({kPassed});
    ASSERT_NE(b.RunOnce(), nullptr);
    auto t = b.h.coord.GetTask(id);
    EXPECT_EQ(t->status, "failed");
    EXPECT_THAT(t->result_ref, StartsWith("review: "));
    EXPECT_THAT(b.Reports(id),
                ElementsAre("/diag", "/ledger", "/tasks/" + id + "/fail"));
    EXPECT_EQ(b.h.coord.Diag()[0].err_class, "provider");
    EXPECT_EQ(b.h.coord.Ledger()[0].tokens_in, 0);
  }
  // A branch neither origin nor the clone knows.
  ReviewBench b(m.b);
  // The fetch fails and is logged, the local name is unknown too, and git diff exits with status
  // 128 before any model call.
  const std::string id = b.Add({"branch=co/w/404 committed=true passed=true"});
  ASSERT_NE(b.RunOnce(), nullptr);
  auto t = b.h.coord.GetTask(id);
  EXPECT_THAT(t->result_ref,
              StartsWith("review: git diff co/w/404: exit status 128: "));
  EXPECT_TRUE(b.model.Requests().empty());
  EXPECT_EQ(b.h.coord.Diag()[0].err_class, "git");
  EXPECT_THAT(b.Reports(id),
              ElementsAre("/diag", "/ledger", "/tasks/" + id + "/fail"));
}

// An operator's cancel seen while the model thinks: the review context
// ends, no verdict is sent and nothing is booked.
TEST(HandleReviewTest, CancelledDuringTheModelCall) {
  TwoMachines m;
  ReviewBench b(m.b);
  const std::string path(fakes::FakeOpenAI::kPath);
  // The held request keeps Complete blocked until Release, which lets the cancellation land
  // mid-call.
  b.model.controls().Hold(path);
  const std::string id = b.Add({kPassed});
  std::thread op([&] {
    if (!b.model.controls().WaitHeld(path, 1)) return;
    b.h.coord.SetCancelled(id, true);
    // The heartbeat draws from the same ticker, so a tick may go to it
    // rather than to the watcher: tick until the watcher has asked once
    // more, however many ticks that takes on a busy machine.
    const auto asked_again = [&] {
      // The first cancelled query is the check made at the start, so a second one means the
      // watcher has polled since the flag was set.
      return testing::Count(b.h.coord, "GET", "/tasks/" + id + "/cancelled") >=
             2;
    };
    const auto until =
        std::chrono::steady_clock::now() + testsupport::kArrivalDeadline;
    while (!asked_again() && std::chrono::steady_clock::now() < until) {
      // Stops when Fire reports that no tick could be delivered.
      if (!b.h.ticker.Fire()) break;
    }
    // Release lets Complete return, and the check that follows sees the cancellation before the
    // reply is used.
    b.model.controls().Release(path);
  });
  auto r = b.RunOnce();
  op.join();
  ASSERT_NE(r, nullptr);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->result_ref, "review: cancelled by operator");
  // No completion and no ledger entry: a cancellation sends only a diag and a fail report.
  EXPECT_THAT(b.Reports(id), ElementsAre("/diag", "/tasks/" + id + "/fail"));
  EXPECT_EQ(b.h.coord.Diag()[0].err_class, "cancelled");
  EXPECT_EQ(b.h.coord.Diag()[0].detail, "cancelled by operator");
  EXPECT_TRUE(b.h.coord.Ledger().empty());
  EXPECT_EQ(LogCount(b.h.logs, "review " + id +
                                   ": cancelled by operator, no verdict "
                                   "recorded"),
            1);
}

}  // namespace
}  // namespace kelvo::runner
