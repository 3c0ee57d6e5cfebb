// Real git repositories for the task executor's tests: a bare "origin"
// seeded with one commit on main, and a clone with its own identity. The
// user's and the system's git configuration are shut out.
#ifndef KELVO_EXECUTOR_GIT_TEST_UTIL_H_
#define KELVO_EXECUTOR_GIT_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "executor/test_util.h"
#include "executor/testing.h"
#include "executor/tools.h"
#include "proc/proc.h"

namespace kelvo::executor {

// Shuts out the global and system git configuration for the whole test
// binary; the code under test passes the environment on to git.
inline void IsolateGitConfig() {
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// Runs a bash script (not a login shell) in `dir` and returns its output,
// trimmed; a failure fails the test.
inline std::string Sh(const std::string& dir, const std::string& script) {
  proc::Command cmd;
  cmd.argv = {"bash", "-c", "set -e\n" + script};
  cmd.env = proc::Environ();
  cmd.dir = dir;
  auto out = proc::Run(base::Context(), cmd);
  if (!out) {
    ADD_FAILURE() << script << ": " << out.error().text();
    return "";
  }
  EXPECT_EQ(out->exit_code, 0) << script << "\n" << out->output;
  return std::string(base::TrimSpace(out->output));
}

// The exit code of `script` in `dir`, for checks that expect a failure.
inline int ShStatus(const std::string& dir, const std::string& script) {
  proc::Command cmd;
  cmd.argv = {"bash", "-c", script};
  cmd.env = proc::Environ();
  cmd.dir = dir;
  auto out = proc::Run(base::Context(), cmd);
  return out ? out->exit_code : -1;
}

class Repos {
 public:
  Repos() : root_(std::filesystem::canonical(tmp_.path()).string()) {
    IsolateGitConfig();
    origin = root_ + "/origin.git";
    work = root_ + "/work";
    wt = root_ + "/wt";
    Sh(root_,
       "git init -q --bare -b main origin.git\n"
       "git clone -q origin.git seed 2>/dev/null\n"
       "cd seed\n"
       "git config user.name Seed; git config user.email seed@test\n"
       "git checkout -q -b main\n"
       "printf 'hello\\n' > README\n"
       "mkdir docs; printf 'notes\\n' > docs/a.txt\n"
       "git add -A; git commit -qm init; git push -q origin main\n"
       "cd ..; git clone -q origin.git work\n"
       "git -C work config user.name Kelvo\n"
       "git -C work config user.email kelvo@test\n");
  }
  const std::string& root() const { return root_; }
  std::string In(const std::string& dir, const std::string& script) const {
    return Sh(dir, script);
  }

  std::string origin, work, wt;

 private:
  TempDir tmp_;
  std::string root_;
  // Login shells (the verification command) read the profile files under
  // HOME; an empty one keeps them quick.
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().c_str()};
  // Default worktrees go under $TMPDIR: each fixture keeps its own, so a
  // run killed half-way, or another test binary running beside this one
  // with the same branch name, leaves nothing in the way of the next.
  ScopedEnv tmpdir_env_{"TMPDIR", root_.c_str()};
};

// The workspace tools with a `run` that starts plain `bash -c` with this
// process's environment: the agent's own shell steps in these tests are
// fixtures, and a login shell costs seconds on a loaded machine.
inline Registry QuickTools() {
  Registry tools = ToolsWithPolicy(RunPolicy{});
  tools.at("run").run = [](const base::Context& ctx, const std::string& ws,
                           std::string_view args) -> base::Result<std::string> {
    auto json = base::ParseJson(args);
    if (!json || !json->contains("command"))
      return base::Fail("invalid arguments");
    proc::Command cmd;
    cmd.argv = {"bash", "-c", (*json)["command"].get<std::string>()};
    cmd.env = proc::Environ();
    cmd.dir = ws;
    auto out = proc::Run(ctx, cmd);
    if (!out) return base::Fail("run command: %w", out.error());
    return base::Sprintf("%s\n[exit %d]", out->output, out->exit_code);
  };
  return tools;
}

// Steps of a scripted task run: write `content` to `path` in the worktree;
// declare the task done.
inline testing::Step Write(const std::string& path,
                           const std::string& content) {
  base::Json args = {{"path", path}, {"content", content}};
  return testing::Calls({testing::Call("write_file", base::DumpJson(args))});
}
inline testing::Step Done() {
  return testing::Calls({testing::Call("done", R"({"summary":"done"})")});
}

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_GIT_TEST_UTIL_H_
