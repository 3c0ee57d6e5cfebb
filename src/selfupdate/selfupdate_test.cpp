#include "selfupdate/selfupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/loop.h"
#include "net/client.h"
#include "net/testkit.h"
#include "proc/proc.h"

namespace kelvo::selfupdate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kOld = "#!/bin/sh\necho old program\n";
const std::string kNew = "#!/bin/sh\necho new program\n";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "kelvo-selfupdate-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : "<missing>";
}

bool Exists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

// Collects the progress lines of one use of the client.
class Lines {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    };
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string ManifestJSON(std::string_view version, std::string_view sha) {
  return base::Sprintf(R"({"version":%q,"sha256":%q})", version, sha);
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::GlobalInit();
    exe_ = dir_.File("prog");
    ASSERT_TRUE(base::WriteFile(exe_, kOld, 0755));
    channel_.On("GET /binary", {.body = kNew});
  }

  void Publish(std::string_view version, std::string_view sha) {
    channel_.On("GET /manifest", {.body = ManifestJSON(version, sha)});
  }

  Options Opts(int64_t local) {
    Options o;
    o.base_url = channel_.URL() + "/";
    o.local_version = local;
    o.exe_path = exe_;
    o.logf = lines_.Func();
    o.no_exec = true;
    return o;
  }

  base::Context ctx_;
  TempDir dir_;
  std::string exe_;
  net::testkit::FakeServer channel_;
  Lines lines_;
};

TEST_F(ChannelTest, DecidesByBuildAndDigest) {
  const std::string new_sha = base::Sha256Hex(kNew);
  std::string upper_old = base::Sha256Hex(kOld);
  for (char& c : upper_old) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string version;
    std::string sha;
    int64_t local;
    bool force, frozen;
    bool applied;
    const char* status;
    const char* log;  // a line expected, "" for none at all
  };
  const Case cases[] = {
      {"newer", "0.1.0+5.abc", new_sha, 3, false, false, true, "available",
       "self-update: newer build 5 > 3 (0.1.0+5.abc); downloading"},
      {"local build 0 takes any numbered build", "0.1.0+7.abc", new_sha, 0,
       false, false, true, "available", "newer build 7 > 0"},
      {"older", "0.1.0+2.abc", new_sha, 3, false, false, false, "up-to-date",
       ""},
      {"equal build, other digest", "0.1.0+3.abc", new_sha, 3, false, false,
       false, "up-to-date", ""},
      {"equal build forced", "0.1.0+3.abc", new_sha, 3, true, false, true,
       "available",
       "self-update: ⚠ FORCED DOWNGRADE — replacing running build 3 with "
       "older/equal "
       "build 3 (0.1.0+3.abc) by explicit operator request; sha256 integrity "
       "check "
       "still enforced"},
      {"no build number", "0.1.0", new_sha, 3, false, false, false,
       "up-to-date",
       "self-update: channel reports no comparable version (\"0.1.0\"); "
       "skipping"},
      {"no build number, forced", "dev", new_sha, 3, true, false, false,
       "up-to-date", "channel reports no comparable version (\"dev\")"},
      {"non-integer build", "0.1.0+x1.abc", new_sha, 3, false, false, false,
       "up-to-date", "no comparable version"},
      {"same digest in capitals", "0.1.0+9.abc", upper_old, 3, false, false,
       false, "up-to-date", ""},
      {"frozen, installable", "0.1.0+5.abc", new_sha, 3, false, true, false,
       "available",
       "self-update: build 5 vs running 3 (0.1.0+5.abc) available but WITHHELD "
       "— "
       "updates are frozen"},
      {"frozen, nothing to install", "0.1.0+2.abc", new_sha, 3, false, true,
       false, "up-to-date", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFile(exe_, kOld, 0755));
    std::filesystem::remove(exe_ + ".bak");
    Lines lines;
    Publish(c.version, c.sha);
    Options o = Opts(c.local);
    o.logf = lines.Func();
    o.force = c.force;
    o.frozen = c.frozen;

    StatusReport status = CheckStatus(ctx_, o);
    EXPECT_EQ(status.status, c.status);
    EXPECT_FALSE(status.error.has_value());

    auto applied = CheckOnce(ctx_, o);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, c.applied);
    EXPECT_EQ(Read(exe_), c.applied ? kNew : kOld);
    EXPECT_EQ(Exists(exe_ + ".bak"), c.applied);
    if (c.applied) {
      EXPECT_EQ(Read(exe_ + ".bak"), kOld);
      EXPECT_THAT(lines.text(),
                  HasSubstr("self-update: installed " + c.version +
                            "; not re-exec'ing (the next invocation runs it)"));
    }
    EXPECT_FALSE(Exists(exe_ + ".new"));
    if (*c.log == '\0' && !c.applied) {
      EXPECT_EQ(lines.text(), "");
    } else {
      EXPECT_THAT(lines.text(), HasSubstr(c.log));
    }
  }
}

TEST_F(ChannelTest, FailuresLeaveTheProgramAlone) {
  struct Case {
    const char* name;
    net::testkit::Reply manifest;
    const char* error;  // a part of the error's text
    bool not_published;
  };
  const std::string wrong = std::string(64, 'a');
  const Case cases[] = {
      {"404",
       {.status = 404, .body = "404 page not found\n"},
       "update channel not published by this server",
       true},
      {"500", {.status = 500, .body = "boom"}, "/manifest: status 500", false},
      {"no sha256 even when older",
       {.body = R"({"version":"0.1.0+1.a"})"},
       "update: manifest has no sha256",
       false},
      {"not JSON", {.body = "<html>"}, "fetch manifest from", false},
      {"digest mismatch",
       {.body = ManifestJSON("0.1.0+9.a", wrong)},
       "checksum mismatch for",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel_.On("GET /manifest", c.manifest);
    Options o = Opts(3);
    auto applied = CheckOnce(ctx_, o);
    ASSERT_FALSE(applied);
    EXPECT_THAT(applied.error().text(), HasSubstr(c.error));
    EXPECT_EQ(base::Is(applied.error(), ErrNotPublished), c.not_published);
    EXPECT_EQ(Read(exe_), kOld);
    EXPECT_FALSE(Exists(exe_ + ".new"));
    EXPECT_FALSE(Exists(exe_ + ".bak"));
    // The status never downloads, so a bad download still looks available.
    const bool mismatch = std::string(c.name) == "digest mismatch";
    StatusReport status = CheckStatus(ctx_, o);
    EXPECT_EQ(status.status, mismatch ? "available" : "up-to-date");
    if (!mismatch) {
      ASSERT_TRUE(status.error.has_value());
      EXPECT_THAT(status.error->text(), HasSubstr(c.error));
    }
  }
  // The mismatch names both digests.
  channel_.On("GET /manifest", {.body = ManifestJSON("0.1.0+9.a", wrong)});
  auto applied = CheckOnce(ctx_, Opts(3));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(),
            base::Sprintf("checksum mismatch for %s/binary: got %s want %s",
                          channel_.URL(), base::Sha256Hex(kNew), wrong));
}

TEST_F(ChannelTest, UnconfiguredDoesNothing) {
  Options o = Opts(3);
  o.base_url = "";
  auto applied = CheckOnce(ctx_, o);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(CheckStatus(ctx_, o).status, "unconfigured");
  EXPECT_EQ(channel_.RequestCount(), 0u);
}

TEST_F(ChannelTest, ManifestURLNamesTheBinary) {
  channel_.On("GET /elsewhere/prog", {.body = kNew});
  channel_.On("GET /binary", {.status = 500});
  channel_.On("GET /manifest",
              {.body = base::Sprintf(
                   R"({"version":"0.1.0+5.a","sha256":%q,"url":%q})",
                   base::Sha256Hex(kNew), channel_.URL() + "/elsewhere/prog")});
  auto applied = CheckOnce(ctx_, Opts(3));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(Read(exe_), kNew);
}

TEST_F(ChannelTest, UserInformationNeverShown) {
  channel_.On("GET /manifest", {.status = 500});
  Options o = Opts(3);
  o.base_url = "http://bot:s3cret@" + channel_.Address();
  auto applied = CheckOnce(ctx_, o);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(),
            base::Sprintf(
                "fetch manifest from http://REDACTED@%s/manifest: status 500",
                channel_.Address()));

  // A refused connection: the client's own error names the address too.
  o.base_url = "http://bot:s3cret@127.0.0.1:1";
  applied = CheckOnce(ctx_, o);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(applied.error().text(), Not(HasSubstr("bot")));
}

TEST(RedactURLTest, HidesUserInformation) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://u:p@host:8080/update?x=1",
       "https://REDACTED@host:8080/update?x=1"},
      {"https://u@host/update", "https://REDACTED@host/update"},
      {"http://host:7000/update", "http://host:7000/update"},
      {"http://[::1]:7000/update", "http://[::1]:7000/update"},
      {"http://host:port/x", "REDACTED"},
      {"http://a b/x", "REDACTED"},
      {"1http://u:p@h/x", "REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST_F(ChannelTest, DownloadWithTokenStaysWithinTheOrigin) {
  const std::string dest = dir_.File("runner.new");
  const std::string sha = base::Sha256Hex(kNew);
  // Same origin: followed, and the token is sent.
  channel_.On("GET /moved",
              {.status = 302, .headers = {{"Location", "/binary"}}});
  ASSERT_TRUE(DownloadVerifyWithAuth(ctx_, channel_.URL() + "/moved", sha, dest,
                                     "tok"));
  EXPECT_EQ(Read(dest), kNew);
  struct stat sb;
  ASSERT_EQ(::stat(dest.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  auto reqs = channel_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().headers.Get("Authorization"), "Bearer tok");

  // Another origin: not followed, so the token never leaves.
  net::testkit::FakeServer other;
  other.On("GET /binary", {.body = kNew});
  channel_.On(
      "GET /away",
      {.status = 302, .headers = {{"Location", other.URL() + "/binary"}}});
  std::filesystem::remove(dest);
  auto st =
      DownloadVerifyWithAuth(ctx_, channel_.URL() + "/away", sha, dest, "tok");
  ASSERT_FALSE(st);
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_FALSE(Exists(dest));

  // Without a token a redirect is followed anywhere.
  ASSERT_TRUE(DownloadVerify(ctx_, channel_.URL() + "/away", sha, dest));
  EXPECT_EQ(other.RequestCount(), 1u);
  EXPECT_THAT(other.Requests()[0].headers.Get("Authorization"), "");

  // A status other than 200 writes nothing.
  std::filesystem::remove(dest);
  st = DownloadVerify(ctx_, channel_.URL() + "/nothing", sha, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            base::Sprintf("download verify from %s/nothing: status 404",
                          channel_.URL()));
  EXPECT_FALSE(Exists(dest));
}

TEST_F(ChannelTest, LeftoverLinkIsReplacedNotWrittenThrough) {
  const std::string victim = dir_.File("victim");
  ASSERT_TRUE(base::WriteFile(victim, "keep me", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), (exe_ + ".new").c_str()), 0);
  Publish("0.1.0+5.a", base::Sha256Hex(kNew));
  auto applied = CheckOnce(ctx_, Opts(3));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(Read(victim), "keep me");
  EXPECT_EQ(Read(exe_), kNew);
  EXPECT_FALSE(Exists(exe_ + ".new"));
}

TEST_F(ChannelTest, TwoAttemptsAtOnceInstallOnce) {
  Publish("0.1.0+5.a", base::Sha256Hex(kNew));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  channel_.OnHandler("GET /binary",
                     [released](net::ResponseWriter& w, net::ServerRequest&) {
                       released.wait();
                       net::WriteText(w, 200, kNew);
                     });
  auto first =
      std::async(std::launch::async, [&] { return CheckOnce(ctx_, Opts(3)); });
  ASSERT_TRUE(
      channel_.WaitForRequests(2));  // the manifest, then the slow download
  auto second =
      std::async(std::launch::async, [&] { return CheckOnce(ctx_, Opts(3)); });
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(*a);
  EXPECT_FALSE(*b);  // it waited, then found itself current
  EXPECT_EQ(base::Sha256Hex(Read(exe_)), base::Sha256Hex(kNew));
  EXPECT_EQ(Read(exe_ + ".bak"), kOld);
  EXPECT_FALSE(Exists(exe_ + ".new"));
}

TEST_F(ChannelTest, RunChecksOnEveryTickAndLogsErrors) {
  channel_.On("GET /manifest", {.status = 500});
  base::ManualTicker ticks;
  Options o = Opts(3);
  o.interval = std::chrono::hours(24);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto done = std::async(std::launch::async, [&, c = ctx] {
    selfupdate::Run(c, o, ticks.Factory());
  });
  ASSERT_TRUE(ticks.Fire());
  EXPECT_EQ(ticks.first_delay(), std::chrono::seconds(30));
  EXPECT_EQ(ticks.period(), std::chrono::hours(24));
  EXPECT_EQ(lines_.text(),
            base::Sprintf("self-update: fetch manifest from %s/manifest: "
                          "status 500\n",
                          channel_.URL()));
  Publish("0.1.0+5.a", base::Sha256Hex(kNew));
  ASSERT_TRUE(ticks.Fire());
  EXPECT_EQ(Read(exe_), kNew);
  cancel();
  done.get();

  // No loop without an interval.
  o.interval = base::Duration(0);
  selfupdate::Run(ctx_, o, ticks.Factory());
  EXPECT_EQ(ticks.passes_ended(), 2u);
}

// The helper program updates itself from the channel and re-executes.
using ReExecTest = ChannelTest;

TEST_F(ReExecTest, NewImageGetsTheSameArgumentsAndNoDescriptors) {
  const std::string script =
      "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\nexec ls "
      "/proc/self/fd\n";
  channel_.On("GET /binary", {.body = script});
  Publish("0.1.0+9.abc", base::Sha256Hex(script));
  base::Result<proc::Outcome> out;
  std::filesystem::copy_file(KELVO_EXEC_HELPER, exe_,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string old = Read(exe_);
  proc::Command cmd;
  cmd.argv = {exe_, channel_.URL(), "--flag", "two words"};
  cmd.env = proc::Environ();
  out = proc::Run(ctx_, cmd);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->exit_code, 0) << out->output;
  EXPECT_THAT(out->output,
              HasSubstr("self-update: installed 0.1.0+9.abc; re-exec\n"));
  // ls holds one descriptor of its own (the directory it lists); anything
  // the old image had open would show up beside it.
  EXPECT_THAT(out->output,
              HasSubstr("arg:" + channel_.URL() +
                        "\narg:--flag\narg:two words\n0\n1\n2\n3\n"));
  EXPECT_THAT(out->output, Not(HasSubstr("\n4\n")));
  EXPECT_EQ(Read(exe_), script);
  EXPECT_EQ(Read(exe_ + ".bak"), old);
  EXPECT_FALSE(Exists(exe_ + ".new"));
}

TEST_F(ReExecTest, FailedReExecExitsZero) {
  const std::string junk = "this is not a program\n";
  channel_.On("GET /binary", {.body = junk});
  Publish("0.1.0+9.abc", base::Sha256Hex(junk));
  std::filesystem::copy_file(KELVO_EXEC_HELPER, exe_,
                             std::filesystem::copy_options::overwrite_existing);
  proc::Command cmd;
  cmd.argv = {exe_, channel_.URL()};
  cmd.env = proc::Environ();
  auto out = proc::Run(ctx_, cmd);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->exit_code, 0) << out->output;
  EXPECT_THAT(out->output, HasSubstr("self-update: re-exec failed ("));
  EXPECT_THAT(out->output, HasSubstr("); exiting for supervisor restart"));
  EXPECT_THAT(out->output, Not(HasSubstr("not applied")));
  EXPECT_EQ(Read(exe_), junk);
}

}  // namespace
}  // namespace kelvo::selfupdate
