/*
 * Drives the distribution routes over HTTP against a server whose work and runner binaries are
 * small shell scripts that print a version. It covers 404 and 500 for unconfigured or missing
 * files, the exact manifest JSON, version caching counted by version_runs, the cut-off for a slow
 * binary, range requests carrying whole-file digests, and each route's auth. UpdateCheckTest adds
 * a fake channel serving a manifest and a new binary, makes the coordinator's executable a
 * temporary file, and uses LineWaiter to block until the background installer logs the expected
 * lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "api/distribution.h"
#include "api/http_test_fixture.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "net/testkit.h"
#include "testsupport/wait.h"
#include "version/version.h"

namespace kelvo::api {
namespace {

using ::testing::HasSubstr;

// A served binary: a shell script that answers "--version" as told.
std::string Script(std::string_view version_body) {
  // The body becomes the script's second line; once written with mode 0755, the shebang makes it
  // runnable.
  return base::Sprintf("#!/bin/sh\n%s\n", version_body);
}

// Waits for a line the background installation logs.
class LineWaiter {
 public:
  selfupdate::LogFunc Func() {
    // Each line is appended with a newline under the mutex, and notify_all wakes every WaitFor so
    // it can recount.
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
      cv_.notify_all();
    };
  }
  // True once `part` has been logged `times` times.
  bool WaitFor(std::string_view part, int times = 1) {
    std::unique_lock lock(mu_);
    // The predicate reruns on each notification and counts from the start of the text; the result
    // is false if the count is still short at kArrivalDeadline.
    return cv_.wait_for(lock, testsupport::kArrivalDeadline, [&] {
      int seen = 0;
      for (size_t at = text_.find(part); at != std::string::npos;
           at = text_.find(part, at + part.size())) {
        ++seen;
      }
      return seen >= times;
    });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class DistributionTest : public testing::HTTPTest {
 protected:
  void Configure(Server& s) override {
    // The second duration bounds how long a binary's version run may take, as the slow-version
    // test shows by setting it to 50 ms.
    s.distribution().SetTimings(base::Duration(0),
                                testsupport::kArrivalDeadline);
    work_ = dir_.File("kelvo-work");
    ASSERT_TRUE(
        base::WriteFile(work_, Script("echo '  0.1.0+42.abcdef12  '"), 0755));
    s.SetWorkBinary(work_);
    runner_ = dir_.File("kelvo-runner");
    ASSERT_TRUE(base::WriteFile(runner_, Script("echo 0.1.0+7.r"), 0755));
    s.SetRunnerBinary(runner_);
    // An empty URL is what GET /version then reports as "updateUrl".
    s.SetUpdateURL("");
  }

  std::string work_;
  std::string runner_;
};

TEST_F(DistributionTest, UnconfiguredBinariesAnswer404) {
  const std::string runner = MakeToken("runner");
  // Cleared after Configure, yet the route still answers 404, which shows the path is read at
  // request time.
  server_->SetRunnerBinary("");  // read per request
  struct Case {
    const char* path;
    std::string token;
    const char* body;
  };
  // The fixture configures neither update nor CLI binary, so those answer 404 without a token; the
  // runner routes need a runner token.
  const Case cases[] = {
      {"/update/manifest", "", "update binary not configured\n"},
      {"/update/binary", "", "update binary not configured\n"},
      {"/update/cli/manifest", "", "update binary not configured\n"},
      {"/update/cli/binary", "", "update binary not configured\n"},
      {"/runner/version", runner, "runner binary not configured\n"},
      {"/runner/binary", runner, "runner binary not configured\n"},
  };
  for (const auto& c : cases) {
    auto reply = Call("GET", c.path, c.token);
    EXPECT_EQ(reply.status, 404) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    // Error replies are plain text, unlike manifests.
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.path;
  }
  // A configured path whose file is gone is a server error.
  server_->SetCLIBinary(dir_.File("missing"));
  auto reply = Call("GET", "/update/cli/manifest", "");
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body, HasSubstr("no such file or directory"));
}

TEST_F(DistributionTest, ManifestIsCompactWithTheDigestFirst) {
  auto data = base::ReadFile(work_);
  ASSERT_TRUE(data);
  auto reply = Call("GET", "/update/work/manifest", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  // The exact body: compact, digest first, ending in a newline.
  EXPECT_EQ(reply.body,
            base::Sprintf(R"({"sha256":"%s","version":"0.1.0+42.abcdef12"})",
                          base::Sha256Hex(*data)) +
                "\n");
  // The runner's manifest needs a runner token and reads the same way.
  EXPECT_EQ(Call("GET", "/runner/version", "").status, 401);
  reply = Call("GET", "/runner/version", MakeToken("runner"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json().value("version", ""), "0.1.0+7.r");
}

TEST_F(DistributionTest, VersionIsCachedUntilTheFileChanges) {
  const std::string cli = dir_.File("kelvo");
  server_->SetCLIBinary(cli);
  Distribution& dist = server_->distribution();
  struct Case {
    const char* name;
    std::string script;
    bool prefix;  // the digest prefix stands in for the version
    std::string version;
  };
  // Standard error is ignored; no output, a non-zero exit, even after printing a version, and a
  // file that cannot run all fall back to the digest prefix.
  const Case cases[] = {
      {"prints its version", Script("echo 0.1.0+3.aa"), false, "0.1.0+3.aa"},
      {"standard error is not the version",
       Script("echo noise >&2; echo 0.1.0+4.bb"), false, "0.1.0+4.bb"},
      {"prints nothing", Script("true"), true, ""},
      {"fails", Script("echo 0.1.0+5.cc; exit 3"), true, ""},
      {"not a program", "just text\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written beside and renamed over, as a refresh does: a new mtime.
    ASSERT_TRUE(base::WriteFileAtomic(cli, c.script, 0755));
    const std::string want =
        c.prefix ? base::Sha256Hex(c.script).substr(0, 12) : c.version;
    const int runs = dist.version_runs();
    auto reply = Call("GET", "/update/cli/manifest", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json().value("version", ""), want);
    // One run for the new file; the repeated request adds none.
    EXPECT_EQ(dist.version_runs(), runs + 1);
    // Cached: the binary is not run again while its file stays.
    reply = Call("GET", "/update/cli/manifest", "");
    EXPECT_EQ(reply.json().value("version", ""), want);
    EXPECT_EQ(dist.version_runs(), runs + 1);
  }
}

TEST_F(DistributionTest, SlowVersionIsCutOffAtTheLimit) {
  const std::string slow = dir_.File("slow");
  // exec replaces the shell with sleep, so the sleeping process is the one the limit has to stop.
  const std::string script = Script("exec sleep 600");
  ASSERT_TRUE(base::WriteFile(slow, script, 0755));
  server_->distribution().SetTimings(base::Duration(0),
                                     std::chrono::milliseconds(50));
  // Past the 50 ms limit the version is empty, and the manifest falls back to the digest prefix.
  EXPECT_EQ(server_->distribution().BinaryVersion(slow), "");
  server_->SetCLIBinary(slow);
  auto reply = Call("GET", "/update/cli/manifest", "");
  EXPECT_EQ(reply.json().value("version", ""),
            base::Sha256Hex(script).substr(0, 12));
}

TEST_F(DistributionTest, BinaryServesRangesWithTheWholeDigest) {
  // 1000 bytes cycling a to z, so the slice a range returns can be checked against its exact
  // position.
  std::string body(1000, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(base::WriteFileAtomic(work_, body, 0755));
  net::HeaderMap headers;
  // The range is inclusive: bytes 0 to 99 are 100 bytes, answered with 206.
  headers.Set("Range", "bytes=0-99");
  auto r = net::testkit::Do(http_->Address(), "GET", "/update/work/binary", "",
                            headers);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, body.substr(0, 100));
  // The header digest is of the whole file, not of the 100 bytes sent.
  EXPECT_EQ(r->headers.Get("X-Kelvo-Sha256"), base::Sha256Hex(body));
  EXPECT_EQ(r->headers.Get("Content-Type"), "application/octet-stream");

  r = net::testkit::Do(http_->Address(), "GET", "/update/work/binary");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  // Last-Modified comes from the file's mtime.
  EXPECT_FALSE(r->headers.Get("Last-Modified").empty());
}

TEST_F(DistributionTest, RunnerBinaryCarriesItsOwnHeader) {
  net::HeaderMap headers;
  headers.Set("Authorization", "Bearer " + MakeToken("runner"));
  auto r =
      net::testkit::Do(http_->Address(), "GET", "/runner/binary", "", headers);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto data = base::ReadFile(runner_);
  ASSERT_TRUE(data);
  EXPECT_EQ(r->headers.Get("X-Runner-Sha256"), base::Sha256Hex(*data));
  // The runner route sets only its own digest header.
  EXPECT_EQ(r->headers.Get("X-Kelvo-Sha256"), "");
}

TEST_F(DistributionTest, VersionRouteNamesTheChannel) {
  auto reply = Call("GET", "/version", admin_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, base::Sprintf(R"({"updateUrl":"","version":%q})",
                                      version::String()) +
                            "\n");
  // Even the version route needs a token.
  EXPECT_EQ(Call("GET", "/version", "").status, 401);
}

TEST_F(DistributionTest, UpdateCheckWithoutAChannel) {
  auto reply = Call("POST", "/update/check", admin_);
  EXPECT_EQ(reply.status, 503);
  // The fixture sets no update options, so the check answers 503 with a JSON error.
  EXPECT_EQ(reply.body, "{\"error\":\"self-update is not configured\"}\n");
  // Only an administrator may run the check; a user token gets 403.
  EXPECT_EQ(Call("POST", "/update/check", MakeToken("user")).status, 403);
}

// POST /update/check against a channel, with the coordinator's own file a
// temporary copy.
class UpdateCheckTest : public DistributionTest {
 protected:
  void Configure(Server& s) override {
    DistributionTest::Configure(s);
    self_ = dir_.File("kelvo-coordinator");
    // The coordinator's file starts as kOld, and the channel serves kNew as the binary to install.
    ASSERT_TRUE(base::WriteFile(self_, kOld, 0755));
    channel_.On("GET /binary", {.body = kNew});
    auto opts = std::make_shared<selfupdate::Options>();
    opts->base_url = channel_.URL();
    // Against this build number, the manifests' "+5" versions count as the equal build and "+9" as
    // newer.
    opts->local_version = 5;
    opts->exe_path = self_;
    opts->no_exec = true;
    // The installer's log lines go to lines_, which the tests wait on.
    opts->logf = lines_.Func();
    // Kept so tests can flip frozen between calls; the server holds the same object, so changes
    // take effect on the next check.
    opts_ = opts;
    s.SetUpdateOptions(opts);
  }

  void Publish(std::string_view version, std::string_view sha) {
    channel_.On(
        "GET /manifest",
        {.body = base::Sprintf(R"({"version":%q,"sha256":%q})", version, sha)});
  }

  const std::string kOld = "#!/bin/sh\necho 0.1.0+5.old\n";
  const std::string kNew = "#!/bin/sh\necho 0.1.0+5.new\n";
  std::string self_;
  net::testkit::FakeServer channel_;
  LineWaiter lines_;
  std::shared_ptr<selfupdate::Options> opts_;
};

TEST_F(UpdateCheckTest, AnswersByStatusAndForce) {
  const std::string new_sha = base::Sha256Hex(kNew);
  const std::string old_sha = base::Sha256Hex(kOld);
  struct Case {
    const char* name;
    std::string version, sha;
    const char* body;
    bool frozen;
    int status;
    const char* reply;
  };
  // force makes an equal build available, but a manifest whose digest matches the current file
  // stays up-to-date even when forced. frozen withholds any available update and clears "forced".
  // A malformed body counts as no body, and a manifest without a digest is a 500.
  const Case cases[] = {
      {"equal build, no body", "0.1.0+5.n", new_sha, "", false, 200,
       R"({"status":"up-to-date","available":false,"frozen":false,"updated":false,"forced":false})"},
      {"equal build, malformed body", "0.1.0+5.n", new_sha, "{force", false,
       200,
       R"({"status":"up-to-date","available":false,"frozen":false,"updated":false,"forced":false})"},
      {"equal build, force false", "0.1.0+5.n", new_sha, R"({"force":false})",
       false, 200,
       R"({"status":"up-to-date","available":false,"frozen":false,"updated":false,"forced":false})"},
      {"same digest, forced", "0.1.0+9.n", old_sha, R"({"force":true})", false,
       200,
       R"({"status":"up-to-date","available":false,"frozen":false,"updated":false,"forced":false})"},
      {"frozen", "0.1.0+9.n", new_sha, "", true, 200,
       R"({"status":"withheld","available":true,"frozen":true,"updated":false,"forced":false})"},
      {"frozen and forced", "0.1.0+5.n", new_sha, R"({"force":true})", true,
       200,
       R"({"status":"withheld","available":true,"frozen":true,"updated":false,"forced":false})"},
      {"manifest without digest", "0.1.0+9.n", "", "", false, 500,
       R"({"error":"update: manifest has no sha256"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.version, c.sha);
    opts_->frozen = c.frozen;
    auto reply = Call("POST", "/update/check", admin_, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, std::string(c.reply) + "\n");
  }
  // An unpublished manifest (404) is reported as a 500 with the channel error.
  channel_.On("GET /manifest", {.status = 404});
  opts_->frozen = false;
  auto reply = Call("POST", "/update/check", admin_);
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.json().value("error", ""),
              HasSubstr("update channel not published by this server"));
  // Nothing was installed by any of them.
  EXPECT_EQ(base::ReadFile(self_).value_or(""), kOld);
}

TEST_F(UpdateCheckTest, ForcedCheckInstallsInTheBackground) {
  Publish("0.1.0+5.n", base::Sha256Hex(kNew));
  // An equal build is installed only because force is set.
  auto reply = Call("POST", "/update/check", admin_, R"({"force":true})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      std::string(
          R"({"status":"updating","available":true,"frozen":false,"updated":true,"forced":true})") +
          "\n");
  // The reply comes before installation, so the test must wait for the installer's log.
  ASSERT_TRUE(lines_.WaitFor("self-update: installed 0.1.0+5.n"))
      << lines_.text();
  EXPECT_THAT(lines_.text(),
              HasSubstr("self-update: ⚠ FORCED DOWNGRADE — replacing running "
                        "build 5 with older/equal build 5"));
  EXPECT_EQ(base::ReadFile(self_).value_or(""), kNew);
  // The replaced file is kept beside the new one with a ".bak" suffix.
  EXPECT_EQ(base::ReadFile(self_ + ".bak").value_or(""), kOld);
}

TEST_F(UpdateCheckTest, BackgroundFailureIsLogged) {
  // A well-formed 64-character digest that kNew cannot match, so the check says "updating" and the
  // download then fails.
  Publish("0.1.0+9.n", std::string(64, 'b'));  // the download will not match
  auto reply = Call("POST", "/update/check", admin_);
  EXPECT_EQ(reply.json().value("status", ""), "updating");
  // No body was sent, so the check is not forced.
  EXPECT_FALSE(reply.json().value("forced", true));
  ASSERT_TRUE(lines_.WaitFor(
      "self-update: operator-triggered check failed: checksum mismatch"))
      << lines_.text();
  EXPECT_EQ(base::ReadFile(self_).value_or(""), kOld);
}

TEST_F(UpdateCheckTest, FinishedInstallationThreadsAreJoined) {
  Publish("0.1.0+9.n", std::string(64, 'b'));  // each installation fails
  Distribution& dist = server_->distribution();
  for (int i = 1; i <= 4; ++i) {
    auto reply = Call("POST", "/update/check", admin_);
    ASSERT_EQ(reply.json().value("status", ""), "updating") << i;
    // The waiter counts failure lines across the whole log, so round i waits for the i-th.
    ASSERT_TRUE(lines_.WaitFor("operator-triggered check failed", i))
        << lines_.text();
    // This check's thread has finished and is held until the next check
    // joins it; the earlier ones are gone.
    EXPECT_EQ(dist.applies_held(), 1) << i;
  }
}

}  // namespace
}  // namespace kelvo::api
