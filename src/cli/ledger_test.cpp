/*
 * Tests the ledger commands against the ListingTest fixture's fake server and fixed clock. Each
 * test registers canned JSON replies with server_.On, runs a command through Call, then checks the
 * single request target and the exact text written. The clock stands at Unix 1709647629, which the
 * fixture's local zone prints as 03-05 16:07:09, so every since and until bound below is that
 * value minus a duration. DiagExportTest points HOME at a temporary directory for each test, so
 * the export's default directory and file names can be checked on disk, and restores HOME
 * afterwards.
 */
#include "cli/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/listing_test_util.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// Adds nothing to ListingTest beyond grouping these tests.
class LedgerTest : public ListingTest {};

TEST_F(LedgerTest, Cost) {
  // Amounts print with four decimals whatever the JSON gives, and days keep the server's order.
  server_.On("GET /cost", {.body = R"({"frontierAvoided":1.5,
    "frontierSpent":0.25,"byDay":[{"day":"2024-03-04","avoided":1,"spent":0},
    {"day":"2024-03-05","avoided":0.5,"spent":0.25}]})"});
  CmdRun run = Call(CmdCost, {});
  ASSERT_TRUE(run.status) << run.Error();
  // With no flags, since=0 is still sent.
  EXPECT_EQ(OnlyRequest().target, "/cost?since=0");
  EXPECT_EQ(run.out,
            "frontier avoided: $1.5000\n"
            "frontier spent:   $0.2500\n"
            "  2024-03-04  avoided $1.0000  spent $0.0000\n"
            "  2024-03-05  avoided $0.5000  spent $0.2500\n");
}

TEST_F(LedgerTest, RunsShowADashForNoTime) {
  // The second row omits the numeric fields, which decode as 0, and its ts of 0 prints as "-".
  server_.On("GET /runs", {.body = R"([
    {"taskId":"t1","stage":"execute","endpointId":"e1","tokensIn":100,
     "tokensOut":20,"cost":0.5,"frontierEquivCost":1.25,"ts":1709647629,
     "project":"p","outcome":"ok"},
    {"taskId":"t22","stage":"review","endpointId":"e2","ts":0,"project":"p",
     "outcome":"fail"}])"});
  CmdRun run =
      Call(CmdRuns, {"--project", "p", "--task", "t1", "--since", "5"});
  ASSERT_TRUE(run.status) << run.Error();
  // The parameters do not follow the order the flags were given in.
  EXPECT_EQ(OnlyRequest().target, "/runs?project=p&since=5&task=t1");
  EXPECT_EQ(run.out,
            "TASK  STAGE    ENDPOINT  TOKENS_IN  TOKENS_OUT  COST    "
            "FRONTIER_EQ  TS          PROJECT  OUTCOME\n"
            "t1    execute  e1        100        20          0.5000  1.2500 "
            "      1709647629  p        ok\n"
            "t22   review   e2        0          0           0.0000  0.0000 "
            "      -           p        fail\n");
}

TEST_F(LedgerTest, StatsPassRatesAndByteOrder) {
  // Rows arrive unsorted and in mixed case to prove the byte-order sort: uppercase "Bob" and "Zoe"
  // come before "amy".
  server_.On("GET /stats", {.body = R"([
    {"worker":"zed","attempted":4,"done":4,"approved":3,"rejected":1},
    {"worker":"amy","attempted":4,"approved":2,"rejected":2},
    {"worker":"Zoe","attempted":1,"other":1},
    {"worker":"Bob","attempted":3,"failed":1,"approved":1,"rejected":2}])"});
  CmdRun run = Call(CmdStats, {});
  ASSERT_TRUE(run.status) << run.Error();
  // Unlike runs, stats sends all three parameters, empty ones included.
  EXPECT_EQ(OnlyRequest().target, "/stats?since=0&project=&worker=");
  // Pass rates: Bob 1/(1+2) = 33%, amy 2/4 = 50%, zed 3/4 = 75%. Zoe has no verdicts and shows
  // "-".
  EXPECT_EQ(run.out,
            "WORKER  EXEC  DONE  FAILED  APPROVED  REJECTED  OTHER  PASS%\n"
            "Bob     3     0     1       1         2         0      33%\n"
            "Zoe     1     0     0       0         0         1      -\n"
            "amy     4     0     0       2         2         0      50%\n"
            "zed     4     4     0       3         1         0      75%\n");

  struct Case {
    Args args;
    std::string want_target;  // "" when nothing may be sent
    std::string want_error;
  };
  // 168h is 604800 seconds, so the bound is 1709647629 - 604800 = 1709042829. -1h adds 3600
  // instead, and the space in "a b" is sent as "+". "7d" must fail with the duration parser's
  // message and send nothing.
  const std::vector<Case> cases = {
      {{"--since", "168h", "--project", "a b", "--worker", "w"},
       "/stats?since=1709042829&project=a+b&worker=w",
       ""},
      // A negative duration moves the bound into the future; 0s is now.
      {{"--since", "-1h"}, "/stats?since=1709651229&project=&worker=", ""},
      {{"--since", "0s"}, "/stats?since=1709647629&project=&worker=", ""},
      {{"--since", "7d"},
       "",
       R"(stats: --since "7d": time: unknown unit "d" in duration "7d" (use a duration such as 24h or 168h))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    server_.ClearRequests();
    run = Call(CmdStats, c.args);
    EXPECT_EQ(run.Error(), c.want_error);
    // A success is mapped to an empty error so ExitCodeOf can be asked of every case. It must
    // yield nothing for all of them, the bad --since included, unlike the flag error in the wakes
    // test.
    EXPECT_FALSE(ExitCodeOf(run.status ? base::Error("") : run.status.error()));
    if (c.want_target.empty()) {
      EXPECT_TRUE(server_.Requests().empty());
    } else {
      EXPECT_EQ(OnlyRequest().target, c.want_target);
    }
  }
}

TEST_F(LedgerTest, WakesWindowAndEmptyAnswer) {
  // The first Detail holds a tab, which CleanCell turns into a space in the table. The reviewer's
  // empty detail leaves a row ending in blanks.
  server_.On("GET /wakes", {.body = R"([
    {"Role":"lead","Ts":1709647629,"Decision":"woken","Detail":"queued\twork"},
    {"Role":"reviewer","Ts":1709560000,"Decision":"skipped","Detail":""}])"});
  CmdRun run = Call(CmdWakes, {"--since", "24h", "--until", "1h"});
  ASSERT_TRUE(run.status) << run.Error();
  // 24h and 1h back from 1709647629 give 1709561229 and 1709644029, and limit 50 is the default.
  EXPECT_EQ(OnlyRequest().target,
            "/wakes?limit=50&since=1709561229&until=1709644029");
  EXPECT_EQ(run.out,
            "TIME            ROLE      DECISION  DETAIL\n"
            "03-05 16:07:09  lead      woken     queued work\n"
            "03-04 15:46:40  reviewer  skipped   \n");

  server_.ClearRequests();
  server_.On("GET /wakes", {.body = "[]"});
  // A negative --since and a zero --limit both drop out of the query, leaving only the role.
  run = Call(CmdWakes, {"--since", "-5m", "--role", "lead", "--limit", "0"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(OnlyRequest().target, "/wakes?role=lead");
  EXPECT_EQ(run.out,
            "no wake decisions in this window (the query ran and matched "
            "nothing)\n");

  server_.ClearRequests();
  run = Call(CmdWakes, {"--since", "yesterday"});
  // An unparsable duration is a flag error: exit code 2, a message on stderr, and no request.
  EXPECT_EQ(ExitCodeOf(run.status.error()), 2);
  EXPECT_NE(run.err.find("invalid value \"yesterday\" for flag -since"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LedgerTest, DiagList) {
  // Exactly 60 characters pass untruncated. detail61 is 57 'e's plus "tail", 61 characters in all,
  // so it is cut.
  const std::string detail60(60, 'd');
  const std::string detail61 = std::string(57, 'e') + "tail";
  server_.On("GET /diag",
             {.body = nlohmann::json::array({
                                                {{"ts", kListingNow},
                                                 {"level", "error"},
                                                 {"event", "stage.failed"},
                                                 {"taskId", "abcdefgh"},
                                                 {"worker", "w1"},
                                                 {"stage", "execute"},
                                                 {"detail", detail60}},
                                                {{"ts", kListingNow - 60},
                                                 {"level", "info"},
                                                 {"event", "x"},
                                                 {"taskId", "0123456789abcdef"},
                                                 {"detail", detail61}},
                                            })
                          .dump()});
  CmdRun run = Call(CmdDiag, {});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(OnlyRequest().target, "/diag?limit=50");
  // The 16-character task id shows as "01234...", and the 17 spaces fill the empty WORKER and
  // STAGE columns, 8 and 9 characters wide.
  EXPECT_EQ(run.out,
            "TIME            LEVEL  EVENT         TASK      WORKER  STAGE    "
            "DETAIL\n"
            "03-05 16:07:09  error  stage.failed  abcdefgh  w1      execute  " +
                detail60 +
                "\n"
                "03-05 16:06:09  info   x             01234...  " +
                std::string(17, ' ') + std::string(57, 'e') + "...\n");

  struct Case {
    Args args;
    std::string want_target;
    std::string want_error;
  };
  // A single-dash flag still selects list, and the space in "t 1" is sent as "+". --since -1h with
  // --limit 0 leaves a bare /diag, and a bare word other than list or export is rejected before
  // any request.
  const std::vector<Case> cases = {
      {{"-level", "warn", "--task", "t 1"},
       "/diag?level=warn&limit=50&task=t+1",
       ""},
      {{"list", "--since", "1h", "--limit", "7"},
       "/diag?limit=7&since=1709644029",
       ""},
      {{"list", "--since", "-1h", "--limit", "0"}, "/diag", ""},
      {{"warn"}, "", R"(unknown diag subcommand "warn" (want list|export))"},
  };
  server_.On("GET /diag", {.body = "[]"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    server_.ClearRequests();
    run = Call(CmdDiag, c.args);
    EXPECT_EQ(run.Error(), c.want_error);
    if (c.want_target.empty()) {
      EXPECT_TRUE(server_.Requests().empty());
      continue;
    }
    EXPECT_EQ(OnlyRequest().target, c.want_target);
    // Each empty listing still prints a header, with columns only as wide as their names.
    EXPECT_EQ(run.out,
              "TIME  LEVEL  EVENT  TASK  WORKER  STAGE  DETAIL\n"
              "(no diagnostics)\n");
  }
}

// Exports into a temporary HOME.
class DiagExportTest : public LedgerTest {
 protected:
  // HOME is saved before it is replaced, so TearDown can restore it, or unset it when there was
  // none.
  void SetUp() override {
    LedgerTest::SetUp();
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    // The second entry carries only an id, a ts and an event, to show how empty fields look in the
    // export.
    server_.On("GET /diag", {.body = R"([
      {"id":2,"ts":1709647629,"level":"warn","component":"runner",
       "event":"stage.retry","taskId":"t1","taskType":"execute",
       "project":"p","worker":"w1","model":"qwen","stage":"execute",
       "durMs":1500,"tokensIn":10,"tokensOut":5,"errClass":"timeout",
       "detail":"tab\there"},
      {"id":1,"ts":1709640000,"event":"boot"}])"});
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    LedgerTest::TearDown();
  }

  static std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    // A read failure comes back as its message in angle brackets, so a missing file fails the
    // comparison with a readable value instead of throwing.
    return text ? *text : "<" + text.error().text() + ">";
  }

  std::string home_;
  std::optional<std::string> old_home_;
};

TEST_F(DiagExportTest, ContentNamesAndMode) {
  CmdRun run = Call(CmdDiag, {"export"});
  ASSERT_TRUE(run.status) << run.Error();
  // The export sends only the limit, 5000 by default.
  EXPECT_EQ(OnlyRequest().target, "/diag?limit=5000");
  const std::string first = home_ + "/kelvo-diag-2024-03-05.log";
  EXPECT_EQ(run.out, "wrote 2 diagnostics to " + first + "\n");
  // Fields print as stored: the tab in the detail stays, the empty level pads to "[     ]", and
  // the empty error class and detail leave two trailing spaces.
  EXPECT_EQ(Read(first),
            "KelvoVorsk diagnostic log — exported Tue, 05 Mar 2024 16:07:09 "
            "XST\n"
            "Metadata only: no task content, prompts, diffs, or file data — "
            "safe to share for support.\n"
            "2 entries (newest first).\n\n"
            "2024-03-05 16:07:09 [warn ] stage.retry      task=t1 type=execute "
            "proj=p worker=w1 model=qwen stage=execute dur=1500ms tok=10/5 "
            "timeout tab\there\n"
            "2024-03-05 14:00:00 [     ] boot             task= type= proj= "
            "worker= model= stage= dur=0ms tok=0/0  \n");
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same day again: date and time; within the same second, that file
  // is replaced.
  const std::string second = home_ + "/kelvo-diag-2024-03-05_160709.log";
  // A stale 0600 file at the date-and-time name checks that the second export replaces it and that
  // its mode becomes 0644.
  base::WriteFile(second, "stale", 0600).value();
  run = Call(CmdDiag, {"export", "--limit", "0"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "wrote 2 diagnostics to " + second + "\n");
  EXPECT_EQ(Read(second), Read(first));
  ASSERT_EQ(stat(second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // --limit 0 drops the limit parameter entirely.
  EXPECT_EQ(server_.Requests().back().target, "/diag");
}

TEST_F(DiagExportTest, DefaultDirectory) {
  // With neither Desktop nor Documents present, home itself is chosen.
  EXPECT_EQ(exportDir(), home_);
  fs::create_directories(home_ + "/Documents");
  // A plain file named Desktop is skipped in favour of Documents.
  std::ofstream(home_ + "/Desktop") << "a file, not a directory";
  EXPECT_EQ(exportDir(), home_ + "/Documents");
  fs::remove(home_ + "/Desktop");
  fs::create_directories(home_ + "/Desktop");
  EXPECT_EQ(exportDir(), home_ + "/Desktop");
  CmdRun run = Call(CmdDiag, {"export"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_TRUE(fs::exists(home_ + "/Desktop/kelvo-diag-2024-03-05.log"));

  ::setenv("HOME", "", 1);
  EXPECT_EQ(exportDir(), ".");
}

TEST_F(DiagExportTest, MissingDirectoryWritesNothing) {
  // The directory is never created, so the write fails with the system's missing-directory message
  // and nothing is printed.
  const std::string missing = dir_ + "/nope";
  CmdRun run = Call(CmdDiag, {"export", "--out", missing});
  EXPECT_TRUE(run.Error().starts_with("write export: ")) << run.Error();
  EXPECT_NE(run.Error().find("no such file or directory"), std::string::npos)
      << run.Error();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(run.out, "");

  // A failed listing writes no file either.
  server_.On("GET /diag", {.status = 403, .body = "admin role required"});
  run = Call(CmdDiag, {"export", "--out", home_});
  EXPECT_EQ(run.Error(),
            "list diag: GET /diag?limit=5000: 403: admin role required");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(DiagExportTest, PlantedLinksAreReplacedNotFollowed) {
  const std::string shared = dir_ + "/shared";
  fs::create_directories(shared);
  // A dangling link at the date name would make the export create the
  // intruder's target; an existing file behind the date-and-time name
  // would be overwritten.
  const std::string victim_new = dir_ + "/created-by-link";
  const std::string victim_old = dir_ + "/existing";
  base::WriteFile(victim_old, "keep me", 0600).value();
  // stat follows this dangling link and fails, so the export keeps the date name and replaces the
  // link instead of creating victim_new.
  fs::create_symlink(victim_new, shared + "/kelvo-diag-2024-03-05.log");
  // The trailing slash in --out still gives a single separator in the printed path.
  CmdRun run = Call(CmdDiag, {"export", "--out", shared + "/"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "wrote 2 diagnostics to " + shared +
                         "/kelvo-diag-2024-03-05.log\n");
  EXPECT_FALSE(fs::is_symlink(shared + "/kelvo-diag-2024-03-05.log"));
  EXPECT_FALSE(fs::exists(victim_new));

  // The date name now holds a regular file, so the export moves to the date-and-time name, where a
  // link to an existing file waits. The link must be replaced and its target left untouched.
  fs::create_symlink(victim_old, shared + "/kelvo-diag-2024-03-05_160709.log");
  run = Call(CmdDiag, {"export", "--out", shared});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_FALSE(fs::is_symlink(shared + "/kelvo-diag-2024-03-05_160709.log"));
  EXPECT_EQ(Read(victim_old), "keep me");
  EXPECT_TRUE(Read(shared + "/kelvo-diag-2024-03-05_160709.log")
                  .starts_with("KelvoVorsk diagnostic log"));
}

}  // namespace
}  // namespace kelvo::cli
