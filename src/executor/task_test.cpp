#include "executor/task.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "executor/git_test_util.h"
#include "executor/testing.h"

namespace kelvo::executor {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::Calls;
using testing::Step;

Step Shell(const std::string& command) {
  base::Json args = {{"command", command}};
  return Calls({Call("run", base::DumpJson(args))});
}

// The flags of a TaskResult a case expects.
struct Flags {
  bool passed = false, committed = false, pushed = false, no_change = false,
       verify_passed = false, resumed = false;
};

struct TaskCase {
  std::string name;
  std::function<void(Repos&)> setup = [](Repos&) {};
  std::function<std::vector<Step>(Repos&)> script;
  std::function<void(Repos&, TaskOptions&)> options = [](Repos&, TaskOptions&) {
  };
  std::string want_error;  // a part of the error's text; "" for none
  Flags want;
  std::function<void(Repos&, const TaskResult&, const base::Status&)> check =
      [](Repos&, const TaskResult&, const base::Status&) {};
};

std::string Rev(const Repos& r, const std::string& dir,
                const std::string& rev) {
  return r.In(dir, "git rev-parse --verify --quiet '" + rev + "' || true");
}

std::vector<TaskCase> Cases() {
  std::vector<TaskCase> c;
  c.push_back({
      .name = "new branch forks from origin/main, commits and pushes",
      .setup =
          [](Repos& r) {
            // A local main ahead of origin must not be the fork point.
            r.In(r.work,
                 "echo local > local.txt; git add .; git commit -qm local");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .want = {.committed = true, .pushed = true},
      .check =
          [](Repos& r, const TaskResult& res, const base::Status&) {
            EXPECT_EQ(Rev(r, r.origin, "task/x"), Rev(r, r.work, "task/x"));
            EXPECT_EQ(Rev(r, r.work, "task/x^"), Rev(r, r.origin, "main"));
            EXPECT_EQ(r.In(r.work, "git show task/x:src.txt"), "v1");
            EXPECT_EQ(r.In(r.work, "git log -1 --format=%s task/x"),
                      "Fix the widget");
            EXPECT_NE(res.diffstat.find("src.txt"), std::string::npos)
                << res.diffstat;
            EXPECT_TRUE(res.run.done);
          },
  });
  c.push_back({
      .name = "no origin and no base: forks from HEAD, pushes nothing",
      .setup =
          [](Repos& r) {
            r.In(r.work,
                 "echo local > local.txt; git add .; git commit -qm local\n"
                 "git remote remove origin");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .want = {.committed = true},
      .check =
          [](Repos& r, const TaskResult& res, const base::Status&) {
            EXPECT_EQ(Rev(r, r.work, "task/x^"), Rev(r, r.work, "main"));
            EXPECT_EQ(res.push_error, "");
            EXPECT_EQ(Rev(r, r.origin, "task/x"), "");
          },
  });
  c.push_back({
      .name = "unreachable origin fails at the fetch, before any worktree",
      .setup =
          [](Repos& r) {
            r.In(r.work, "git remote set-url origin ../missing.git");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .want_error =
          "ExecuteTask: fetch origin/main failed; refusing to fork from a "
          "possibly-stale local base (a6db0459): exit status ",
      .check =
          [](Repos& r, const TaskResult& res, const base::Status&) {
            EXPECT_EQ(Rev(r, r.work, "task/x"), "");
            EXPECT_EQ(res.branch, "");
            EXPECT_EQ(res.run.turns, 0);
          },
  });
  c.push_back({
      .name = "existing branch is resumed with its own commits",
      .setup =
          [](Repos& r) {
            r.In(r.work,
                 "git checkout -q -b task/x; echo one > d1.txt; git add .\n"
                 "git commit -qm d1; git checkout -q main");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("d2.txt", "two\n"), Done()};
          },
      .options = [](Repos&, TaskOptions& o) { o.push = false; },
      .want = {.committed = true, .resumed = true},
      .check =
          [](Repos& r, const TaskResult&, const base::Status&) {
            EXPECT_EQ(r.In(r.work,
                           "git log --format=%s task/x | head -2 | tr '\\n' ,"),
                      "Fix the widget,d1,");
            EXPECT_EQ(r.In(r.work, "git show task/x:d1.txt"), "one");
            EXPECT_EQ(Rev(r, r.origin, "task/x"), "");
          },
  });
  c.push_back({
      .name = "turn limit after an edit: still committed and pushed",
      .script = [](Repos&) { return std::vector{Write("src.txt", "v1\n")}; },
      .options = [](Repos&, TaskOptions& o) { o.max_iters = 1; },
      .want_error = "executor: hit max iterations (1)",
      .want = {.committed = true, .pushed = true},
      .check =
          [](Repos& r, const TaskResult&, const base::Status& st) {
            EXPECT_TRUE(base::Is(st.error(), ErrHitMaxIterations));
            EXPECT_EQ(r.In(r.origin, "git show task/x:src.txt"), "v1");
          },
  });
  c.push_back({
      .name = "no change with a passing verification is no change",
      .script = [](Repos&) { return std::vector{Done()}; },
      .options = [](Repos&,
                    TaskOptions& o) { o.verify_command = "echo verified"; },
      .want = {.no_change = true, .verify_passed = true},
      .check =
          [](Repos& r, const TaskResult& res, const base::Status&) {
            EXPECT_EQ(res.output, "verified\n");
            EXPECT_EQ(Rev(r, r.work, "task/x"), Rev(r, r.origin, "main"));
            EXPECT_EQ(Rev(r, r.origin, "task/x"), "");
          },
  });
  c.push_back({
      .name = "no change without verification",
      .script = [](Repos&) { return std::vector{Done()}; },
      .want = {.no_change = true},
      .check =
          [](Repos&, const TaskResult& res, const base::Status&) {
            EXPECT_EQ(res.output,
                      "no change produced: the task required an edit but the "
                      "executor made none");
          },
  });
  c.push_back({
      .name = "verify-only without command or change passes",
      .script = [](Repos&) { return std::vector{Done()}; },
      .options = [](Repos&, TaskOptions& o) { o.verify_only = true; },
      .want = {.passed = true},
  });
  c.push_back({
      .name = "binary and leftover files stay out, whatever their names",
      .script =
          [](Repos&) {
            return std::vector{
                Shell("echo changed >> README; printf 'x\\n' > app.orig\n"
                      "printf '\\0\\1\\2' > image.png; printf '\\0\\1' > "
                      "'bild-ä.bin'\n"
                      "git mv docs/a.txt docs/a.orig; echo r > n.rej; echo b > "
                      "x.bak"),
                Done()};
          },
      .want = {.committed = true, .pushed = true},
      .check =
          [](Repos& r, const TaskResult&, const base::Status&) {
            EXPECT_EQ(r.In(r.work, "git show task/x:README"), "hello\nchanged");
            EXPECT_EQ(
                r.In(r.work, "git ls-tree -r --name-only task/x | tr '\\n' ,"),
                "README,");
          },
  });
  c.push_back({
      .name = "worktree on another branch: refused, work rescued",
      .script =
          [](Repos&) {
            return std::vector{
                Shell("git checkout -q -b other; echo changed >> README; "
                      "echo new > fresh.txt"),
                Done()};
          },
      .want_error =
          "branch mismatch: expected \"task/x\" but worktree is on \"other\" — "
          "refusing to commit onto the wrong branch; the uncommitted work was "
          "rescued to refs/kelvo/rescue/task/x (on origin) 2 files (forge "
          "#107)",
      .check =
          [](Repos& r, const TaskResult&, const base::Status&) {
            const std::string ref = "refs/kelvo/rescue/task/x";
            EXPECT_EQ(r.In(r.work, "git show " + ref + ":fresh.txt"), "new");
            EXPECT_EQ(r.In(r.origin, "git show " + ref + ":README"),
                      "hello\nchanged");
            EXPECT_EQ(Rev(r, r.work, ref + "-2"), "");  // rescued once
            EXPECT_EQ(Rev(r, r.work, "task/x"), Rev(r, r.origin, "main"));
          },
  });
  c.push_back({
      .name = "agent committed by itself: counted and pushed",
      .script =
          [](Repos&) {
            return std::vector{Shell("echo self > self.txt; git add self.txt; "
                                     "git commit -qm 'by agent'"),
                               Done()};
          },
      .want = {.committed = true, .pushed = true},
      .check =
          [](Repos& r, const TaskResult& res, const base::Status&) {
            EXPECT_EQ(r.In(r.origin, "git log -1 --format=%s task/x"),
                      "by agent");
            EXPECT_NE(res.diffstat.find("self.txt"), std::string::npos);
          },
  });
  c.push_back({
      .name = "rejected push: PushError, no error of its own",
      .setup =
          [](Repos& r) {
            r.In(r.root() + "/seed",
                 "git checkout -q -b task/x; echo theirs > o.txt; git add .\n"
                 "git commit -qm theirs; git push -q origin task/x");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .want = {.committed = true},
      .check =
          [](Repos& r, const TaskResult& res, const base::Status&) {
            EXPECT_NE(res.push_error.find("rejected"), std::string::npos)
                << res.push_error;
            EXPECT_EQ(r.In(r.origin, "git log -1 --format=%s task/x"),
                      "theirs");
          },
  });
  c.push_back({
      .name = "push that origin does not show: not reachable",
      .setup =
          [](Repos& r) {
            r.In(r.root(),
                 "git init -q --bare -b main other.git\n"
                 "git -C work config remote.origin.pushurl ../other.git");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .want_error = "but the remote has no such ref (forge #107): executor: "
                    "pushed commit is not reachable on the remote branch",
      .want = {.committed = true, .pushed = true},
      .check =
          [](Repos&, const TaskResult&, const base::Status& st) {
            EXPECT_TRUE(base::Is(st.error(), ErrPushedCommitNotReachable));
            EXPECT_TRUE(st.error().text().starts_with(
                "commit not reachable on pushed branch \"task/x\": local HEAD "
                "is "));
          },
  });
  c.push_back({
      .name = "failing verification still commits and pushes",
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .options =
          [](Repos&, TaskOptions& o) {
            o.command_mode = "strict";  // an empty list allows every command
            o.verify_command = "echo bad; exit 3";
          },
      .want = {.committed = true, .pushed = true},
      .check = [](Repos&, const TaskResult& res,
                  const base::Status&) { EXPECT_EQ(res.output, "bad\n"); },
  });
  c.push_back({
      .name = "push output that leaves the host hides passwords",
      .setup =
          [](Repos& r) {
            r.In(r.origin,
                 "printf '#!/bin/sh\\necho \"refused: see "
                 "http://bot:s3cret@127.0.0.1/ci\"\\nexit 1\\n' > "
                 "hooks/pre-receive\n"
                 "chmod +x hooks/pre-receive");
          },
      .script =
          [](Repos&) {
            return std::vector{Write("src.txt", "v1\n"), Done()};
          },
      .want = {.committed = true},
      .check =
          [](Repos&, const TaskResult& res, const base::Status&) {
            EXPECT_NE(res.push_error.find("http://bot:***@127.0.0.1/ci"),
                      std::string::npos)
                << res.push_error;
            EXPECT_EQ(res.push_error.find("s3cret"), std::string::npos);
          },
  });
  c.push_back({
      .name = "hooks and monitors the agent configures never run",
      .script =
          [](Repos& r) {
            std::string mark = r.root() + "/ran";
            return std::vector{
                Shell("mkdir .h; printf '#!/bin/sh\\ntouch " + mark +
                      "-hook\\n' > .h/pre-commit; cp .h/pre-commit "
                      ".h/post-commit\n"
                      "printf '#!/bin/sh\\ntouch " +
                      mark +
                      "-fsmonitor\\n' > .h/mon\n"
                      "chmod +x .h/*; git config core.hooksPath \"$PWD/.h\"\n"
                      "git config core.fsmonitor \"$PWD/.h/mon\""),
                Write("src.txt", "v1\n"), Done()};
          },
      .want = {.committed = true, .pushed = true},
      .check =
          [](Repos& r, const TaskResult&, const base::Status&) {
            EXPECT_FALSE(fs::exists(r.root() + "/ran-hook"));
            EXPECT_FALSE(fs::exists(r.root() + "/ran-fsmonitor"));
            EXPECT_EQ(r.In(r.origin, "git show task/x:src.txt"), "v1");
          },
  });
  return c;
}

TEST(ExecuteTaskTest, Cases) {
  for (TaskCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Repos r;
    c.setup(r);
    testing::ScriptedToolCaller model(c.script(r));
    TaskOptions o{.repo_dir = r.work,
                  .branch = "task/x",
                  .worktree_dir = r.wt,
                  .task = "Fix the widget\nIt is broken.",
                  .push = true};
    c.options(r, o);
    TaskResult res;
    base::Status st =
        ExecuteTask(base::Context(), model, QuickTools(), o, &res);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else if (!st) {
      EXPECT_NE(st.error().text().find(c.want_error), std::string::npos)
          << st.error().text();
    } else {
      ADD_FAILURE() << "no error; want " << c.want_error;
    }
    EXPECT_EQ(res.passed, c.want.passed);
    EXPECT_EQ(res.committed, c.want.committed);
    EXPECT_EQ(res.pushed, c.want.pushed);
    EXPECT_EQ(res.no_change, c.want.no_change);
    EXPECT_EQ(res.verify_passed, c.want.verify_passed);
    EXPECT_EQ(res.resumed, c.want.resumed);
    if (res.branch.empty()) {
      EXPECT_EQ(model.requests().size(), 0u);
    }
    // The worktree is gone on every way out; the branch stays.
    EXPECT_FALSE(fs::exists(r.wt));
    EXPECT_EQ(r.In(r.work, "git worktree list | wc -l"), "1");
    c.check(r, res, st);
  }
}

}  // namespace
}  // namespace kelvo::executor
