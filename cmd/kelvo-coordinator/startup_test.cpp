/*
 * Tests the start-up helpers and Run. They cover path joining, served-binary lookup, the bootstrap
 * token's life cycle, the files and settings produced by Prepare, Run's failure and update-now
 * exits, the listener's close-on-exec flag, and which integration loops the flags start. Most
 * tests use a ScratchDir for the database and a LogCapture to assert on logged lines. The loop
 * test uses a ManualTicker, so no real time passes.
 */
#include "startup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "forge/registry.h"
#include "net/server.h"
#include "notify/registry.h"
#include "log_capture_test_util.h"
#include "store/test_util.h"
#include "tracker/registry.h"

namespace kelvo::coordinator {
namespace {

using store::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::LogCapture;

// The root case checks that a leading slash is kept and not doubled by JoinPath.
TEST(StartupTest, PathsStayAsWritten) {
  EXPECT_EQ(DirOf("kelvo.db"), ".");
  EXPECT_EQ(DirOf("data/kelvo.db"), "data");
  EXPECT_EQ(DirOf("/kelvo.db"), "/");
  EXPECT_EQ(JoinPath(".", "secret.key"), "secret.key");
  EXPECT_EQ(JoinPath("data", "secret.key"), "data/secret.key");
  EXPECT_EQ(JoinPath("/", "secret.key"), "/secret.key");
}

// Only kelvo-runner is created, so the "kelvo" lookup fails, while the flag value "/opt/runner" is
// returned even though it does not exist.
TEST(StartupTest, ServedBinaryFromFlagOrBesideTheProgram) {
  ScratchDir dir;
  ASSERT_TRUE(base::WriteFile(dir.File("kelvo-runner"), "x", 0755));
  const std::string self = dir.File("kelvo-coordinator");
  EXPECT_EQ(ResolveServedBinary("/opt/runner", self, "kelvo-runner"),
            "/opt/runner");
  EXPECT_EQ(ResolveServedBinary("", self, "kelvo-runner"),
            dir.File("kelvo-runner"));
  EXPECT_EQ(ResolveServedBinary("", self, "kelvo"), "");
  EXPECT_EQ(ResolveServedBinary("", "", "kelvo-runner"), "");
}

TEST(StartupTest, BootstrapOnlyWithoutAnUnrevokedAdminToken) {
  ScratchDir dir;
  auto st = store::Open(dir.File("kelvo.db"));
  ASSERT_TRUE(st) << st.error().text();
  const base::Context ctx;
  const std::string file = dir.File(std::string(kBootstrapTokenFile));
  LogCapture logs;

  // The first call on an empty store must create the token and its file.
  ASSERT_TRUE(BootstrapAdmin(ctx, **st, dir.path()));
  auto secret = base::ReadFile(file);
  ASSERT_TRUE(secret);
  struct stat sb;
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_TRUE(secret->ends_with("\n"));
  // The file holds the secret followed by one newline; the newline is stripped before
  // authenticating with it.
  const std::string token = secret->substr(0, secret->size() - 1);
  auto who = (*st)->Authenticate(ctx, token);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->name, "bootstrap-admin");
  EXPECT_EQ(who->role, "admin");
  EXPECT_THAT(logs.text(), HasSubstr(file));
  // The path must appear in the log, but the secret must not.
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr(token)));

  // An admin exists: nothing is created and the file stays as it was.
  ASSERT_TRUE(BootstrapAdmin(ctx, **st, dir.path()));
  EXPECT_EQ(*base::ReadFile(file), *secret);
  auto tokens = (*st)->ListTokens(ctx);
  ASSERT_TRUE(tokens);
  // Only the first token exists, which proves the second call created nothing.
  EXPECT_EQ(tokens->size(), 1u);

  // Every admin token revoked: the next start makes a new one and replaces
  // the file, still private.
  ASSERT_TRUE((*st)->RevokeToken(ctx, who->id));
  // The file is made world-readable first, so the check after the call shows that the replacement
  // restores mode 0600 rather than keeping the old file's mode.
  ASSERT_TRUE(::chmod(file.c_str(), 0644) == 0);
  ASSERT_TRUE(BootstrapAdmin(ctx, **st, dir.path()));
  EXPECT_NE(*base::ReadFile(file), *secret);
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(StartupTest, UnopenableStoreEndsStartUp) {
  ScratchDir dir;
  LogCapture logs;
  // The missing parent directories make the store fail to open; Run must return 1 with the "open
  // store: " prefix.
  int code = coordinator::Run(
      {"kelvo-coordinator", "--db", dir.File("missing/dir/kelvo.db")});
  EXPECT_EQ(code, 1);
  EXPECT_THAT(logs.text(), HasSubstr("open store: "));
}

TEST(StartupTest, PrepareBuildsTheFilesAndBootstrapsWithAuth) {
  ScratchDir dir;
  LogCapture logs;
  CoordinatorFlags flags;
  flags.db = dir.File("kelvo.db");
  flags.auth = true;
  flags.rate_limit = 0;
  // An empty self_exe leads to the "the coordinator's directory" line checked below. rate_limit 0
  // is expected to leave no limiter.
  auto c = Prepare(flags, "");
  ASSERT_TRUE(c) << c.error().text();
  struct stat sb;
  EXPECT_EQ(::stat(dir.File("blobs").c_str(), &sb), 0);
  EXPECT_EQ(::stat(dir.File("secret.key").c_str(), &sb), 0);
  EXPECT_EQ(::stat(dir.File(std::string(kBootstrapTokenFile)).c_str(), &sb), 0);
  // 24 comes from the default CoordinatorFlags, since the test never sets backup_keep.
  EXPECT_EQ(c->server->backup_keep(), 24);
  EXPECT_EQ(c->server->max_attempts(), 2);
  EXPECT_EQ(c->server->BackupsDir(net::ServerRequest()), dir.File("backups"));
  EXPECT_TRUE(c->server->auth_enabled());
  EXPECT_EQ(c->server->limiter(), nullptr);
  EXPECT_THAT(logs.text(), HasSubstr("secrets-at-rest: encrypted (key " +
                                     dir.File("secret.key")));
  EXPECT_THAT(logs.text(), HasSubstr("the coordinator's directory"));
  EXPECT_THAT(logs.text(), HasSubstr("tenancy: single (self-hosted)"));
  // Prepare filled the registries; each Supported list is expected in sorted order.
  EXPECT_EQ(notify::Supported(),
            (std::vector<std::string>{"slack", "teams", "webhook"}));
  EXPECT_EQ(forge::Supported(),
            (std::vector<std::string>{"forgejo", "github", "gitlab"}));
  EXPECT_EQ(tracker::Supported(),
            (std::vector<std::string>{
                "asana", "azuredevops", "bugzilla", "clickup", "github", "gitlab",
                "jira", "linear", "monday", "notion", "redmine", "servicenow",
                "shortcut", "teamwork", "trello", "wrike", "youtrack", "zendesk"}));
}

TEST(StartupTest, SyncCommitsFlagPicksTheStoresSyncMode) {
  // Each value gets its own scratch directory, so the two stores never share a file.
  for (bool shared : {true, false}) {
    ScratchDir dir;
    LogCapture logs;
    CoordinatorFlags flags;
    flags.db = dir.File("kelvo.db");
    flags.sync_commits = shared;
    auto c = Prepare(flags, "");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->store->sharedSyncs(), shared);
  }
}

TEST(StartupTest, ListenerFailureEndsWithServe) {
  ScratchDir dir;
  LogCapture logs;
  // "no-port" lets start-up reach the banner and then makes the listener fail. Auth is off by
  // default, so the "AUTH DISABLED" line is also expected.
  int code = coordinator::Run(
      {"kelvo-coordinator", "--db", dir.File("kelvo.db"), "--addr", "no-port"});
  EXPECT_EQ(code, 1);
  EXPECT_THAT(logs.text(),
              HasSubstr("kelvo-coordinator: db=" + dir.File("kelvo.db") +
                        " addr=no-port auth=false"));
  EXPECT_THAT(logs.text(), HasSubstr("serve: "));
  EXPECT_THAT(logs.text(), HasSubstr("AUTH DISABLED"));
}

// The socket fds open in this process.
std::set<int> SocketFds() {
  // Reads each /proc/self/fd link and keeps those whose target starts with "socket:". Unreadable
  // entries are skipped through the error code.
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:"))
      fds.insert(std::stoi(e.path().filename()));
  }
  return fds;
}

TEST(StartupTest, ListenerIsCloseOnExec) {
  // The set of sockets open before listening is subtracted, so only the new listener's fds are
  // checked.
  const std::set<int> before = SocketFds();
  net::Server http(
      [](net::ResponseWriter& w, net::ServerRequest&) { w.WriteHeader(204); });
  ASSERT_TRUE(http.Listen("127.0.0.1:0"));
  int checked = 0;
  for (int fd : SocketFds()) {
    if (before.contains(fd)) continue;
    ++checked;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // Requires at least one new socket, so the test cannot pass without checking anything.
  EXPECT_GT(checked, 0);
}

TEST(StartupTest, UpdateNowWithoutAChannelIsCurrent) {
  ScratchDir dir;
  LogCapture logs;
  EXPECT_EQ(coordinator::Run({"kelvo-coordinator", "--db", dir.File("kelvo.db"),
                              "--update-now"}),
            0);
  EXPECT_THAT(logs.text(), HasSubstr("update: already up to date"));
  // The missing banner shows that Run returned before starting loops or serving.
  EXPECT_THAT(logs.text(), Not(HasSubstr("kelvo-coordinator: db=")));
}

}  // namespace
}  // namespace kelvo::coordinator

namespace kelvo::coordinator {
namespace {

TEST(StartupTest, IntegrationLoopsFollowTheFlags) {
  struct Row {
    std::string name;
    std::string sandbox;
    std::chrono::nanoseconds poll;
    std::vector<std::string> want;
    std::chrono::nanoseconds want_last_period;
  };
  // want_last_period is the period of the last loop started, which the ManualTicker records. It is
  // 30 s when notify sync or triage comes last, and the 5-minute poll interval in the "everything"
  // row.
  const std::vector<Row> rows = {
      {"defaults",
       "",
       std::chrono::nanoseconds(0),
       {"tracker sync", "notify sync"},
       std::chrono::seconds(30)},
      {"negative poll interval",
       "",
       -std::chrono::seconds(5),
       {"tracker sync", "notify sync"},
       std::chrono::seconds(30)},
      {"sandbox",
       "sb",
       std::chrono::nanoseconds(0),
       {"tracker sync", "notify sync", "feedback triage"},
       std::chrono::seconds(30)},
      {"everything",
       "sb",
       std::chrono::minutes(5),
       {"tracker sync", "notify sync", "feedback triage", "brief poll"},
       std::chrono::minutes(5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    LogCapture logs;
    auto st = store::testing::OpenStore(dir.File("kelvo.db"));
    ASSERT_TRUE(st) << st.error().text();
    std::shared_ptr<store::Store> shared = std::move(*st);
    base::ManualTicker ticker;
    base::LoopGroup loops(ticker.Factory());
    CoordinatorFlags flags;
    flags.feedback_sandbox = row.sandbox;
    flags.brief_poll_interval = row.poll;
    flags.brief_poll_dry_run = true;
    EXPECT_EQ(StartIntegrationLoops(loops, shared, flags), row.want);
    EXPECT_EQ(ticker.period(), row.want_last_period);
    EXPECT_EQ(ticker.first_delay(), row.want_last_period);
    const bool triage = !row.sandbox.empty();
    // The triage line, with the sandbox and its thresholds, must appear exactly in the rows that
    // set a sandbox.
    EXPECT_EQ(logs.text().find(
                  "feedback triage: enabled (sandbox=\"sb\", dup≥3, detail≥70, "
                  "maxInFlight=2)") != std::string::npos,
              triage)
        << logs.text();
    // The loops are stopped inside each row, before that row's store and directory go out of
    // scope.
    loops.Stop();
  }
}

}  // namespace
}  // namespace kelvo::coordinator
