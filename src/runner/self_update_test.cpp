/*
 * Tests the runner's self-update against a fake coordinator that serves `/runner/version` and
 * `/runner/binary`. Harness swaps the runner's sleep and ticker for a recording sleep and a
 * hand-fired ticker, and captures its log lines. SelfUpdateTest writes a small shell script as the
 * running executable and builds runners whose exit hook counts calls instead of ending the
 * process. Each test serves a version, a digest and a binary, calls `checkSelfUpdate` or the loop,
 * then checks the logs, the files beside the executable and the requests the fake saw. The last
 * two tests check the client's own error texts for the version fetch and the binary download.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "net/testkit.h"
#include "runner/runner.h"
#include "runner/test_util.h"

namespace kelvo::runner::self_update_test {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ScratchDir;

// The runner's waits, stepped by hand; its log lines, captured.
struct Harness {
  LogCapture logs;
  base::ManualTicker ticker;
  // Every duration handed to the pacer's sleep, in order; the sleep itself returns at once.
  std::vector<base::Duration> sleeps;
  base::Context ctx;
  // Calling this ends `ctx`, which is how LoopTiming stops `selfUpdateLoop`.
  base::Canceler cancel;

  Harness() {
    // The pair from WithCancel is unpacked here and assigned, since a structured binding cannot
    // initialise members directly.
    auto [c, cancel_fn] = base::WithCancel(base::Context());
    ctx = c;
    cancel = std::move(cancel_fn);
  }
  Config BaseConfig() {
    Config cfg;
    cfg.coordinator = "http://127.0.0.1:9";
    cfg.name = "test-runner";
    cfg.capabilities = record::StrList::Empty();
    cfg.endpoints = {EndpointConfig{.provider = "openai",
                                    .base_url = "http://127.0.0.1:9",
                                    .model = "m0",
                                    .tier = 30}};
    cfg.poll_interval_sec = 3;
    cfg.heartbeat_interval_sec = 30;
    return cfg;
  }
  RunnerOptions Options() {
    RunnerOptions opts;
    // Records the wait without waiting, so the loop's 30 s first delay passes instantly.
    opts.pacer.sleep = [this](const base::Context&, base::Duration d) {
      sleeps.push_back(d);
    };
    // Ticks come only when a test calls `ticker.Fire()`.
    opts.pacer.ticks = ticker.Factory();
    // `uint64_t{16} << 30` is 17179869184 bytes, 16 GiB, given for both values.
    opts.accel = AccelInfo{"cpu", uint64_t{16} << 30, uint64_t{16} << 30};
    opts.calib_path = "";
    opts.hooks.converge_role_wake = [](Runner&) {};
    return opts;
  }
};

// A "new binary": a script that prints `version` for --version.
std::string Script(std::string_view version, int rc = 0) {
  // The script ignores its arguments, so `--version` prints `version` and then exits with `rc`; a
  // nonzero `rc` makes the smoke test fail.
  return "#!/bin/sh\necho '" + std::string(version) + "'\nexit " +
         std::to_string(rc) + "\n";
}

bool Logged(const Harness& h, std::string_view text) {
  // Any captured line containing `text` counts, including lines logged by earlier rows of the same
  // test.
  for (const auto& l : h.logs.lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    exe_ = dir_.File("kelvo-runner");
    // chmod sets 0750 outright, so the backup's mode check in the first test compares against a
    // known value.
    EXPECT_TRUE(base::WriteFile(exe_, "#!/bin/sh\necho old\n", 0750));
    ::chmod(exe_.c_str(), 0750);
  }

  // A runner of build `local` against the coordinator at `base` (the
  // fake's own address when empty).
  std::unique_ptr<Runner> Make(std::string local, std::string base = "") {
    Config cfg = h_.BaseConfig();
    cfg.coordinator = base.empty() ? server_.URL() : base;
    cfg.token = "tok";
    // Positive, so the loop would run, but these tests call `checkSelfUpdate` directly.
    cfg.update_check_interval_sec = 86400;
    RunnerOptions opts = h_.Options();
    opts.self_update.exe_path = exe_;
    // Read by LocalBuild: a decimal string gives that build, anything unparsable gives 0.
    opts.self_update.local_build = std::move(local);
    // With this hook set, `checkSelfUpdate` calls it and returns instead of flushing and calling
    // `_exit`, so the test process lives on to count exits.
    opts.self_update.exit = [this](int status) {
      exits_++;
      exit_status_ = status;
    };
    auto r = NewRunner(cfg, std::move(opts));
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  }

  void Serve(std::string_view version, std::string_view sha,
             std::string_view binary) {
    // The JSON is built by plain concatenation, so `version` and `sha` must not contain quotes or
    // backslashes.
    server_.On("GET /runner/version",
               {.body = "{\"version\":\"" + std::string(version) +
                        "\",\"sha256\":\"" + std::string(sha) + "\"}"});
    server_.On("GET /runner/binary", {.body = std::string(binary)});
  }
  int BinaryRequests() {
    int n = 0;
    // The bool comparison adds 0 or 1 per request.
    for (const auto& r : server_.Requests()) n += r.path == "/runner/binary";
    return n;
  }

  Harness h_;
  net::testkit::FakeServer server_;
  ScratchDir dir_;
  std::string exe_;
  int exits_ = 0;
  // Stays -1 unless the exit hook ran.
  int exit_status_ = -1;
};

TEST_F(SelfUpdateTest, NewerBuildInstallsKeepsABackupAndExits) {
  const std::string bin = Script("0.1.0+2000.abc");
  Serve("0.1.0+2000.abc", base::Sha256Hex(bin), bin);
  Make("1999")->checkSelfUpdate(h_.ctx);
  EXPECT_TRUE(Logged(
      h_, "self-update: newer build 2000 > 1999 (0.1.0+2000.abc); updating"));
  EXPECT_TRUE(
      Logged(h_, "self-update: replaced binary; exiting for systemd restart"));
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(exit_status_, 0);
  // After the swap the executable holds the served bytes, and `.bak` keeps the old bytes with the
  // old 0750 mode.
  EXPECT_EQ(*base::ReadFile(exe_), bin);
  EXPECT_EQ(*base::ReadFile(exe_ + ".bak"), "#!/bin/sh\necho old\n");
  struct stat st {};
  ASSERT_EQ(::stat((exe_ + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  // The binary was asked for with the runner's token.
  for (const auto& r : server_.Requests()) {
    if (r.path == "/runner/binary") {
      EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
    }
  }
}

// A newer build waits while a finished task's report is kept for a
// coordinator that did not answer: the exit would lose it.
TEST_F(SelfUpdateTest, NewerBuildWaitsForKeptReports) {
  const std::string bin = Script("0.1.0+2000.abc");
  Serve("0.1.0+2000.abc", base::Sha256Hex(bin), bin);
  // A 503 on completion leaves the report kept for later delivery.
  server_.On("POST /tasks/t1/complete", {.status = 503});
  auto r = Make("1999");
  ASSERT_TRUE(r->completeTask(h_.ctx, "t1", "ref").has_value());
  ASSERT_EQ(r->pendingReports(), 1u);
  r->checkSelfUpdate(h_.ctx);
  EXPECT_TRUE(Logged(h_,
                     "self-update: newer build 2000 waits: 1 report(s) or "
                     "ledger row(s) not yet delivered"));
  // The pending-report check comes before the download, so no binary is requested.
  EXPECT_EQ(BinaryRequests(), 0);
  EXPECT_EQ(exits_, 0);
}

TEST_F(SelfUpdateTest, SameOrOlderBuildDoesNothing) {
  const std::string bin = Script("0.1.0+2000.abc");
  Serve("0.1.0+2000.abc", base::Sha256Hex(bin), bin);
  // 2000 equals the remote build and 2001 exceeds it; both return at `remote <= local` without
  // logging.
  for (std::string local : {"2000", "2001"}) {
    Make(local)->checkSelfUpdate(h_.ctx);
  }
  // A version without a build number never installs.
  Serve("a1b2c3d4e5f6", base::Sha256Hex(bin), bin);
  Make("1999")->checkSelfUpdate(h_.ctx);
  EXPECT_EQ(BinaryRequests(), 0);
  EXPECT_EQ(exits_, 0);
  // The message after `<<` is evaluated only on failure, and only then are there lines to index.
  EXPECT_TRUE(h_.logs.lines().empty()) << h_.logs.lines()[0];
}

// The local build 2000 is above the remote 1000, yet both digest checks run before the build
// comparison, so the refusal is logged anyway.
TEST_F(SelfUpdateTest, MissingOrMalformedDigestIsRefusedEvenWhenNotNewer) {
  struct Row {
    std::string sha, want;
  };
  const Row rows[] = {
      {"",
       "self-update: refusing update — coordinator advertised no sha256 for "
       "0.1.0+1000.abc"},
      {"abc",
       "self-update: refusing update — coordinator advertised a malformed "
       "sha256 \"abc\" for 0.1.0+1000.abc"},
      {std::string(63, 'a') + "g", "malformed sha256"},
  };
  for (const Row& row : rows) {
    Serve("0.1.0+1000.abc", row.sha, "x");
    Make("2000")->checkSelfUpdate(h_.ctx);
    EXPECT_TRUE(Logged(h_, row.want)) << row.sha;
  }
  EXPECT_EQ(BinaryRequests(), 0);
}

TEST_F(SelfUpdateTest, FailedInstallsKeepTheRunningBinary) {
  struct Row {
    std::string name;
    std::string served;      // what /runner/binary serves
    std::string advertised;  // the digest advertised
    std::string want;
  };
  const std::string good = Script("0.1.0+2000.abc");
  // The split literal is needed because `F` and `E` are hex digits and would otherwise extend the
  // `\x7f` escape.
  const Row rows[] = {
      {"digest mismatch", good + "tampered", base::Sha256Hex(good),
       "download/verify: "},
      {"smoke test fails", Script("0.1.0+2000.abc", 3),
       base::Sha256Hex(Script("0.1.0+2000.abc", 3)), "smoke test: "},
      {"smoke test prints another version", Script("0.1.0+1.x"),
       base::Sha256Hex(Script("0.1.0+1.x")),
       "printed \"0.1.0+1.x\", want \"0.1.0+2000.abc\""},
      {"not a program",
       "\x7f"
       "ELF garbage",
       base::Sha256Hex("\x7f"
                       "ELF garbage"),
       "smoke test: "},
  };
  // Every row reuses the same executable path, so each failure must leave it exactly as the
  // fixture wrote it for the next row to be meaningful.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Serve("0.1.0+2000.abc", row.advertised, row.served);
    Make("1999")->checkSelfUpdate(h_.ctx);
    bool found = false;
    for (const auto& l : h_.logs.lines()) {
      if (l.starts_with("self-update: install failed: ") &&
          l.find(row.want) != std::string::npos &&
          l.ends_with("; keeping current binary")) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << h_.logs.lines().back();
    EXPECT_EQ(*base::ReadFile(exe_), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    // Each row fails at the download or at the smoke test, both before KeepBackup runs, and the
    // failure handler removes the temporary file.
    EXPECT_FALSE(fs::exists(exe_ + ".bak"));
    EXPECT_EQ(exits_, 0);
  }
}

TEST_F(SelfUpdateTest, NonNumericLocalBuildCountsAsZero) {
  const std::string bin = Script("0.1.0+5.abc");
  Serve("0.1.0+5.abc", base::Sha256Hex(bin), bin);
  // "dev" fails ParseInt, so the local build is 0 and remote build 5 wins.
  Make("dev")->checkSelfUpdate(h_.ctx);
  EXPECT_TRUE(
      Logged(h_, "self-update: newer build 5 > 0 (0.1.0+5.abc); updating"));
  EXPECT_EQ(exits_, 1);
}

TEST_F(SelfUpdateTest, PlainHTTPToARemoteHostWarnsOncePerCheckAndStillUpdates) {
  struct Row {
    std::string url;
    bool remote;
  };
  const Row rows[] = {
      {"https://coord.example", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.9.9.9", false},
      {"http://localhost:1", false},
      {"http://LOCALHOST/x", false},
      {"http://[::1]:8080", false},
      {"http://user:pw@127.0.0.1:1", false},
      {"http://10.1.2.3:8080", true},
      {"http://127.0.0.1.example", true},
      {"http://coord.example", true},
      {"http://127.0.0.1@evil.example", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsPlainRemoteHTTP(row.url), row.remote) << row.url;
  }
  // The warning comes once per check, and the check goes on. "127.1" is
  // not the dotted form the check recognises, but still reaches the fake.
  const std::string bin = Script("0.1.0+2000.abc");
  Serve("0.1.0+2000.abc", base::Sha256Hex(bin), bin);
  std::string url = server_.URL();
  url.replace(url.find("127.0.0.1"), 9, "127.1");
  ASSERT_TRUE(IsPlainRemoteHTTP(url));
  Make("1999", url)->checkSelfUpdate(h_.ctx);
  int warnings = 0;
  for (const auto& l : h_.logs.lines()) {
    // Matching the whole line assumes RedactURL leaves a URL without credentials unchanged.
    warnings += l == "self-update: coordinator " + url +
                         " is plain http: the digest and the binary come "
                         "through the same unauthenticated channel";
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(exits_, 1);
  // The fake's own address is dotted 127.x, so it raises no warning.
  EXPECT_FALSE(IsPlainRemoteHTTP(server_.URL()));
}

TEST_F(SelfUpdateTest, LoopTiming) {
  struct Row {
    int64_t interval;
    bool runs;
  };
  // -1 makes the loop return before its first sleep; 86400 makes it run.
  for (Row row : {Row{-1, false}, Row{86400, true}}) {
    Harness h;
    net::testkit::FakeServer server;
    // With a 404, every check stops at the version fetch and nothing installs.
    server.On("GET /runner/version",
              {.status = 404, .body = "runner binary not configured"});
    Config cfg = h.BaseConfig();
    cfg.coordinator = server.URL();
    cfg.update_check_interval_sec = row.interval;
    RunnerOptions opts = h.Options();
    opts.self_update.exe_path = exe_;
    auto r = NewRunner(cfg, std::move(opts));
    ASSERT_TRUE(r);
    std::thread loop([&] { (*r)->selfUpdateLoop(h.ctx); });
    if (row.runs) {
      // The first request arrives right after the single recorded 30 s sleep.
      ASSERT_TRUE(server.WaitForRequests(1));
      EXPECT_EQ(h.sleeps,
                std::vector<base::Duration>{std::chrono::seconds(30)});
      // One manual tick yields exactly one more version request.
      EXPECT_TRUE(h.ticker.Fire());
      EXPECT_EQ(server.RequestCount(), 2u);
      // The loop passes the interval as both the first delay and the period.
      EXPECT_EQ(h.ticker.first_delay(), std::chrono::seconds(86400));
      EXPECT_EQ(h.ticker.period(), std::chrono::seconds(86400));
      EXPECT_TRUE(Logged(h,
                         "self-update: fetch coordinator version: runner "
                         "version: 404: runner binary not configured"));
    }
    // For the running row, the ended context makes the ticker stop and the loop return; the other
    // row has already returned.
    h.cancel();
    loop.join();  // returns promptly once the context ends
    if (!row.runs) {
      EXPECT_TRUE(h.sleeps.empty());
      EXPECT_EQ(server.RequestCount(), 0u);
    }
  }
}

TEST(RunnerVersion, ErrorTexts) {
  net::testkit::FakeServer server;
  Client c = NewClient(server.URL(), "");
  server.On("GET /runner/version",
            {.status = 404, .body = "runner binary not configured\n"});
  auto v = c.RunnerVersion(base::Context());
  ASSERT_FALSE(v);
  // The trailing newline of the 404 body is dropped from the error text, while a bodyless 503
  // reads "unexpected status".
  EXPECT_EQ(v.error().text(),
            "runner version: 404: runner binary not configured");
  server.On("GET /runner/version", {.status = 503});
  v = c.RunnerVersion(base::Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "runner version: unexpected status 503");
  server.On("GET /runner/version",
            {.body = "{\"version\":\"0.1.0+3.a\",\"sha256\":\"ab\"}"});
  v = c.RunnerVersion(base::Context());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->version, "0.1.0+3.a");
  EXPECT_EQ(v->sha256, "ab");
  server.On("GET /runner/version", {.body = "not json"});
  v = c.RunnerVersion(base::Context());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().text().starts_with("decode runner version response: "))
      << v.error().text();
}

TEST(DownloadRunnerBinary, WritesAnExecutableOrFails) {
  net::testkit::FakeServer server;
  ScratchDir dir;
  Client c = NewClient(server.URL(), "t");
  server.On("GET /runner/binary", {.body = "binary bytes"});
  ASSERT_TRUE(c.DownloadRunnerBinary(base::Context(), dir.File("b")));
  EXPECT_EQ(*base::ReadFile(dir.File("b")), "binary bytes");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("b").c_str(), &st), 0);
  // The downloaded file is made executable with mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  server.On("GET /runner/binary",
            {.status = 404, .body = "runner binary not configured"});
  auto s = c.DownloadRunnerBinary(base::Context(), dir.File("c"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "download runner binary: 404: runner binary not configured");
  // A failed download leaves no file at the target path.
  EXPECT_FALSE(fs::exists(dir.File("c")));
}

}  // namespace
}  // namespace kelvo::runner::self_update_test
