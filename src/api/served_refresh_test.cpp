/*
 * Checks served-binary refresh against a real channel. The fixture's own coordinator publishes
 * work and CLI scripts at build 9. A second `Server`, `follower_`, points at files of its own and
 * is refreshed from the fixture's update address. Its log lines are collected in `Lines` and
 * compared exactly. The tests cover replacement with a backup, a channel that is not published,
 * unreadable and missing files, equal builds, versions without a build number, and the
 * ticker-driven loop.
 */
#include "api/served_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "api/distribution.h"
#include "api/http_test_fixture.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/loop.h"

namespace kelvo::api::served_refresh_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Served binaries are shell scripts that print their version, so a file's build is read by running
// it: "0.1.0+3.w" counts as build 3.
std::string Script(std::string_view version) {
  return base::Sprintf("#!/bin/sh\necho %s\n", version);
}

class Lines {
 public:
  selfupdate::LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    };
  }
  // Empties the buffer, so each check sees only what was logged since the last `Take`.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The fixture's coordinator is the channel (it serves kelvo-work and
// kelvo at build 9 and no runner channel); a second Server object, never
// served, is the coordinator that follows it.
class RefreshTest : public testing::HTTPTest {
 protected:
  void Configure(Server& s) override {
    upstream_work_ = dir_.File("up-work");
    upstream_cli_ = dir_.File("up-cli");
    ASSERT_TRUE(base::WriteFile(upstream_work_, Script("0.1.0+9.work"), 0755));
    ASSERT_TRUE(base::WriteFile(upstream_cli_, Script("0.1.0+9.cli"), 0755));
    s.SetWorkBinary(upstream_work_);
    s.SetCLIBinary(upstream_cli_);
    // The runner file is never written, so the fixture publishes no runner channel and the
    // follower's runner refresh fails.
    s.SetRunnerBinary(dir_.File("up-runner-unused"));
  }

  void SetUp() override {
    HTTPTest::SetUp();
    // The follower shares the fixture's store but is never served; it only reads from the
    // fixture's listener.
    follower_ = NewServer(store_);
    channel_ = "http://" + http_->Address() + "/update";
  }

  std::string Served(const std::string& name, std::string_view version) {
    std::string path = dir_.File(name);
    EXPECT_TRUE(base::WriteFile(path, Script(version), 0755));
    return path;
  }

  std::string upstream_work_, upstream_cli_;
  std::unique_ptr<Server> follower_;
  std::string channel_;
  Lines lines_;
};

TEST_F(RefreshTest, FollowsAnotherCoordinator) {
  const std::string runner = Served("kelvo-runner", "0.1.0+1.r");
  const std::string work = Served("kelvo-work", "0.1.0+3.w");
  const std::string cli = Served("kelvo", "0.1.0+4.c");
  follower_->SetRunnerBinary(runner);
  follower_->SetWorkBinary(work);
  follower_->SetCLIBinary(cli);

  // The trailing slash is trimmed, so the runner error names "<channel>/runner/manifest" with a
  // single slash.
  follower_->RefreshServed(ctx_, channel_ + "/", lines_.Func());
  EXPECT_EQ(
      lines_.Take(),
      base::Sprintf(
          "self-update: refresh served kelvo-runner: fetch manifest from "
          "%s/runner/manifest: update channel not published by this server\n"
          "self-update: refreshed served kelvo-work → 0.1.0+9.work (was build "
          "3)\n"
          "self-update: refreshed served kelvo → 0.1.0+9.cli (was build 4)\n",
          channel_));
  EXPECT_EQ(base::ReadFile(work).value_or(""), Script("0.1.0+9.work"));
  EXPECT_EQ(base::ReadFile(work + ".bak").value_or(""), Script("0.1.0+3.w"));
  EXPECT_EQ(base::ReadFile(cli).value_or(""), Script("0.1.0+9.cli"));
  EXPECT_FALSE(std::filesystem::exists(work + ".new"));
  EXPECT_EQ(base::ReadFile(runner).value_or(""), Script("0.1.0+1.r"));

  // The runner's failure keeps the sentinel for callers that test it.
  auto runner_done =
      RefreshServedBinary(ctx_, follower_->distribution(), channel_ + "/runner",
                          runner, "kelvo-runner", lines_.Func());
  ASSERT_FALSE(runner_done);
  // The not-published error comes back from the manifest fetch unchanged, so `base::Is` still
  // matches it.
  EXPECT_TRUE(base::Is(runner_done.error(), selfupdate::ErrNotPublished));

  // A second pass finds both current (the cache saw the new files).
  follower_->RefreshServed(ctx_, channel_, lines_.Func());
  // Both replaced files now report build 9, equal to the channel, so nothing is replaced again.
  EXPECT_THAT(lines_.Take(), Not(HasSubstr("refreshed")));
}

TEST_F(RefreshTest, UnreadableVersionCountsAsBuildZeroUntilUpdated) {
  const std::string work = Served("kelvo-work", "");  // prints an empty line
  // The script now exits 1 and prints no version, so its build counts as 0 and the channel's 9
  // replaces it. The second pass is silent because the file is then at 9.
  ASSERT_TRUE(base::WriteFile(work, "#!/bin/sh\nexit 1\n", 0755));
  follower_->SetWorkBinary(work);
  follower_->RefreshServed(ctx_, channel_, lines_.Func());
  EXPECT_EQ(lines_.Take(),
            "self-update: refreshed served kelvo-work → 0.1.0+9.work (was "
            "build 0)\n");
  follower_->RefreshServed(ctx_, channel_, lines_.Func());
  EXPECT_EQ(lines_.Take(), "");
}

TEST_F(RefreshTest, EqualBuildAndNumberlessManifestsAreLeftAlone) {
  const std::string cli = Served("kelvo", "0.1.0+9.other-bytes");
  follower_->SetCLIBinary(cli);
  follower_->RefreshServed(ctx_, channel_, lines_.Func());
  // The runner and work paths are empty here, so they make no line; the CLI's build 9 equals the
  // channel's, so it is kept despite different bytes.
  EXPECT_EQ(lines_.Take(),
            "");  // not configured: no line; equal build: none either
  EXPECT_EQ(base::ReadFile(cli).value_or(""), Script("0.1.0+9.other-bytes"));

  // A published version without a build number is never installed.
  ASSERT_TRUE(base::WriteFileAtomic(upstream_cli_, Script("dev"), 0755));
  // The channel now publishes "dev", which has no build number, so even a local build 1 is kept.
  ASSERT_TRUE(base::WriteFileAtomic(cli, Script("0.1.0+1.c"), 0755));
  follower_->RefreshServed(ctx_, channel_, lines_.Func());
  EXPECT_EQ(lines_.Take(), "");
  EXPECT_EQ(base::ReadFile(cli).value_or(""), Script("0.1.0+1.c"));
}

TEST_F(RefreshTest, MissingServedFileIsCreated) {
  const std::string work = dir_.File("not-yet");
  follower_->SetWorkBinary(work);
  follower_->RefreshServed(ctx_, channel_, lines_.Func());
  const std::string text = lines_.Take();
  // No file exists to back up, so the copy fails on opening it. That is only logged, and the file
  // is then created at build 9.
  EXPECT_THAT(
      text,
      HasSubstr("self-update: kelvo-work backup failed (continuing): open "));
  EXPECT_THAT(
      text,
      HasSubstr("refreshed served kelvo-work → 0.1.0+9.work (was build 0)"));
  EXPECT_EQ(base::ReadFile(work).value_or(""), Script("0.1.0+9.work"));
}

TEST_F(RefreshTest, LoopRefreshesOnEveryTick) {
  const std::string work = Served("kelvo-work", "0.1.0+3.w");
  follower_->SetWorkBinary(work);
  base::ManualTicker ticks;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread loop([&, c = ctx] {
    ServedRefreshLoop(c, channel_, std::chrono::hours(24), *follower_,
                      ticks.Factory());
  });
  // One manual tick runs one pass, which replaces build 3 with build 9 at once; the ticker also
  // records the 45 s first delay and the 24 h period it was created with.
  ASSERT_TRUE(ticks.Fire());
  EXPECT_EQ(ticks.first_delay(), std::chrono::seconds(45));
  EXPECT_EQ(ticks.period(), std::chrono::hours(24));
  EXPECT_EQ(base::ReadFile(work).value_or(""), Script("0.1.0+9.work"));
  cancel();
  loop.join();

  // No loop without a channel or an interval.
  ServedRefreshLoop(ctx_, "", std::chrono::hours(1), *follower_,
                    ticks.Factory());
  ServedRefreshLoop(ctx_, channel_, base::Duration(0), *follower_,
                    ticks.Factory());
  // The count stays at the one pass fired above: the two early-return calls create no pass.
  EXPECT_EQ(ticks.passes_ended(), 1u);
}

}  // namespace
}  // namespace kelvo::api::served_refresh_test
