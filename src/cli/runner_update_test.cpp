// runner update in-process against a FakeServer coordinator, with a
// throw-away runner program and a recording service manager.
#include "cli/runner_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/cmd_test_util.h"
#include "cli/setup.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// Shell scripts, so the update can run the downloaded program with "--version". Their different
// texts give different digests.
constexpr char kOld[] = "#!/bin/sh\necho 0.1.0+7.old\n";
constexpr char kNew[] = "#!/bin/sh\necho 0.1.0+3.new\n";

class RunnerUpdateTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    // dir_, server_ and the helpers used below come from CmdTest.
    exe_ = dir_ + "/kelvo-runner";
    ASSERT_TRUE(base::WriteFile(exe_, kOld, 0750));
    // chmod sets exactly 0750 after writing, the mode that ExpectUntouched and the .bak check
    // compare against.
    ASSERT_EQ(::chmod(exe_.c_str(), 0750), 0);
    host_.home = [] { return std::string(); };
    host_.hostname = [] { return std::string("h"); };
    // The fake service manager records each command line and answers with restart_result_, which
    // is success until a test sets a failure.
    host_.run = [this](const base::Context&,
                       const std::vector<std::string>& argv) -> base::Status {
      calls_.push_back(base::Join(argv, " "));
      return restart_result_;
    };
    // By default the coordinator serves kNew with the matching advertised digest and header.
    Serve(kNew, base::Sha256Hex(kNew), base::Sha256Hex(kNew));
  }

  // The coordinator advertises `advertised`, and serves `body` with the
  // digest header `header` ("" leaves it out).
  void Serve(const std::string& body, const std::string& advertised,
             const std::string& header) {
    server_.On("GET /runner/version",
               {.body = R"({"sha256":")" + advertised + R"(","version":"x"})"});
    net::testkit::Reply bin{.body = body};
    // An empty header leaves X-Runner-Sha256 out, which the update treats as no header and skips
    // that comparison.
    if (!header.empty()) bin.headers = {{"X-Runner-Sha256", header}};
    server_.On("GET /runner/binary", bin);
  }
  void WriteRunnerJSON(const std::string& url, const std::string& token) {
    std::ofstream(dir_ + "/runner.json")
        << R"({"coordinator":")" << url << R"(","token":")" << token
        << R"(","name":"r1"})";
  }

  CmdRun Update(Args args, const std::string& client_token = "") {
    // --runner-bin exe_ goes first so every run targets the throwaway program. A --runner-bin in
    // args comes later and overrides it.
    args.insert(args.begin(), {"--runner-bin", exe_});
    // The host override lasts only for this call and routes the restart to host_.
    SetupHostOverride host(&host_);
    apiclient::Client client =
        apiclient::NewClient(server_.URL(), client_token);
    std::ostringstream os, es;
    StreamsOverride io(nullptr, &os, &es);
    base::Status st = CmdRunnerUpdate(base::Context(), client, args);
    return CmdRun{std::move(st), os.str(), es.str()};
  }

  // The old program untouched, no temporary file, no backup, no restart.
  void ExpectUntouched(const CmdRun& run) {
    EXPECT_EQ(Slurp(exe_), kOld);
    // The unchanged mode shows no chmod reached the program.
    EXPECT_EQ(ModeOf(exe_), 0750u);
    EXPECT_FALSE(fs::exists(exe_ + ".new")) << run.Error();
    EXPECT_FALSE(fs::exists(exe_ + ".bak"));
    EXPECT_TRUE(calls_.empty());
  }

  std::string exe_;
  SetupHost host_;
  base::Status restart_result_;
  std::vector<std::string> calls_;
};

TEST_F(RunnerUpdateTest, ReplacesKeepsTheOldOneAndRestarts) {
  CmdRun run = Update({});
  ASSERT_TRUE(run.status) << run.Error();
  const std::string from = base::Sha256Hex(kOld).substr(0, 12);
  const std::string to = base::Sha256Hex(kNew).substr(0, 12);
  // The update prints the first 12 hex digits of each digest: the local one before the arrow, the
  // served one after.
  EXPECT_EQ(run.out, "updated kelvo-runner " + exe_ + ": " + from + " -> " +
                         to +
                         "\n✓ restarted the kelvo-runner service on the new "
                         "binary\n");
  EXPECT_EQ(Slurp(exe_), kNew);
  // 0755 comes from the chmod of the verified temporary file; the backup keeps the old 0750.
  EXPECT_EQ(ModeOf(exe_), 0755u);
  EXPECT_EQ(Slurp(exe_ + ".bak"), kOld);
  EXPECT_EQ(ModeOf(exe_ + ".bak"), 0750u);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  // No temporary file from the swap or the backup is left behind.
  EXPECT_FALSE(fs::exists(exe_ + ".bak.tmp"));
  EXPECT_EQ(calls_,
            std::vector<std::string>{"systemctl --user restart kelvo-runner"});

  // The same digest again: one line, nothing fetched or restarted.
  server_.ClearRequests();
  calls_.clear();
  // Now the local digest equals the advertised one, so the update stops before downloading or
  // restarting. The backup from the first run stays.
  run = Update({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "kelvo-runner already up to date (" + to + ")\n");
  EXPECT_TRUE(Sent("GET", "/runner/binary").empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Slurp(exe_ + ".bak"), kOld);
}

TEST_F(RunnerUpdateTest, DigestChecks) {
  const std::string good = base::Sha256Hex(kNew);
  const std::string other = base::Sha256Hex("something else");
  struct Case {
    const char* name;
    std::string body, advertised, header;
    bool ok;
    std::string error;
  };
  // Each case starts from kOld, so the advertised digest never equals the local one and the
  // download always happens.
  const std::vector<Case> cases = {
      {"no header, body matches", kNew, good, "", true, ""},
      {"header names another digest", kNew, good, other, false,
       "checksum mismatch after download (want " + good.substr(0, 12) +
           ", got " + good.substr(0, 12) + ") — not swapping"},
      {"body has another digest", "#!/bin/sh\necho tampered\n", good, good,
       false,
       "checksum mismatch after download (want " + good.substr(0, 12) +
           ", got " +
           base::Sha256Hex("#!/bin/sh\necho tampered\n").substr(0, 12) +
           ") — not swapping"},
      // Another case of the same hex digits is another text: refused.
      {"advertised in upper case", kNew, base::ToUpper(good), "", false,
       "checksum mismatch after download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful case replaces exe_ and leaves a backup, so both are reset before the next case.
    ASSERT_TRUE(base::WriteFile(exe_, kOld, 0750));
    ASSERT_EQ(::chmod(exe_.c_str(), 0750), 0);
    fs::remove(exe_ + ".bak");
    calls_.clear();
    Serve(c.body, c.advertised, c.header);
    CmdRun run = Update({});
    if (c.ok) {
      ASSERT_TRUE(run.status) << run.Error();
      EXPECT_EQ(Slurp(exe_), kNew);
      EXPECT_EQ(Slurp(exe_ + ".bak"), kOld);
    } else {
      ASSERT_FALSE(run.status);
      // rfind at position 0 is a prefix check, which lets the upper-case case match only the start
      // of the message.
      EXPECT_EQ(run.Error().rfind(c.error, 0), 0u) << run.Error();
      ExpectUntouched(run);
    }
  }
}

TEST_F(RunnerUpdateTest, CutBodyIsRefusedAndCleanedUp) {
  server_.OnHandler("GET /runner/binary",
                    [](net::ResponseWriter& w, net::ServerRequest&) {
                      // The declared length is far more than the bytes written, so the body ends
                      // early and the client's stream fails partway.
                      w.header().Set("Content-Length", "100000");
                      (void)w.Write("#!/bin/sh\necho part");
                    });
  CmdRun run = Update({});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.Error().rfind("stream runner binary: ", 0), 0u) << run.Error();
  // The partly written temporary file is removed on that failure.
  ExpectUntouched(run);
}

TEST_F(RunnerUpdateTest, TemporaryFileIsCreatedAfresh) {
  // A leftover from an interrupted run is replaced.
  ASSERT_TRUE(base::WriteFile(exe_ + ".new", "half a program", 0600));
  // The stale file is unlinked and a new one is created exclusively, so its old bytes never mix
  // into the download.
  CmdRun run = Update({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(Slurp(exe_), kNew);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));

  // A link planted at the temporary name never redirects the write.
  ASSERT_TRUE(base::WriteFile(exe_, kOld, 0750));
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFile(victim, "precious", 0644));
  fs::create_symlink(victim, exe_ + ".new");
  run = Update({});
  ASSERT_TRUE(run.status) << run.Error();
  // The unlink removes only the link. Creating with O_EXCL and O_NOFOLLOW then makes a fresh file,
  // so the target keeps its content and mode.
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(Slurp(exe_), kNew);
  // After the rename the program is a regular file, not the planted link.
  EXPECT_FALSE(fs::is_symlink(exe_));
}

TEST_F(RunnerUpdateTest, ANewProgramThatDoesNotRunIsNotSwappedIn) {
  const std::string broken = "#!/bin/sh\nexit 3\n";
  Serve(broken, base::Sha256Hex(broken), "");
  CmdRun run = Update({});
  ASSERT_FALSE(run.status);
  // The script exits with status 3 when run, which the run check reports. The program, its mode
  // and the service stay untouched.
  EXPECT_EQ(run.Error(), "new runner " + exe_ +
                             ".new does not run: exit status 3 — not swapping");
  ExpectUntouched(run);

  // Bytes that are no program at all (another machine's build).
  const std::string foreign = std::string(
                                  "\x7f"
                                  "ELF\x02\x01\x01",
                                  7) +
                              std::string(64, '\0');
  // The digest matches, so only running it can show it is no program for this machine.
  Serve(foreign, base::Sha256Hex(foreign), "");
  run = Update({});
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.Error().find(" does not run: "), std::string::npos)
      << run.Error();
  ExpectUntouched(run);
}

TEST_F(RunnerUpdateTest, OnlyTheVerifiedFileIsSwappedIn) {
  // Something else writes the temporary name after the download was
  // verified (here the new program itself, when it is run): the file now
  // there was never checked, so nothing is swapped and it is left alone.
  const std::string sneaky =
      "#!/bin/sh\nrm -f \"$0\"; printf 'unverified' > \"$0\"; echo ok\n";
  // The script's digest is advertised correctly, so it passes every check up to the run.
  Serve(sneaky, base::Sha256Hex(sneaky), "");
  CmdRun run = Update({});
  ASSERT_FALSE(run.status);
  // When run, the script deletes and recreates its own path, giving a new file with another inode.
  // SameFile's device-and-inode comparison then refuses the swap.
  EXPECT_EQ(run.Error(), "swap in new runner " + exe_ + ": " + exe_ +
                             ".new was replaced after it was verified");
  EXPECT_EQ(Slurp(exe_), kOld);
  // The unverified file is left where it is, and the program keeps its old bytes.
  EXPECT_EQ(Slurp(exe_ + ".new"), "unverified");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunnerUpdateTest, RestartOutcomes) {
  // A failed restart still counts as a successful update, and the command is printed for the user
  // to run.
  restart_result_ = base::Fail("exit status 1");
  CmdRun run = Update({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_TRUE(run.out.ends_with(
      "updated, but could not restart the service (exit status 1); run:\n"
      "  systemctl --user restart kelvo-runner\n"))
      << run.out;
  EXPECT_EQ(Slurp(exe_), kNew);

  // kOld is written back so the digests differ again and a second update happens.
  ASSERT_TRUE(base::WriteFile(exe_, kOld, 0750));
  calls_.clear();
  run = Update({"--restart=false"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_TRUE(
      run.out.ends_with("restart the service to run it:  systemctl "
                        "--user restart kelvo-runner\n"))
      << run.out;
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Slurp(exe_), kNew);
}

TEST_F(RunnerUpdateTest, WhichCoordinatorAndToken) {
  net::testkit::FakeServer other;
  // The other coordinator also advertises kOld's digest, so whichever one is asked, the run ends
  // after one version request.
  other.On("GET /runner/version",
           {.body = R"({"sha256":")" + base::Sha256Hex(kOld) + R"("})"});
  struct Case {
    const char* name;
    bool runner_json;
    bool coordinator_flag;
    std::string client_token;
    bool want_other;        // asked the --coordinator server
    std::string want_auth;  // Authorization sent, "" for none
  };
  // runner.json's token is sent whenever that file exists, even to --coordinator. --coordinator
  // alone sends no token, and the client's token is used only when neither is given.
  const std::vector<Case> cases = {
      {"client configuration", false, false, "cfg-token", false,
       "Bearer cfg-token"},
      {"runner.json", true, false, "cfg-token", false, "Bearer runner-token"},
      {"--coordinator with runner.json", true, true, "cfg-token", true,
       "Bearer runner-token"},
      {"--coordinator alone", false, true, "cfg-token", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/runner.json");
    if (c.runner_json) WriteRunnerJSON(server_.URL(), "runner-token");
    server_.ClearRequests();
    other.ClearRequests();
    Args args;
    if (c.coordinator_flag) args = {"--coordinator", other.URL()};
    // Serve the same program everywhere, so the run ends at "up to date".
    server_.On("GET /runner/version",
               {.body = R"({"sha256":")" + base::Sha256Hex(kOld) + R"("})"});
    CmdRun run = Update(args, c.client_token);
    ASSERT_TRUE(run.status) << run.Error();
    // Exactly one request, the version query, reaches the expected server, and none reaches the
    // other.
    auto sent = c.want_other ? other.Requests() : server_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ((c.want_other ? server_ : other).RequestCount(), 0u);
    EXPECT_EQ(std::string(sent[0].headers.Get("Authorization")), c.want_auth);
  }
}

TEST_F(RunnerUpdateTest, RefusalsBeforeAnyDownload) {
  // No local program: the coordinator is never asked.
  CmdRun run = Update({"--runner-bin", dir_ + "/missing"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.Error(), "hash local runner " + dir_ + "/missing: open " +
                             dir_ + "/missing: no such file or directory");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // An empty advertised digest means no runner binary is served.
  server_.On("GET /runner/version", {.body = R"({"sha256":""})"});
  run = Update({});
  EXPECT_EQ(run.Error(),
            "coordinator is not serving a runner binary (start it with "
            "--runner-bin)");
  ExpectUntouched(run);

  // A refused version query is returned with its status and body, and nothing is downloaded.
  server_.On("GET /runner/version", {.status = 403, .body = "forbidden: role"});
  run = Update({});
  EXPECT_EQ(run.Error(),
            "runner version: GET /runner/version: 403: forbidden: role");
  ExpectUntouched(run);
  EXPECT_TRUE(Sent("GET", "/runner/binary").empty());
}

TEST(Short12Test, Lengths) {
  // Longer digests are cut to 12 characters; shorter and empty ones come back whole.
  EXPECT_EQ(short12("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(short12("abc"), "abc");
  EXPECT_EQ(short12(""), "");
}

}  // namespace
}  // namespace kelvo::cli
