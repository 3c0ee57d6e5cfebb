/*
 * Exercises both checks and their reports. A fake lister feeds canned task lists, and scratch git
 * repositories are built through the proc runner. The open-task test walks one list through a
 * strict refusal, an untagged note, four did-not-run reasons and a silent empty run. The two git
 * fixtures cover a repository with no remote, which is later given one remote-tracking ref by
 * hand, and a real clone of a bare remote with twelve commits. The clone fixture drives
 * truncation, the origin/HEAD skip, and the rule that git's standard-error warnings are not hits.
 * Fixtures skip when git is absent.
 */
#include "cli/task_guards.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "proc/proc.h"
#include "testsupport/tools.h"

namespace kelvo::cli {
namespace {

// Returns result unchanged and records the last project asked for. The field is mutable because
// ListTasks is const.
class FakeLister final : public apiclient::taskLister {
 public:
  base::Result<apiclient::TaskList> result;
  mutable std::string project;
  base::Result<apiclient::TaskList> ListTasks(
      const base::Context&, std::string_view,
      std::string_view p) const override {
    project = std::string(p);
    return result;
  }
};

// created defaults to 0, which CheckOpenTasks treats as "no creation time".
record::Task OpenTask(std::string id, std::string status,
                      std::vector<std::string> refs, int64_t created = 0) {
  record::Task t;
  t.id = std::move(id);
  t.status = std::move(status);
  t.context_refs = record::StrList(std::move(refs));
  t.created = created;
  return t;
}

TEST(OpenTasksTest, ChecksAndReports) {
  const base::SystemTime now = base::FromUnix(10'000);
  FakeLister lister;
  // a matches with a known age, b is open but untagged, c is terminal despite its odd casing, and
  // d matches with no creation time. That gives 3 open, 1 untagged and 2 matches.
  lister.result = apiclient::TaskList({
      OpenTask("a", "queued", {"target:T"}, 10'000 - 125),
      OpenTask("b", "claimed", {}),
      OpenTask("c", "CanCeled", {"target:T"}),
      OpenTask("d", "blocked", {"target:T"}),
  });
  OpenTaskResult r = CheckOpenTasks(base::Context(), lister, "p", "T", now);
  EXPECT_EQ(lister.project, "p");
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.open_count, 3);
  EXPECT_EQ(r.untagged_count, 1);
  std::ostringstream out;
  EXPECT_TRUE(reportOpenTasks(out, true, r));
  EXPECT_EQ(out.str(),
            "warning: 2 open task(s) already target \"T\":\n"
            "         a  status=queued   2m5s old\n"
            "         d  status=blocked  age unknown\n"
            "         this is either a duplicate or a deliberate split — your "
            "call\n"
            "         refusing to create the task (--target-strict)\n");

  // "U" matches nothing, so the untagged task b yields the "1 of 3" note. The result is false even
  // though strict is set.
  r = CheckOpenTasks(base::Context(), lister, "p", "U", now);
  out.str("");
  EXPECT_FALSE(reportOpenTasks(out, true, r));
  EXPECT_EQ(out.str(),
            "note: no open task targets \"U\", but 1 of 3 open task(s) carry "
            "no target: ref\n"
            "      those could not be matched — this is NOT a clean bill for "
            "them\n");

  struct NotRun {
    std::string project, id, reason;
    base::Result<apiclient::TaskList> listed;
  };
  // Covers a whitespace-only target, a blank project, a lister error and a default-constructed
  // TaskList, which is nil rather than empty. Each must produce its own reason and the DID NOT RUN
  // prefix.
  for (NotRun c : std::vector<NotRun>{
           {"p", "  ", "no target given",
            apiclient::TaskList(std::vector<record::Task>{})},
           {" ", "T",
            "no project set — refusing to search every project on the board",
            apiclient::TaskList(std::vector<record::Task>{})},
           {"p", "T", "could not reach the board: boom", base::Fail("boom")},
           {"p", "T",
            "the board returned no task list for project \"p\" (unknown "
            "project, or the coordinator cannot distinguish that from an "
            "empty one)",
            apiclient::TaskList()},
       }) {
    lister.result = c.listed;
    r = CheckOpenTasks(base::Context(), lister, c.project, c.id, now);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.reason, c.reason);
    out.str("");
    EXPECT_FALSE(reportOpenTasks(out, true, r));
    EXPECT_TRUE(out.str().starts_with(
        "warning: open-task check DID NOT RUN for target "))
        << out.str();
  }
  // An empty but present list runs cleanly and prints nothing.
  lister.result = apiclient::TaskList(std::vector<record::Task>{});
  r = CheckOpenTasks(base::Context(), lister, "p", "T", now);
  out.str("");
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(reportOpenTasks(out, false, r));
  EXPECT_EQ(out.str(), "");
}

TEST(DeliverableTest, Advice) {
  // "parsets" is exactly 7 bytes with no punctuation, the longest symbol that still gets advice.
  EXPECT_NE(deliverableSymbolAdvice("parsets"), "");
  EXPECT_EQ(deliverableSymbolAdvice("parse_ts"), "");
  EXPECT_EQ(deliverableSymbolAdvice("parsetss"), "");
  EXPECT_EQ(deliverableSymbolAdvice("a.b"), "");
  EXPECT_EQ(deliverableSymbolAdvice("Foo"),
            "note: \"Foo\" is short and may match unrelated prose; prefer a "
            "distinctive symbol (a function name, flag spelling, or path)\n");
}

// A scratch git clone; skipped where git is not installed.
class DeliverableGitTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the writable buffer and returns the created directory's path.
  void SetUp() override {
    if (!proc::LookPath("git")) KELVO_MISSING_TOOL("git is not installed");
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kelvo-deliv-XXXXXX")
            .string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void Git(std::vector<std::string> args) {
    proc::Command cmd;
    // The per-command identity lets commit succeed without any user configuration.
    cmd.argv = {"git",
                "-C",
                dir_,
                "-c",
                "user.name=t",
                "-c",
                "user.email=t@example.com"};
    for (auto& a : args) cmd.argv.push_back(a);
    cmd.env = proc::Environ();
    auto out = proc::Run(base::Context(), cmd);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->exit_code, 0) << out->output;
  }
  std::string dir_;
};

TEST_F(DeliverableGitTest, FoundInconclusiveAndNotRun) {
  Git({"init", "-q"});
  std::ofstream(dir_ + "/a.txt") << "func parseWidget() {}\n";
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-m", "add parseWidget"});

  // With no remote-tracking refs, only history can match, so the result is found and inconclusive
  // at once. Strict therefore refuses.
  DeliverableResult r = CheckDeliverable(base::Context(), dir_, "parseWidget");
  ASSERT_TRUE(r.ran) << r.reason;
  ASSERT_EQ(r.commits.size(), 1u);
  EXPECT_TRUE(r.commits[0].ends_with(" add parseWidget"));
  EXPECT_TRUE(r.inconclusive);
  std::ostringstream out;
  EXPECT_TRUE(reportDeliverable(out, true, r));
  EXPECT_TRUE(out.str().starts_with(
      "warning: \"parseWidget\" already exists — this work may already be "
      "done:\n         in commit:     "))
      << out.str();

  // A remote-tracking ref holding the symbol, one only: found wins.
  Git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  // The hand-made ref is the only remote-tracking ref, so remote_refs is 1 and the grep names
  // a.txt.
  r = CheckDeliverable(base::Context(), dir_, "parseWidget");
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.branch_tips, std::vector<std::string>{"origin/main (a.txt)"});
  EXPECT_EQ(r.remote_refs, 1);

  // Nothing matches anywhere and only one ref is searched, so the report warns INCONCLUSIVE but
  // returns false.
  r = CheckDeliverable(base::Context(), dir_, "absentSymbol");
  ASSERT_TRUE(r.ran) << r.reason;
  EXPECT_FALSE(r.Found());
  out.str("");
  EXPECT_FALSE(reportDeliverable(out, true, r));
  EXPECT_TRUE(out.str().starts_with(
      "warning: --deliverable check was INCONCLUSIVE for \"absentSymbol\": "
      "only one remote-tracking ref (origin/main)"))
      << out.str();

  // rev-parse fails in a missing directory, so the check stops before any search.
  r = CheckDeliverable(base::Context(), dir_ + "/nope", "x");
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(r.reason, dir_ +
                          "/nope is not a git repository (or git is "
                          "unavailable)");
  out.str("");
  EXPECT_FALSE(reportDeliverable(out, true, r));
  EXPECT_TRUE(
      out.str().starts_with("warning: --deliverable check DID NOT RUN"));
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

// A bare "remote" and a clone of it with remote-tracking branches.
class DeliverableCloneTest : public ::testing::Test {
 protected:
  // Each of the 12 commits appends one more parseWidget line, so -S finds all 12, two more than
  // the cap. The clone gets origin/main and the symbolic origin/HEAD.
  void SetUp() override {
    if (!proc::LookPath("git")) KELVO_MISSING_TOOL("git is not installed");
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kelvo-clone-XXXXXX")
            .string();
    root_ = mkdtemp(tmpl.data());
    clone_ = root_ + "/clone";
    Git(root_, {"init", "-q", "-b", "main", "work"});
    for (int i = 0; i < 12; ++i) {
      std::ofstream(root_ + "/work/w.txt", std::ios::app)
          << "call parseWidget " << i << "\n";
      Git(root_ + "/work", {"add", "w.txt"});
      Git(root_ + "/work", {"commit", "-q", "-m", base::Sprintf("step %d", i)});
    }
    Git(root_, {"init", "-q", "--bare", "-b", "main", "remote.git"});
    Git(root_ + "/work", {"push", "-q", root_ + "/remote.git", "main"});
    Git(root_, {"clone", "-q", root_ + "/remote.git", "clone"});
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void Git(const std::string& dir, std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {"git",
                "-C",
                dir,
                "-c",
                "user.name=t",
                "-c",
                "user.email=t@example.com"};
    for (auto& a : args) cmd.argv.push_back(a);
    // A fixed PATH, a HOME inside the scratch root and GIT_CONFIG_NOSYSTEM=1 keep user and system
    // git config out of the fixture.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + root_, "GIT_CONFIG_NOSYSTEM=1"};
    auto out = proc::Run(base::Context(), cmd);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->exit_code, 0) << out->output;
  }
  std::string root_, clone_;
};

TEST_F(DeliverableCloneTest, HistoryTipsAndTruncation) {
  // Confirms origin/HEAD exists, so the skip of it is really exercised.
  ASSERT_TRUE(
      std::filesystem::exists(clone_ + "/.git/refs/remotes/origin/HEAD"));
  DeliverableResult r =
      CheckDeliverable(base::Context(), clone_, "parseWidget");
  ASSERT_TRUE(r.ran) << r.reason;
  EXPECT_EQ(r.commits.size(), 10u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.branch_tips, std::vector<std::string>{"origin/main (w.txt)"});
  // origin/HEAD is not counted: one branch, which a default-branch-only
  // clone also has.
  EXPECT_EQ(r.remote_refs, 1);
  EXPECT_TRUE(r.inconclusive);
  std::ostringstream out;
  EXPECT_FALSE(reportDeliverable(out, false, r));
  std::string text = out.str();
  EXPECT_NE(text.find("         on branch tip: origin/main (w.txt)\n"),
            std::string::npos);
  size_t commits = 0;
  // Counts "in commit:" lines; exactly 10 proves the report prints only the capped list.
  for (size_t p = 0; (p = text.find("in commit:", p)) != std::string::npos;
       ++p) {
    ++commits;
  }
  EXPECT_EQ(commits, 10u);
  EXPECT_NE(text.find("         (more hits not shown)\n"), std::string::npos);

  // Nothing found over one branch: git grep exits 1 with no output, which
  // is a clean run, inconclusive for the single branch.
  r = CheckDeliverable(base::Context(), clone_, "noSuchSymbolHere");
  ASSERT_TRUE(r.ran) << r.reason;
  EXPECT_FALSE(r.Found());
  EXPECT_TRUE(r.inconclusive);
  EXPECT_EQ(r.inconclusive_reason,
            "only one remote-tracking ref (origin/main), which is what a "
            "default-branch-only clone looks like");
}

TEST_F(DeliverableCloneTest, GitWarningsAreNotHits) {
  // A local branch named like the remote one: git warns on standard error
  // that "origin/main" is ambiguous. Read as output, the warning would be
  // a tip hit.
  Git(clone_, {"branch", "origin/main"});
  // The ambiguity warning goes to standard error. Because RunGit keeps that apart, the empty
  // stdout plus exit 1 is read as a clean miss.
  DeliverableResult r =
      CheckDeliverable(base::Context(), clone_, "noSuchSymbolHere");
  ASSERT_TRUE(r.ran) << r.reason;
  EXPECT_TRUE(r.branch_tips.empty()) << r.branch_tips[0];
  EXPECT_TRUE(r.commits.empty());
  std::ostringstream out;
  EXPECT_FALSE(reportDeliverable(out, true, r));
  EXPECT_EQ(out.str().find("already exists"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace kelvo::cli
