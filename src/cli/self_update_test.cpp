// self-update in-process: a FakeServer stands in for the coordinator and
// another for the update channel it advertises; the program replaced is a
// throw-away file named as the running one.
#include "cli/self_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "cli/cmd_test_util.h"
#include "version/version.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// Two different bodies, so their digests differ and Slurp tells which build is on disk.
constexpr char kRunning[] = "#!/bin/sh\necho running build\n";
constexpr char kOffered[] = "#!/bin/sh\necho offered build\n";

// The manifest carries the sha256 of `body`; serving any other body under it makes the digest
// check fail.
std::string Manifest(const std::string& version, const std::string& body) {
  return R"({"version":")" + version + R"(","sha256":")" +
         base::Sha256Hex(body) + R"("})";
}

class SelfUpdateTest : public CmdTest {
 protected:
  // The config points at server_, so the coordinator is not defaulted. The running build is 5, and
  // the channel and the mirror both offer build 9 with the same body, so the cross-check stays
  // quiet unless a test changes one of them.
  void SetUp() override {
    CmdTest::SetUp();
    WriteConfig(R"({"coordinator":")" + server_.URL() + R"("})");
    rt_.build = 5;
    rt_.version = "0.1.0+5.running";
    rt_.exe_path = dir_ + "/kelvo";
    // Mode 0755 makes the throw-away file executable, like the program it stands for.
    ASSERT_TRUE(base::WriteFile(rt_.exe_path, kRunning, 0755));
    Advertise(chan_.URL());
    Offer(chan_, "/cli", "0.1.0+9.offered", kOffered);
    // The mirror serves the same build unless a row says otherwise.
    Offer(server_, "/update/cli", "0.1.0+9.offered", kOffered);
  }

  // The address is pasted into the JSON as given, so tests can advertise blanks, trailing slashes
  // or user information.
  void Advertise(const std::string& update_url) {
    server_.On("GET /version", {.body = R"({"version":"0.1.0+1.coord",)"
                                        R"("updateUrl":")" +
                                        update_url + R"("})"});
  }
  // Registers both the manifest and the binary under `base`; the tests offer a route again to
  // change what it serves.
  static void Offer(net::testkit::FakeServer& at, const std::string& base,
                    const std::string& version, const std::string& body) {
    at.On("GET " + base + "/manifest", {.body = Manifest(version, body)});
    at.On("GET " + base + "/binary", {.body = body});
  }

  CmdRun SelfUpdate(const Args& args) {
    // The override is scoped to the one call, so each run reads rt_ as it is at that moment and
    // the previous runtime comes back afterwards.
    SelfUpdateRuntimeOverride rt(&rt_);
    return Call(CmdSelfUpdate, args);
  }
  // Requests for `path` at a server.
  static size_t Count(const net::testkit::FakeServer& at,
                      const std::string& path) {
    size_t n = 0;
    // The bool comparison adds 0 or 1 per request.
    for (const auto& r : at.Requests()) n += r.path == path;
    return n;
  }
  // Besides the content, no ".bak" backup and no ".new" file may be left behind.
  void ExpectProgramUntouched() {
    EXPECT_EQ(Slurp(rt_.exe_path), kRunning);
    EXPECT_FALSE(fs::exists(rt_.exe_path + ".bak"));
    EXPECT_FALSE(fs::exists(rt_.exe_path + ".new"));
  }

  SelfUpdateRuntime rt_;
  net::testkit::FakeServer chan_;
};

TEST_F(SelfUpdateTest, InstallsFromTheAdvertisedChannel) {
  CmdRun run = SelfUpdate({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "updated — the next `kelvo` invocation runs the new build\n");
  // These lines come from CheckOnce through the logf callback, in order: the decision, then the
  // install.
  EXPECT_EQ(run.err,
            "self-update: newer build 9 > 5 (0.1.0+9.offered); downloading\n"
            "self-update: installed 0.1.0+9.offered; not re-exec'ing (the next "
            "invocation runs it)\n");
  EXPECT_EQ(Slurp(rt_.exe_path), kOffered);
  // The backup holds the build that was running.
  EXPECT_EQ(Slurp(rt_.exe_path + ".bak"), kRunning);
  EXPECT_EQ(Count(chan_, "/cli/binary"), 1u);
  // The binary comes from the advertised channel, never from the mirror.
  EXPECT_EQ(Count(server_, "/update/cli/binary"), 0u);
  // The channel's download carries no credential.
  for (const auto& r : chan_.Requests()) {
    EXPECT_FALSE(r.headers.Has("Authorization")) << r.path;
  }
}

TEST_F(SelfUpdateTest, CheckReports) {
  struct Case {
    const char* name;
    int64_t running;
    std::string channel_version;
    std::string status;
  };
  // "running build without a number" runs build 0 against channel build 5, which gives BEHIND;
  // "dev" parses to build 0 and gives UNKNOWN.
  const std::vector<Case> cases = {
      {"behind", 5, "0.1.0+9.offered",
       "status   BEHIND — run `kelvo self-update` to install it\n"},
      {"running build without a number", 0, "0.1.0+5.x",
       "status   BEHIND — run `kelvo self-update` to install it\n"},
      {"equal", 9, "0.1.0+9.offered", "status   up to date\n"},
      {"ahead", 12, "0.1.0+9.offered",
       "status   AHEAD of the channel — the channel is serving an older "
       "build\n"},
      {"channel without a build number", 5, "dev",
       "status   UNKNOWN — the channel's version is not comparable; cannot "
       "tell whether this build is current\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt_.build = c.running;
    // The channel and the mirror are offered the same version in every case, so no disagreement
    // warning appears and standard error stays empty.
    Offer(chan_, "/cli", c.channel_version, kOffered);
    Offer(server_, "/update/cli", c.channel_version, kOffered);
    CmdRun run = SelfUpdate({"-check"});
    ASSERT_TRUE(run.status) << run.Error();
    // The version in parentheses is always rt_.version, "0.1.0+5.running", whatever build number
    // the case sets.
    EXPECT_EQ(run.out,
              "running  build " + std::to_string(c.running) +
                  " (0.1.0+5.running)\nchannel  build " +
                  std::to_string(version::ParseBuildNum(c.channel_version)) +
                  " (" + c.channel_version + ")\nendpoint " + chan_.URL() +
                  "/cli (advertised update URL)\n" + c.status);
    EXPECT_EQ(run.err, "");
  }
  // None of the -check runs touched the program.
  ExpectProgramUntouched();
}

TEST_F(SelfUpdateTest, ChannelChoiceAndCrossCheck) {
  const std::string mirror = server_.URL() + "/update/cli";
  // A trailing slash is dropped before "/cli" is added.
  Advertise(chan_.URL() + "//");
  // The double-dash spelling of the flag is accepted too.
  CmdRun run = SelfUpdate({"--check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_NE(run.out.find("endpoint " + chan_.URL() +
                         "/cli (advertised update URL)\n"),
            std::string::npos)
      << run.out;
  // The channel is chan_, so the one mirror manifest request is the cross-check's.
  EXPECT_EQ(Count(server_, "/update/cli/manifest"), 1u);  // the cross-check

  // The mirror serves another version: warned, the channel still wins.
  server_.ClearRequests();
  // The mirror now offers build 8 with another body, so the two manifests disagree.
  Offer(server_, "/update/cli", "0.1.0+8.stale", kRunning);
  run = SelfUpdate({});
  ASSERT_TRUE(run.status) << run.Error();
  // The warning starts standard error, and the install below still comes from the channel.
  EXPECT_EQ(run.err.rfind("warning: CHANNEL DISAGREEMENT — " + chan_.URL() +
                              "/cli serves 0.1.0+9.offered but " + mirror +
                              " serves 0.1.0+8.stale\n         using the "
                              "advertised channel; the coordinator's mirror "
                              "is stale (forge #1091)\n",
                          0),
            0u)
      << run.err;
  EXPECT_EQ(Slurp(rt_.exe_path), kOffered);

  // The mirror cannot be read: warned, work goes on.
  ASSERT_TRUE(base::WriteFile(rt_.exe_path, kRunning, 0755));
  // A 500 from the mirror gives the "could not read" warning, which carries the wrapped fetch
  // error, and -check still succeeds.
  server_.On("GET /update/cli/manifest", {.status = 500, .body = "boom"});
  run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.err, "warning: could not read the coordinator mirror " +
                         mirror + " to cross-check: fetch manifest from " +
                         mirror + "/manifest: status 500\n");

  // The coordinator advertises its own mirror: one fetch, no cross-check.
  Offer(server_, "/update/cli", "0.1.0+9.offered", kOffered);
  // Advertising "<server>/update" makes the channel "<server>/update/cli", the mirror's own
  // address, so the cross-check returns at once and the only manifest request is Check's.
  Advertise(server_.URL() + "/update");
  server_.ClearRequests();
  run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(Count(server_, "/update/cli/manifest"), 1u);
  EXPECT_EQ(run.err, "");

  // No address advertised (blanks only): the mirror, labelled so.
  Advertise("  ");
  run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_NE(run.out.find("endpoint " + mirror +
                         " (coordinator mirror — the coordinator advertises "
                         "NO update URL)\n"),
            std::string::npos)
      << run.out;
}

TEST_F(SelfUpdateTest, VersionRouteAnswers) {
  const std::string mirror = server_.URL() + "/update/cli";
  // 404: an older coordinator; its mirror is used and the update allowed.
  server_.On("GET /version", {.status = 404, .body = "404 page not found"});
  CmdRun run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_NE(run.out.find("endpoint " + mirror +
                         " (coordinator mirror — this coordinator predates the "
                         "advertised update URL)\n"),
            std::string::npos)
      << run.out;
  run = SelfUpdate({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(Slurp(rt_.exe_path), kOffered);
  // The mirror served the binary exactly once.
  EXPECT_EQ(Count(server_, "/update/cli/binary"), 1u);

  // 500: -check reports UNREADABLE, the update is refused before any
  // download.
  ASSERT_TRUE(base::WriteFile(rt_.exe_path, kRunning, 0755));
  // Removing the backup left by the install above lets ExpectProgramUntouched hold at the end of
  // this test.
  fs::remove(rt_.exe_path + ".bak");
  server_.ClearRequests();
  // Any status other than 404 is unreadable; the error text ends up inside the endpoint label.
  server_.On("GET /version", {.status = 500, .body = "db down"});
  run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_NE(run.out.find("endpoint " + mirror +
                         " (coordinator mirror — /version UNREADABLE "
                         "(coordinator version: GET /version: 500: db down), "
                         "advertised URL unknown)\n"),
            std::string::npos)
      << run.out;
  run = SelfUpdate({});
  // The install is refused, with the /version error quoted in the message.
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.Error(),
            "self-update: refusing to update — the coordinator's advertised "
            "update URL\n  could not be read (coordinator version: GET "
            "/version: 500: db down), so the only remaining source is its "
            "local mirror, which is\n  what this fix exists to stop using. "
            "`self-update -check` still reports. Re-run when\n  the "
            "coordinator answers");
  // The refusal came before any binary download.
  EXPECT_EQ(Count(server_, "/update/cli/binary"), 0u);
  ExpectProgramUntouched();
}

TEST_F(SelfUpdateTest, DefaultedCoordinatorIsRefused) {
  // The config names no coordinator, so LoadConfig reports it as defaulted.
  WriteConfig(R"({"project":"p"})");
  CmdRun run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  // -check still reaches the advertised channel and reports.
  EXPECT_NE(run.out.find("status   BEHIND"), std::string::npos);
  // Clearing the requests makes the count below see only the refused install.
  chan_.ClearRequests();
  run = SelfUpdate({});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.Error(),
            "self-update: refusing to update when the coordinator URL is at "
            "its default\n  ⛔ Updating against a defaulted coordinator is "
            "unsafe — set KELVO_COORDINATOR or configure a valid config.json "
            "before running self-update");
  EXPECT_EQ(Count(chan_, "/cli/binary"), 0u);
  ExpectProgramUntouched();
}

TEST_F(SelfUpdateTest, NotPublished) {
  // A 404 on the channel manifest is the not-published case; both runs explain it and succeed.
  chan_.On("GET /cli/manifest", {.status = 404});
  CmdRun run = SelfUpdate({"-check"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "running  build 5 (0.1.0+5.running)\nchannel  NOT PUBLISHED at " +
                chan_.URL() +
                "/cli (advertised update URL)\n"
                "status   this coordinator does not serve a CLI channel — it "
                "predates the\n         one this build expects. Nothing to "
                "update from; update the\n         COORDINATOR, then re-run "
                "this.\n");
  run = SelfUpdate({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "nothing to update from: " + chan_.URL() +
                         "/cli does not serve a CLI channel (it predates this "
                         "build).\nupdate the coordinator first, then "
                         "re-run.\n");
  ExpectProgramUntouched();

  // Any other channel failure is the command's error.
  chan_.On("GET /cli/manifest", {.status = 502});
  run = SelfUpdate({"-check"});
  EXPECT_EQ(run.Error(), "self-update -check: fetch manifest from " +
                             chan_.URL() + "/cli/manifest: status 502");
  run = SelfUpdate({});
  EXPECT_EQ(run.Error(), "self-update: fetch manifest from " + chan_.URL() +
                             "/cli/manifest: status 502");
  ExpectProgramUntouched();
}

TEST_F(SelfUpdateTest, DigestMismatchLeavesTheProgram) {
  // The binary no longer matches the manifest's digest.
  chan_.On("GET /cli/binary", {.body = "#!/bin/sh\necho tampered\n"});
  CmdRun run = SelfUpdate({});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.Error().rfind("self-update: ", 0), 0u);
  EXPECT_NE(run.Error().find("checksum mismatch"), std::string::npos)
      << run.Error();
  // A failed digest check leaves no backup and no ".new" file.
  ExpectProgramUntouched();
}

TEST_F(SelfUpdateTest, ForcedBuilds) {
  // Equal build with the same digest: nothing to replace.
  rt_.build = 9;
  Offer(chan_, "/cli", "0.1.0+9.offered", kRunning);
  Offer(server_, "/update/cli", "0.1.0+9.offered", kRunning);
  CmdRun run = SelfUpdate({"-force"});
  ASSERT_TRUE(run.status) << run.Error();
  // Even with -force the same build and body count as nothing to replace; the printed version is
  // rt_.version.
  EXPECT_EQ(run.out, "already up to date (build 9, 0.1.0+5.running)\n");
  ExpectProgramUntouched();

  // An older build with another digest: installed, after the warning line.
  Offer(chan_, "/cli", "0.1.0+4.older", kOffered);
  Offer(server_, "/update/cli", "0.1.0+4.older", kOffered);
  run = SelfUpdate({"--force"});
  ASSERT_TRUE(run.status) << run.Error();
  // With -force the downgrade warning is the first line of standard error, and the install
  // follows.
  EXPECT_EQ(run.err.rfind("self-update: ⚠ FORCED DOWNGRADE — replacing "
                          "running build 9 with older/equal build 4 "
                          "(0.1.0+4.older) by explicit operator request; "
                          "sha256 integrity check still enforced\n",
                          0),
            0u)
      << run.err;
  EXPECT_EQ(Slurp(rt_.exe_path), kOffered);

  // Without -force the older build is left alone.
  ASSERT_TRUE(base::WriteFile(rt_.exe_path, kRunning, 0755));
  // Without -force, 4 against 9 is not newer, so the file stays as written.
  run = SelfUpdate({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "already up to date (build 9, 0.1.0+5.running)\n");
  EXPECT_EQ(Slurp(rt_.exe_path), kRunning);
}

TEST_F(SelfUpdateTest, WordsAndFlags) {
  // Positional words are rejected before any request is sent.
  CmdRun run = SelfUpdate({"now", "please"});
  EXPECT_EQ(run.Error(),
            "self-update takes no positional arguments, got \"now please\"\n"
            "  usage: kelvo self-update [-check] [-force]");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The flag reader's own error is returned (exit 1), even for -h.
  run = SelfUpdate({"-h"});
  ASSERT_FALSE(run.status);
  EXPECT_FALSE(ExitCodeOf(run.status.error()).has_value());
  EXPECT_EQ(run.Error(), "flag: help requested");
  EXPECT_NE(run.err.find("-force"), std::string::npos) << run.err;
  run = SelfUpdate({"-bogus"});
  ASSERT_FALSE(run.status);
  EXPECT_FALSE(ExitCodeOf(run.status.error()).has_value());
  // The text of the unknown-flag error is the flag reader's own.
  EXPECT_EQ(run.Error(), "flag provided but not defined: -bogus");
  EXPECT_EQ(server_.RequestCount(), 0u);
  ExpectProgramUntouched();
}

TEST_F(SelfUpdateTest, AddressesNeverShowAPassword) {
  // The coordinator reached with user information in its address; its
  // mirror serves another version so the cross-check prints both.
  const std::string with_password = "http://ops:hunter2@" + server_.Address();
  Offer(server_, "/update/cli", "0.1.0+8.stale", kOffered);
  Advertise("http://ops:hunter2@" + chan_.Address() + "/");
  apiclient::Client client = apiclient::NewClient(with_password, "");
  // The test runs once with -check and once as an install; neither may print the password.
  for (const Args& args : {Args{"-check"}, Args{}}) {
    std::ostringstream os, es;
    {
      // CmdSelfUpdate is called directly here because it needs a client built on the address with
      // user information; the block ends both overrides before the streams are read.
      SelfUpdateRuntimeOverride rt(&rt_);
      StreamsOverride io(nullptr, &os, &es);
      base::Status st = CmdSelfUpdate(base::Context(), client, args);
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(os.str().find("hunter2"), std::string::npos) << os.str();
    EXPECT_EQ(es.str().find("hunter2"), std::string::npos) << es.str();
    // The disagreement warning shows the user information replaced by "REDACTED".
    EXPECT_NE(es.str().find("CHANNEL DISAGREEMENT — http://REDACTED@"),
              std::string::npos)
        << es.str();
  }
  // The install run replaced the program.
  EXPECT_EQ(Slurp(rt_.exe_path), kOffered);
}

TEST_F(SelfUpdateTest, PlainHttpToAnotherMachineIsWarnedOnce) {
  // 0.0.0.0 names no loopback host, yet a connection to it reaches this
  // machine's own loopback listener.
  const std::string plain =
      "http://0.0.0.0:" + chan_.Address().substr(chan_.Address().find(':') + 1);
  // The port is taken after the first ':' of chan_'s address, so this address reaches chan_'s
  // listener under a host name that is not loopback.
  Advertise(plain);
  CmdRun run = SelfUpdate({});
  ASSERT_TRUE(run.status) << run.Error();
  const std::string warning = "warning: self-update channel " + plain +
                              "/cli is plain http: the digest and the binary "
                              "come through the same unauthenticated channel\n";
  // The warning is the first line of standard error.
  EXPECT_EQ(run.err.rfind(warning, 0), 0u) << run.err;
  // Searching from position 1 finds no second copy, so the warning is printed exactly once.
  EXPECT_EQ(run.err.find(warning, 1), std::string::npos);
  EXPECT_EQ(Slurp(rt_.exe_path), kOffered);

  // A loopback channel gets no warning.
  Advertise(chan_.URL());
  run = SelfUpdate({"-check"});
  EXPECT_EQ(run.err.find("plain http"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelvo::cli
