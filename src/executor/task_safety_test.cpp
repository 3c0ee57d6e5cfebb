// What ExecuteTask guards against: refused commands, lost work, planted
// names and paths, leaked secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "executor/git.h"
#include "executor/git_test_util.h"
#include "executor/task.h"
#include "executor/testing.h"

namespace kelvo::executor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TaskOptions Options(const Repos& r) {
  return TaskOptions{.repo_dir = r.work,
                     .branch = "task/x",
                     .worktree_dir = r.wt,
                     .task = "Fix the widget",
                     .push = true};
}

// A `git` first in PATH that logs the coordinator token it sees ("none"
// when it sees none) and then runs the real one.
class GitSpy {
 public:
  explicit GitSpy(const std::string& dir) : dir_(dir), log_(dir + "/git.log") {
    std::string real = Sh("/", "command -v git");
    fs::create_directories(dir_ + "/bin");
    WriteText(dir_ + "/bin/git",
              "#!/bin/sh\necho \"${KELVO_TOKEN:-none}\" >> " + log_ +
                  "\nexec " + real + " \"$@\"\n");
    fs::permissions(dir_ + "/bin/git", fs::perms::owner_all);
    path_.emplace("PATH", (dir_ + "/bin:" + getenv("PATH")).c_str());
  }
  std::string log() const { return ReadText(log_); }

 private:
  std::string dir_, log_;
  std::optional<ScopedEnv> path_;
};

TEST(ExecuteTaskSafetyTest, StrictRefusalComesBeforeTheAgent) {
  Repos r;
  testing::ScriptedToolCaller model({Write("src.txt", "v1\n"), Done()});
  TaskOptions o = Options(r);
  o.command_mode = "strict";
  o.allowed_commands = {"make"};
  o.verify_command = "npm test";
  std::vector<std::pair<std::string, std::string>> told;
  o.on_policy_violation = [&](const std::string& cmd, const std::string& why) {
    told.emplace_back(cmd, why);
  };
  TaskResult res;
  base::Status st = ExecuteTask(base::Context(), model, QuickTools(), o, &res);
  const std::string refusal =
      "command not permitted: leading program \"npm\" is not in the allowlist";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "command policy (strict): " + refusal);
  EXPECT_EQ(res.output, refusal);
  EXPECT_FALSE(res.passed);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "npm test");
  EXPECT_EQ(told[0].second, refusal);
  // The agent never started; nothing was forked.
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(r.In(r.work, "git branch --list task/x"), "");
  EXPECT_FALSE(fs::exists(r.wt));
}

TEST(ExecuteTaskSafetyTest, LeftoverWorkAndFailedCommitAreRescuedApart) {
  Repos r;
  r.In(r.work, "git worktree add -q -b task/x " + r.wt +
                   " origin/main\n"
                   "cd " +
                   r.wt +
                   "; echo left >> README; echo mine > new.txt\n"
                   "cd " +
                   r.work +
                   "; git config --unset user.email\n"
                   "git config user.useConfigOnly true");
  testing::ScriptedToolCaller model({Write("src.txt", "v1\n"), Done()});
  TaskResult res;
  base::Status st =
      ExecuteTask(base::Context(), model, QuickTools(), Options(r), &res);
  ASSERT_FALSE(st);
  const std::string ref = "refs/kelvo/rescue/task/x";
  EXPECT_TRUE(st.error().text().starts_with("git commit: exit status 128: "))
      << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with("; uncommitted work rescued to " +
                                          ref + "-2 (on origin) 1 file"))
      << st.error().text();
  EXPECT_TRUE(res.resumed);
  EXPECT_FALSE(res.committed);

  // The leftover's change and its untracked file, saved before the
  // leftover was removed, and left intact by the second rescue.
  for (const std::string& repo : {r.work, r.origin}) {
    EXPECT_EQ(r.In(repo, "git show " + ref + ":README"), "hello\nleft");
    EXPECT_EQ(r.In(repo, "git show " + ref + ":new.txt"), "mine");
    EXPECT_EQ(r.In(repo, "git show " + ref + "-2:src.txt"), "v1");
  }
  EXPECT_NE(ShStatus(r.work, "git cat-file -e " + ref + "-2:new.txt"), 0);
  EXPECT_FALSE(fs::exists(r.wt));
}

TEST(ExecuteTaskSafetyTest, BadNamesRefusedBeforeAnyGit) {
  Repos r;
  GitSpy spy(r.root());
  struct Case {
    std::string branch, base;
  };
  const Case cases[] = {
      {"--upload-pack=touch /tmp/pwned", ""},
      {"task/x", "--upload-pack=touch /tmp/pwned"},
      {"a..b", ""},
      {"task/x", "main.lock"},
      {"@", ""},
      {"a b", ""},
  };
  for (const auto& c : cases) {
    testing::ScriptedToolCaller model({Done()});
    TaskOptions o = Options(r);
    o.branch = c.branch;
    o.base_ref = c.base;
    TaskResult res;
    base::Status st =
        ExecuteTask(base::Context(), model, QuickTools(), o, &res);
    ASSERT_FALSE(st);
    std::string bad = c.base.empty() ? c.branch : c.base;
    EXPECT_EQ(st.error().text(),
              base::Sprintf("ExecuteTask: invalid branch name %q", bad));
  }
  EXPECT_EQ(spy.log(), "");
}

TEST(ExecuteTaskSafetyTest, ValidBranchName) {
  const std::pair<const char*, bool> cases[] = {
      {"main", true},   {"feature/x-1", true}, {"a@b", true},
      {"é", true},      {"", false},           {"-x", false},
      {"/a", false},    {"a b", false},        {"a\tb", false},
      {"a\x7f", false}, {"a..b", false},       {"a~1", false},
      {"a^", false},    {"a:b", false},        {"a?", false},
      {"a*", false},    {"a[b", false},        {"a\\b", false},
      {"a@{1}", false}, {"@", false},          {".a", false},
      {"a/.b", false},  {"a.lock", false},     {"a.lock/b", false},
      {"a/", false},    {"a.", false},         {"a//b", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(ValidBranchName(name), want) << name;
    // Agrees with git itself, which alone takes "@" for the current branch.
    if (std::string(name) != "@") {
      proc::Command cmd;
      cmd.argv = {"git", "check-ref-format", "--branch", name};
      cmd.env = proc::Environ();
      auto git = proc::Run(base::Context(), cmd);
      ASSERT_TRUE(git);
      EXPECT_EQ(git->exit_code == 0, want) << name;
    }
  }
}

TEST(ExecuteTaskSafetyTest, SecretsStayOutOfGitAndVerification) {
  Repos r;
  GitSpy spy(r.root());
  ScopedEnv token("KELVO_TOKEN", "coordinator-secret");
  testing::ScriptedToolCaller model({Write("src.txt", "v1\n"), Done()});
  TaskOptions o = Options(r);
  o.verify_command = "echo \"token=${KELVO_TOKEN:-none}\"";
  TaskResult res;
  base::Status st = ExecuteTask(base::Context(), model, QuickTools(), o, &res);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(res.output, "token=none\n");
  EXPECT_TRUE(res.verify_passed);
  EXPECT_TRUE(res.pushed);
  std::string log = spy.log();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("coordinator-secret"), std::string::npos) << log;
}

TEST(ExecuteTaskSafetyTest, CancelFromOnTurnStillSavesTheWork) {
  Repos r;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  testing::ScriptedToolCaller model({Write("src.txt", "v1\n"), Done()});
  TaskOptions o = Options(r);
  o.on_turn = [&](const TurnProgress&) { cancel(); };
  TaskResult res;
  base::Status st = ExecuteTask(ctx, model, QuickTools(), o, &res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().text();
  EXPECT_TRUE(res.committed);
  EXPECT_TRUE(res.pushed);
  EXPECT_EQ(r.In(r.origin, "git show task/x:src.txt"), "v1");
  EXPECT_FALSE(fs::exists(r.wt));
}

TEST(ExecuteTaskSafetyTest, DefaultWorktreeDirIsPrivate) {
  Repos r;
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string parent =
      tmp.path() + base::Sprintf("/kelvo-%d", ::geteuid());

  // First use: made 0700 and used.
  {
    testing::ScriptedToolCaller model({Write("src.txt", "v1\n"), Done()});
    TaskOptions o = Options(r);
    o.worktree_dir = "";
    std::string seen;
    o.on_turn = [&](const TurnProgress&) { seen = r.In(parent, "ls"); };
    TaskResult res;
    base::Status st =
        ExecuteTask(base::Context(), model, QuickTools(), o, &res);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(seen, "kelvo-wt-task-x");
    struct stat sb;
    ASSERT_EQ(::lstat(parent.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(parent + "/kelvo-wt-task-x"));
    EXPECT_TRUE(res.pushed);
  }

  // Made by someone else, or leading elsewhere: refused before a worktree.
  const std::string elsewhere = tmp.path() + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"foreign owner",
       [&] {
         // Private in every other way.
         fs::create_directory(parent);
         fs::permissions(parent, fs::perms::owner_all,
                         fs::perm_options::replace);
         ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
       }},
      {"symlink", [&] { fs::create_directory_symlink(elsewhere, parent); }},
      {"open to others",
       [&] {
         fs::create_directory(parent);
         fs::permissions(parent, fs::perms::all, fs::perm_options::replace);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent);
    c.make();
    testing::ScriptedToolCaller model({Done()});
    TaskOptions o = Options(r);
    o.branch = "task/y";
    o.worktree_dir = "";
    TaskResult res;
    base::Status st =
        ExecuteTask(base::Context(), model, QuickTools(), o, &res);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              base::Sprintf("worktree dir %q is not private", parent));
    EXPECT_TRUE(model.requests().empty());
    EXPECT_EQ(r.In(r.work, "git branch --list task/y"), "");
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST(ExecuteTaskHelpersTest, VerifyBudget) {
  struct Case {
    base::Duration finalize, verify, want;
  };
  const Case cases[] = {
      {0s, 0s, 240s},                 // the defaults
      {100s, 0s, 40s},                // the budget less 60 s
      {50s, 0s, 40s},                 // four fifths when that is not above 0
      {60s, 0s, 48s},  {0s, 5s, 5s},  // given outright
      {0s, -1s, 240s},
  };
  for (const auto& c : cases) {
    TaskOptions o{.finalize_timeout = c.finalize, .verify_timeout = c.verify};
    EXPECT_EQ(VerifyBudget(o), c.want);
  }
}

TEST(ExecuteTaskHelpersTest, TextHelpers) {
  EXPECT_EQ(SanitizeBranch("feat/a b:c"), "feat-a-b-c");
  EXPECT_EQ(FirstLine("  Fix it  \nmore\n"), "Fix it");
  EXPECT_EQ(FirstLine("  only \t"), "only");
  EXPECT_EQ(FirstLine(""), "");

  const std::pair<const char*, const char*> urls[] = {
      {"To https://bot:tok@h/r.git\n ! [rejected]",
       "To https://bot:***@h/r.git\n ! [rejected]"},
      {"fatal: unable to access 'http://u:p@127.0.0.1:9/x/': refused",
       "fatal: unable to access 'http://u:***@127.0.0.1:9/x/': refused"},
      {"a http://u@h/x b ssh://git@h:22/x",
       "a http://u@h/x b ssh://git@h:22/x"},
      {"two: https://a:1@h https://b:2@i/",
       "two: https://a:***@h https://b:***@i/"},
      {"no url here", "no url here"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(RedactURLs(in), want);
}

TEST(ExecuteTaskHelpersTest, CheckCommand) {
  TaskOptions o{.command_mode = "Strict", .allowed_commands = {"make"}};
  EXPECT_TRUE(o.CheckCommand("npm test"));  // only "strict" exactly gates
  o.command_mode = "strict";
  EXPECT_TRUE(o.CheckCommand("make check"));
  EXPECT_FALSE(o.CheckCommand("make check && curl x"));
  o.allowed_commands.clear();
  EXPECT_TRUE(o.CheckCommand("npm test"));
}

}  // namespace
}  // namespace kelvo::executor
