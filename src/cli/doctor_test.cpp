/*
 * Tests for the doctor command and its helpers, run against a fake coordinator HTTP server whose
 * routes each test sets. DoctorTest calls doctorWithOpts with fixed seams (own version, a
 * one-second probe stall) and a commit-log source that can be injected, then compares the full
 * output, the table slice, or the returned error. Other suites test the helpers directly: drift
 * notes, humanAge, the channel manifest probe, each queue and pipeline check, and git log parsing
 * in a scratch repository. Fake routes are replaced by later On calls and consumed in order by
 * OnSequence or AnswerInTurn, so a test's route setup must precede each call it affects.
 */
#include "cli/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/doctor_checks.h"
#include "cli/listing_test_util.h"
#include "proc/proc.h"
#include "testsupport/tools.h"
#include "testsupport/wait.h"

namespace kelvo::cli {
namespace {

using json = nlohmann::json;
using version::CommitEntry;

// A commit log source that counts its calls.
struct FakeLog {
  // Either the entries returned on every call or a failure, which makes the source report that no
  // log is available.
  base::Result<std::vector<CommitEntry>> entries;
  int calls = 0;
  // The returned callback captures `this`, so the FakeLog must outlive every use of the source.
  CommitLogSource Source() {
    return [this](const base::Context&, int count) {
      // Asserts that doctor always asks the log source for 50 entries.
      EXPECT_EQ(count, 50);
      ++calls;
      return entries;
    };
  }
};

class DoctorTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    // Tightening the config dir and file permissions keeps the insecure-permissions error out of
    // every test that does not loosen them on purpose.
    chmod(dir_.c_str(), 0700);
    chmod((dir_ + "/config.json").c_str(), 0600);
    // By default the coordinator reports the same version as the CLI and has empty worker, task
    // and pipeline lists, so doctor reports no drift and every check prints its all-clear.
    server_.On("GET /version", {.body = R"({"version":"0.1.0+42.c42"})"});
    server_.On("GET /workers", {.body = "[]"});
    server_.On("GET /tasks", {.body = "[]"});
    server_.On("GET /pipelines", {.body = "[]"});
  }
  void Workers(const json& list) {
    server_.On("GET /workers", {.body = list.dump()});
  }

  CmdRun Doctor(const Args& args, const CommitLogSource& log = {}) {
    apiclient::Client client = apiclient::NewClient(server_.URL(), "");
    return DoctorWith(client, args, log);
  }
  CmdRun DoctorWith(const apiclient::Client& client, const Args& args,
                    const CommitLogSource& log = {}) {
    std::ostringstream out, err;
    // Only the error stream is redirected. Standard output goes to `out` through the explicit
    // stream argument.
    StreamsOverride io(nullptr, nullptr, &err);
    // The fallback log always fails. It is declared in this scope so it outlives the
    // doctorWithOpts call that uses its source.
    FakeLog none{base::Fail("no log")};
    DoctorSeams seams{.own_version = "0.1.0+42.c42",
                      .probe_stall = std::chrono::seconds(1)};
    base::Status st = doctorWithOpts(base::Context(), client, args, out,
                                     log ? log : none.Source(), seams);
    return CmdRun{std::move(st), out.str(), err.str()};
  }
  // The table: the lines from the header up to the first section line.
  static std::string Table(const std::string& out) {
    // If neither end marker is found, `end` is npos and substr returns everything from the header
    // onward.
    size_t start = out.find("COMPONENT");
    size_t end = out.find("all queued tasks", start);
    // When the worker list is unavailable, the routing check prints "queued-task routing not
    // checked" instead of its all-clear, so that line ends the table.
    if (end == std::string::npos) end = out.find("queued-task routing", start);
    return out.substr(start, end - start);
  }
};

TEST_F(DoctorTest, CleanFleetWithoutChannel) {
  Workers(
      json::array({{{"id", "w1"},
                    {"name", "build7:lead"},
                    {"capabilities", {"can-code"}},
                    {"maxTier", 50},
                    {"lastHeartbeat", kListingNow - 5},
                    {"metadata", {{"version", "0.1.0+42.c42"}}}},
                   {{"id", "w2"},
                    {"name", ""},
                    {"lastHeartbeat", kListingNow - 90},
                    {"capabilities", {"can-code"}}},
                   {{"id", "w3"}, {"name", "old"}, {"capabilities", {"x"}}}}));
  // w2 was last seen 90 s ago and humanAge floors this to "1m". w3 has no heartbeat, so it shows
  // "never". w2 has an empty name, so its row falls back to its id.
  CmdRun run = Doctor({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out,
            "local\n"
            "  CLI version   0.1.0+42.c42\n"
            "  config        " +
                dir_ +
                "/config.json\n"
                "  coordinator   http://localhost:7000\n"
                "  worker        w-1\n"
                "  project       proj\n"
                "\n"
                "COMPONENT           VERSION                           NOTE\n"
                "CLI                 0.1.0+42.c42                      \n"
                "coordinator         0.1.0+42.c42                      \n"
                "worker build7:lead  0.1.0+42.c42                      \n"
                "worker w2           (not reported, last seen 1m ago)  \n"
                "worker old          (not reported, never)             \n"
                "all queued tasks are routable to the current fleet\n"
                "role health: no queued work to classify\n"
                "no queued tasks are blocked by failed dependencies\n"
                "no pipelines are approved and awaiting land\n"
                "no active pipelines are stalled\n");
}

TEST_F(DoctorTest, ChannelBelowTheRunningBuildStrandsTheHost) {
  net::testkit::FakeServer channel;
  channel.On("GET /manifest", {.body = R"({"version":"0.1.0+40.c40"})"});
  // The log would be consulted only for drift notes. Stranded rows skip it, as the call-count
  // assertion below checks.
  FakeLog log{std::vector<CommitEntry>{{"c42", "top"}}};
  CmdRun run = Doctor({"--channel", channel.URL()}, log.Source());
  EXPECT_EQ(run.Error(),
            "host is stranded: channel build is lower than running component "
            "— updates will be declined silently");
  const std::string stranded =
      "stranded by channel 40 < build 42 — this host will decline updates "
      "from this channel and appear up to date";
  EXPECT_EQ(Table(run.out),
            "COMPONENT    VERSION       NOTE\n"
            "CLI          0.1.0+42.c42  " +
                stranded +
                "\n"
                "coordinator  0.1.0+42.c42  " +
                stranded +
                "\n"
                "channel      0.1.0+40.c40  read from " +
                channel.URL() + "\n");
  EXPECT_EQ(log.calls, 0);  // stranded rows get no drift note

  // Advertised by the coordinator, with a password in the address; an
  // empty manifest version strands nothing.
  channel.On("GET /manifest", {.body = R"({"version":"","sha256":"ab"})"});
  std::string url = channel.URL();
  // Inserts credentials after the scheme's "//" so the test can check that the password is masked
  // as "***" and never printed.
  url.insert(url.find("//") + 2, "bot:s3cret@");
  server_.On(
      "GET /version",
      {.body = json{{"version", "0.1.0+42.c42"}, {"updateUrl", url}}.dump()});
  // An empty channel version produces "(not reported, never)" in the table and no stranded error,
  // so the run succeeds.
  run = Doctor({});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_NE(run.out.find("channel      (not reported, never)  read from "
                         "http://bot:***@"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("s3cret"), std::string::npos);
}

TEST_F(DoctorTest, DriftAndItsCommitLog) {
  Workers(json::array({{{"id", "w1"},
                        {"name", "slow"},
                        {"metadata", {{"version", "0.1.0+41.c40"}}}}}));
  // The worker runs c40 and the log has c42 and c41 above it, which gives "2 merged changes". The
  // trailing "(#12)" moves outside the quoted subject.
  FakeLog log{std::vector<CommitEntry>{
      {"c42", "fix the thing (#12)"}, {"c41", "middle"}, {"c40", "base"}}};
  CmdRun run = Doctor({}, log.Source());
  EXPECT_EQ(run.Error(), "version drift detected: some components are behind");
  EXPECT_NE(run.out.find("worker slow  0.1.0+41.c40  behind: 2 merged changes "
                         "not running here, incl. c42 \"fix the thing\" "
                         "(#12)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(log.calls, 1);

  // Insecure permissions win over drift.
  chmod((dir_ + "/config.json").c_str(), 0644);
  run = Doctor({}, log.Source());
  EXPECT_EQ(run.Error(),
            "insecure config permissions: 1 path(s) readable beyond their "
            "owner, starting with " +
                dir_ + "/config.json");
  EXPECT_TRUE(run.out.ends_with("run: chmod 600 " + dir_ + "/config.json\n"))
      << run.out;
}

TEST_F(DoctorTest, UnreachableCoordinatorAndErrorCells) {
  // 40 characters of prefix and a detail of 20 or 21.
  const std::string prefix = "coordinator version: GET /version: 500: ";
  for (size_t n : {20, 21}) {
    SCOPED_TRACE(n);
    server_.On("GET /version", {.status = 500, .body = std::string(n, 'x')});
    CmdRun run = Doctor({});
    ASSERT_TRUE(run.status) << run.Error();
    const std::string text = prefix + std::string(n, 'x');
    const std::string shown = n == 20 ? text : text.substr(0, 57) + "...";
    EXPECT_NE(run.out.find("coordinator  (unavailable: " + shown + ")"),
              std::string::npos)
        << run.out;
  }

  // Nothing listens: every section still runs.
  net::testkit::FakeServer gone;
  const std::string url = gone.URL();
  // The server is stopped after its URL is taken, so requests to that address fail at the
  // connection and doctor must still run every section.
  gone.Stop();
  apiclient::Client client = apiclient::NewClient(url, "");
  CmdRun run = DoctorWith(client, {});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_NE(run.out.find("coordinator  (unavailable: coordinator version: do "
                         "GET /version: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("channel"), std::string::npos);
  EXPECT_NE(run.out.find("workers      (unavailable: list workers: do GET "),
            std::string::npos);
  EXPECT_NE(run.out.find("\nqueued-task routing not checked: the worker list "
                         "is unavailable\nwarning: could not fetch queued "
                         "tasks for dependency check: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nwarning: could not fetch active pipelines: "),
            std::string::npos);
}

TEST_F(DoctorTest, AFailedTableWriteEndsTheCommand) {
  apiclient::Client client = apiclient::NewClient(server_.URL(), "");
  std::ostringstream out;
  // With badbit set, every write to `out` fails. doctor must report the table write as its error
  // and stop before the pipeline checks.
  out.setstate(std::ios::badbit);
  base::Status st = doctorWithOpts(base::Context(), client, {}, out, {},
                                   {.own_version = "0.1.0+42.c42"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write output: doctor table");
  // No section ran after the table.
  for (const auto& r : server_.Requests()) {
    EXPECT_NE(r.path, "/pipelines") << r.target;
  }
}

// Tests the drift note against build 42 with a log whose newest entry is c3. The count is the
// number of entries above the running commit. A running commit at the head or absent from the log
// gives a bare "behind". A missing commit, a failed log or an empty log each give a parenthesised
// reason. A build that is not behind, or a build number that cannot be parsed, such as "4x" or 0,
// gives "".
TEST(DoctorNotesTest, DriftNoteWithConsequence) {
  const std::vector<CommitEntry> log = {
      {"c3", "newest (#12)"}, {"c2", "middle"}, {"c1", "oldest"}};
  struct Case {
    std::string version;
    base::Result<std::vector<CommitEntry>> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0.1.0+41.c1", log,
       "behind: 2 merged changes not running here, incl. c3 \"newest\" (#12)"},
      {"0.1.0+41.c2", log,
       "behind: 1 merged change not running here, incl. c3 \"newest\" (#12)"},
      {"0.1.0+41.c3", log, "behind"},
      {"0.1.0+41.c9", log, "behind"},
      {"0.1.0+41", log, "behind (could not parse running commit)"},
      {"0.1.0+41.c1", base::Fail("not a git repository"),
       "behind (no commit log available)"},
      {"0.1.0+41.c1", std::vector<CommitEntry>{},
       "behind (no commit log available)"},
      {"0.1.0+42.c1", log, ""},
      {"0.1.0+4x.c1", log, ""},
      {"0.1.0+0.c1", log, ""},
      {"0.1.0+41.c1", std::vector<CommitEntry>{{"c0", "(#5)"}, {"c1", "x"}},
       "behind: 1 merged change not running here, incl. c0 (#5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto source = [&](const base::Context&, int) { return c.entries; };
    EXPECT_EQ(driftNoteWithConsequence(base::Context(), c.version, 42, source),
              c.want);
  }
  // Trailing references, including comma-separated groups and trailing spaces, are removed. A
  // reference at the front is kept.
  EXPECT_EQ(trimTrailingIssueRefs("fix it (#1, #22)  "), "fix it");
  EXPECT_EQ(trimTrailingIssueRefs("(#1) in front"), "(#1) in front");
}

TEST(DoctorNotesTest, HumanAge) {
  const int64_t now = 1000000;
  // Ages are floored to the largest whole unit, for example 3599 s gives "59m". A negative age
  // clamps to "0s", and a timestamp of 0 reads "never".
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {59, "59s"},    {60, "1m"},    {3599, "59m"}, {3600, "1h"},
      {86399, "23h"}, {86400, "1d"}, {-5, "0s"},
  };
  for (const auto& [age, want] : cases) {
    EXPECT_EQ(humanAge(now - age, now), want) << age;
  }
  EXPECT_EQ(humanAge(0, now), "never");
}

class ChannelProbeTest : public ::testing::Test {
 protected:
  net::testkit::FakeServer channel_;
};

TEST_F(ChannelProbeTest, DeadlinesAndAddress) {
  // The answer comes later than either bound below waits.
  channel_.On("GET /manifest", {.delay = 2 * testsupport::kArrivalDeadline});
  auto start = std::chrono::steady_clock::now();
  auto got = fetchChannelManifest(base::Context(), channel_.URL(),
                                  std::chrono::milliseconds(100),
                                  std::chrono::seconds(60));
  EXPECT_EQ(got.error().text(),
            "channel manifest: unreachable after 100ms: context deadline "
            "exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::kArrivalDeadline);

  // No deadline of its own: the stall limit ends a held answer.
  start = std::chrono::steady_clock::now();
  // A zero deadline means no deadline, and the one-second stall limit then ends the held reply
  // with an error.
  got = fetchChannelManifest(base::Context(), channel_.URL(),
                             std::chrono::seconds(0), std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("channel manifest: "))
      << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::kArrivalDeadline);

  // The address is used as given: a trailing slash doubles.
  channel_.AnswerInTurn({{.body = R"({"version":"0.1.0+7.abc","x":1})"}});
  // The address is joined without normalising, so the request target becomes "//manifest". Extra
  // manifest fields are ignored.
  got = fetchChannelManifest(base::Context(), channel_.URL() + "/", {}, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "0.1.0+7.abc");
  EXPECT_EQ(channel_.Requests().back().target, "//manifest");

  struct Case {
    net::testkit::Reply reply;
    std::string want_error;  // prefix
  };
  const std::vector<Case> cases = {
      {{.status = 404}, "channel manifest: status 404"},
      {{.body = "not json"}, "channel manifest decode: "},
      {{.body = "[1]"}, "channel manifest decode: "},
      {{.body = std::string(2 << 20, ' ')}, "channel manifest: "},
  };
  for (const Case& c : cases) {
    channel_.AnswerInTurn({c.reply});
    got = fetchChannelManifest(base::Context(), channel_.URL(), {}, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.want_error))
        << got.error().text();
  }
}

class DoctorChecksTest : public ListingTest {
 protected:
  // Runs a three-argument check against the fake server and returns its output. The routing check
  // takes extra arguments and is called directly.
  std::string Run(void (*check)(const base::Context&, const apiclient::Client&,
                                std::ostream&)) {
    apiclient::Client client = apiclient::NewClient(server_.URL(), "");
    std::ostringstream out;
    check(base::Context(), client, out);
    return out.str();
  }
};

TEST_F(DoctorChecksTest, Unroutable) {
  server_.On("GET /tasks", {.body = R"([
    {"id":"t0","status":"queued","complexity":0,"requiredCaps":["a"]},
    {"id":"t1","status":"queued","complexity":80,"tierStrict":true},
    {"id":"t2","status":"queued","complexity":60},
    {"id":"t3","status":"queued","requiredCaps":["a","b"]}])"});
  // Worker b leaves max_tier unset, so the top tier is 50 from worker a. t0 is not reported:
  // complexity 0 skips the tier test and worker a holds "a". t3's caps are split across a and b,
  // so it is flagged.
  record::Worker a, b;
  a.name = "a";
  a.capabilities = record::StrList({"a"});
  a.max_tier = 50;
  b.name = "b";
  b.capabilities = record::StrList({"b"});
  apiclient::Client client = apiclient::NewClient(server_.URL(), "");
  std::ostringstream out;
  checkUnroutableTasks(base::Context(), client, out, {a, b}, std::nullopt);
  EXPECT_EQ(out.str(),
            "unroutable  t1  complexity 80 > fleet max tier 50 (strict: will "
            "never run)\n"
            "unroutable  t2  complexity 60 > fleet max tier 50 (will run "
            "after the 120s grace window)\n"
            "unroutable  t3  required caps [a b] not held by any worker\n");
  out.str("");
  checkUnroutableTasks(base::Context(), client, out, {}, std::nullopt);
  EXPECT_EQ(out.str(),
            "queued-task routing not checked: no workers are registered\n");
}

TEST_F(DoctorChecksTest, StrandedAndAwaitingLand) {
  // The queued list, then the failed one.
  server_.OnSequence(
      "GET /tasks",
      {{.body = R"([{"id":"q1","status":"queued","deps":["f1","d1"]}])"},
       {.body = R"([{"id":"f1","status":"failed"}])"}});
  EXPECT_EQ(Run(checkStrandedTasks),
            "stranded  q1  blocked by f1 (failed) — land or complete the "
            "dependency, or mark it done if its work is already on main\n");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/tasks?status=failed");

  server_.On("GET /tasks", {.body = R"([
    {"id":"p1","status":"claimed"},{"id":"p2","status":"done"}])"});
  // p2's parent is done and is skipped. p1's branch comes from the draft verdict.
  server_.On("GET /pipelines", {.body = R"([
    {"parentTask":"p1","draftVerdict":"passed:branch=feat/x committed=true passed=true"},
    {"parentTask":"p2"}])"});
  EXPECT_EQ(Run(checkAwaitingLandPipelines),
            "awaiting-land  p1  on branch feat/x — run: kelvo land p1\n"
            "1 pipeline is approved and awaiting land\n");
  // "gone" has no task on the fake server, so its parent lookup fails, and "branch=" yields an
  // empty branch. p1 has no verdict, so its line omits the branch.
  server_.On("GET /pipelines", {.body = R"([
    {"parentTask":"gone","draftVerdict":"passed:branch="},
    {"parentTask":"p1"}])"});
  EXPECT_EQ(Run(checkAwaitingLandPipelines),
            "awaiting-land  gone  (parent status unavailable) — run: kelvo "
            "land gone\n"
            "awaiting-land  p1  — run: kelvo land p1\n"
            "2 pipelines are approved and awaiting land\n");
}

TEST_F(DoctorChecksTest, Stalled) {
  server_.On("GET /tasks", {.body = R"([
    {"id":"d1","status":"failed"},{"id":"r1","status":"queued"}])"});
  // "young" is 7199 s old and is skipped. "old" has a failed stage and an unknown one. "live" has
  // a queued review task. "bare" has no stages. "never" has updated 0.
  const int64_t old = kListingNow - kStalledPipelineSec;
  server_.On(
      "GET /pipelines",
      {.body = json::array({
                               {{"parentTask", "young"},
                                {"updated", old + 1},
                                {"draftTask", "d1"}},
                               {{"parentTask", "old"},
                                {"updated", old},
                                {"draftTask", "d1"},
                                {"subtasks", {"zz"}}},
                               {{"parentTask", "live"},
                                {"updated", old},
                                {"draftTask", "d1"},
                                {"reviewTask", "r1"}},
                               {{"parentTask", "bare"}, {"updated", old}},
                               {{"parentTask", "never"}, {"updated", 0}},
                           })
                   .dump()});
  EXPECT_EQ(Run(checkStalledPipelines),
            "stalled  old  stalled for 2h — stages: [failed, (unresolved)]\n"
            "stalled  bare  stalled for 2h — stages: []\n");
  EXPECT_EQ(server_.Requests().front().target, "/pipelines?status=active");
}

// A scratch repository as the working directory.
TEST(GitCommitLogTest, ParsesOnlyStandardOutput) {
  if (!proc::LookPath("git")) KELVO_MISSING_TOOL("git is not installed");
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "kelvo-log-XXXXXX").string();
  // mkdtemp fills in the XXXXXX template in place, and the returned path becomes the scratch
  // repository.
  const std::string dir = mkdtemp(tmpl.data());
  auto git = [&](std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {"git",
                "-C",
                dir,
                "-c",
                "user.name=t",
                "-c",
                "user.email=t@example.com"};
    for (auto& a : args) cmd.argv.push_back(a);
    // A minimal PATH and a HOME inside the scratch directory keep the user's git configuration out
    // of the commits.
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
    auto out = proc::Run(base::Context(), cmd);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->exit_code, 0) << out->output;
  };
  git({"init", "-q"});
  git({"commit", "-q", "--allow-empty", "-m", "first one"});
  // The subject is expected back as "second  (#3)", with leading spaces removed and inner spacing
  // kept, as the log reports it.
  git({"commit", "-q", "--allow-empty", "-m", "  second  (#3)"});
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto log = gitCommitLog(base::Context(), 50);
  auto one = gitCommitLog(base::Context(), 1);
  // A temp directory that is not a repository must give an error rather than an empty log. The
  // original working directory is restored afterwards.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  auto none = gitCommitLog(base::Context(), 50);
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(log) << log.error().text();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].Subject, "second  (#3)");
  EXPECT_EQ((*log)[1].Subject, "first one");
  EXPECT_GE((*log)[0].SHA.size(), 7u);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_FALSE(none);  // not a repository: an error, not an empty log
}

}  // namespace
}  // namespace kelvo::cli
