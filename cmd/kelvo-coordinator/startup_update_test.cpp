// Steps 10 to 12 of start-up: the update options, --update-now (run as a
// child on a temporary copy of the built program, since an applied update
// replaces the process) and the update loops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/loop.h"
#include "net/testkit.h"
#include "proc/proc.h"
#include "log_capture_test_util.h"
#include "startup.h"
#include "store/test_util.h"

namespace kelvo::coordinator {
namespace {

using store::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Logs = testing::LogCapture;

TEST(UpdateOptionsTest, PlainHttpToAnotherHostIsWarnedAbout) {
  struct Case {
    const char* url;
    bool warn;
  };
  const Case cases[] = {
      {"", false},
      {"http://127.0.0.1:7000/update", false},
      {"http://127.1.2.3/update", false},
      {"http://localhost:7000/update", false},
      {"HTTP://LOCALHOST/update", false},
      {"http://[::1]:7000/update", false},
      {"https://kelvo.example/update", false},
      {"http://kelvo.example:7000/update", true},
      {"http://127.0.0.1.example/update", true},
      {"http://10.0.0.5/update", true},
      {"http://bot:pw@10.0.0.5/update", true},
  };
  for (const auto& c : cases) {
    Logs logs;
    CoordinatorFlags flags;
    flags.update_url = c.url;
    flags.update_interval = std::chrono::hours(2);
    flags.freeze_updates = true;
    auto opts = UpdateOptions(flags, "/opt/kelvo-coordinator",
                              {"kelvo-coordinator", "--x"});
    EXPECT_EQ(logs.text().find("is plain http") != std::string::npos, c.warn)
        << c.url;
    EXPECT_THAT(logs.text(), Not(HasSubstr("pw@"))) << c.url;
    EXPECT_EQ(opts->base_url, c.url);
    EXPECT_EQ(opts->interval, std::chrono::hours(2));
    EXPECT_TRUE(opts->frozen);
    EXPECT_FALSE(opts->force);
    EXPECT_FALSE(opts->no_exec);
    EXPECT_EQ(opts->exe_path, "/opt/kelvo-coordinator");
    EXPECT_EQ(opts->args,
              (std::vector<std::string>{"kelvo-coordinator", "--x"}));
    EXPECT_TRUE(opts->logf);
  }
}

TEST(UpdateLoopsTest, JoinTheGroupWithTheirDelays) {
  ScratchDir dir;
  CoordinatorFlags flags;
  flags.db = dir.File("kelvo.db");
  flags.update_url = "http://127.0.0.1:1/update";
  flags.update_interval = std::chrono::hours(3);
  auto c = Prepare(flags, "");
  ASSERT_TRUE(c) << c.error().text();
  c->update_opts = UpdateOptions(flags, "", {});
  base::ManualTicker ticks;
  StartLoops(*c, ticks.Factory());
  // The refresh of the served binaries is the last loop started.
  EXPECT_EQ(ticks.first_delay(), std::chrono::seconds(45));
  EXPECT_EQ(ticks.period(), std::chrono::hours(3));
  c->loops->Stop();
  const int with_channel = ticks.loops_stopped();

  // Without an interval neither update loop starts.
  base::ManualTicker fewer;
  flags.update_interval = base::Duration(0);
  c->update_opts = UpdateOptions(flags, "", {});
  StartLoops(*c, fewer.Factory());
  c->loops->Stop();
  EXPECT_EQ(fewer.loops_stopped(), with_channel - 2);
}

// --update-now in a child process: a temporary copy of the program, so an
// installed build replaces the copy and not the build tree's.
class UpdateNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.File("kelvo-coordinator");
    std::filesystem::copy_file(KELVO_COORDINATOR_BIN, exe_);
    old_sha_ = base::Sha256File(exe_).value_or("");
  }

  proc::Outcome Start(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {exe_, "--db", dir_.File("kelvo.db")};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = proc::Environ();
    cmd.max_output = 4 << 20;
    auto [ctx, cancel] =
        base::WithTimeout(base::Context(), std::chrono::minutes(3));
    auto out = proc::Run(ctx, cmd);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : proc::Outcome{};
  }

  void Publish(std::string_view version, const std::string& binary) {
    channel_.On("GET /manifest",
                {.body = base::Sprintf(R"({"version":%q,"sha256":%q})", version,
                                       base::Sha256Hex(binary))});
    channel_.On("GET /binary", {.body = binary});
  }

  ScratchDir dir_;
  std::string exe_;
  std::string old_sha_;
  net::testkit::FakeServer channel_;
};

TEST_F(UpdateNowTest, WithoutAChannel) {
  auto out = Start({"--update-now"});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("update: already up to date\n"));
  EXPECT_THAT(out.output, Not(HasSubstr("kelvo-coordinator: db=")));
}

TEST_F(UpdateNowTest, FrozenWithholdsAndStillRefreshes) {
  Publish("0.1.0+999999.abc", "#!/bin/sh\necho never\n");
  const std::string work = dir_.File("work-bin");
  const std::string cli = dir_.File("cli-bin");
  ASSERT_TRUE(base::WriteFile(work, "#!/bin/sh\necho 0.1.0+1.w\n", 0755));
  ASSERT_TRUE(base::WriteFile(cli, "#!/bin/sh\necho 0.1.0+1.c\n", 0755));
  channel_.On("GET /work/manifest", {.status = 500});
  channel_.On("GET /cli/manifest", {.status = 500});
  auto out = Start({"--update-now", "--freeze-updates", "--update-url",
                    channel_.URL(), "--work-bin", work, "--cli-bin", cli});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("self-update: build 999999 vs running "));
  EXPECT_THAT(out.output,
              HasSubstr("available but WITHHELD — updates are frozen\n"));
  EXPECT_THAT(out.output, HasSubstr("update: already up to date\n"));
  EXPECT_THAT(
      out.output,
      HasSubstr("self-update: refresh served kelvo-work: fetch manifest from " +
                channel_.URL() + "/work/manifest: status 500\n"));
  std::vector<std::string> fetched;
  for (const auto& r : channel_.Requests())
    fetched.push_back(r.method + " " + r.path);
  EXPECT_EQ(fetched,
            (std::vector<std::string>{"GET /manifest", "GET /work/manifest",
                                      "GET /cli/manifest"}));
  EXPECT_EQ(base::Sha256File(exe_).value_or(""), old_sha_);
}

TEST_F(UpdateNowTest, NewerBuildIsReExecutedWithTheSameArguments) {
  const std::string next = "#!/bin/sh\necho \"next build: $*\"\n";
  Publish("0.1.0+999999.abc", next);
  auto out = Start({"--update-now", "--update-url", channel_.URL()});
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("self-update: newer build 999999 > "));
  EXPECT_THAT(out.output,
              HasSubstr("self-update: installed 0.1.0+999999.abc; re-exec\n"));
  EXPECT_THAT(out.output,
              HasSubstr("next build: --db " + dir_.File("kelvo.db") +
                        " --update-now --update-url " + channel_.URL() + "\n"));
  EXPECT_EQ(base::ReadFile(exe_).value_or(""), next);
  EXPECT_EQ(base::Sha256File(exe_ + ".bak").value_or(""), old_sha_);
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
}

TEST_F(UpdateNowTest, UnpublishedChannelFails) {
  auto out =
      Start({"--update-now", "--update-url", channel_.URL() + "/nothing"});
  EXPECT_EQ(out.exit_code, 1) << out.output;
  EXPECT_THAT(
      out.output,
      HasSubstr("update: fetch manifest from " + channel_.URL() +
                "/nothing/manifest: update channel not published by this "
                "server\n"));
}

}  // namespace
}  // namespace kelvo::coordinator
