/*
 * Checks the coordinator's command line: default values, each kind of value and spelling, and the
 * exact help and error output with its exit codes. It also checks the multi-tenant start-up guard.
 * Parse tests give ParseCoordinatorFlags an ostringstream and compare what it holds with kHelp,
 * with an error line in front for bad input. MultiTenantTest makes a fresh temporary directory for
 * each test and deletes it afterwards. ParentFiles also makes one numbered subdirectory per case,
 * so each case sees only the files it names.
 */
#include "flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvo::coordinator {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// The full usage listing. Flags are sorted by name, each description is indented with a tab, and a
// default is shown only when it is non-zero or non-empty. An error adds one message line before
// this same text.
constexpr char kHelp[] = R"(Usage of kelvo-coordinator:
  -addr string
    	address the HTTP server listens on (default ":7000")
  -allow-signup
    	open self-service account registration (POST /signup); default admin-provisioned only
  -auth
    	enforce token/role auth on all endpoints (required before remote exposure)
  -backup-keep int
    	how many database snapshots POST /backup retains (0 keeps every snapshot). Pruning is by COUNT, never by age, so with an hourly backup job this number IS the recovery horizon in hours — 24 means one day. Was hardcoded; an operator could not change it without a recompile. (default 24)
  -blobs string
    	directory for the file store (default: <db-dir>/blobs; point at a NAS mount for capacity)
  -brief-poll-dry-run
    	log what the brief poller WOULD create, and create nothing
  -brief-poll-interval duration
    	how often to poll forges for needs-brief issues (0 disables)
  -cli-bin kelvo
    	kelvo CLI binary to distribute at /update/cli/* (default: alongside this binary if present). forge #607: without this the CLI has no distribution path at all and every seat goes stale silently.
  -db string
    	path to the SQLite database file (default "kelvo.db")
  -domain string
    	multi: base domain for subdomain tenant routing (e.g. tenants.example.com)
  -feedback-sandbox string
    	VENDOR-side: sandbox project for auto-fixing beta feedback (empty disables). Every open bug report is triaged; qualifying ones open an execute-review task here behind the land gate. Do NOT set on customer coordinators.
  -freeze-updates
    	keep checking for updates but never apply them; reports availability without downloading or replacing the binary. Default false: a host that silently stops updating is worse than one that updates unexpectedly, because nothing surfaces it.
  -public-status
    	serve the read-only status dashboard (/ and /status) without auth; default off (secure — it exposes worker/queue/project info)
  -rate-limit int
    	max requests/minute per credential-or-IP (0 disables); protects against floods/brute-force (default 1200)
  -runner-bin string
    	kelvo-runner binary to serve for runner self-update (default: alongside this binary)
  -sync-commits
    	let concurrent commits share one sync of the write-ahead journal (group commit); a write is still acknowledged only once it is on disk. false: every commit syncs the journal itself (SQLite synchronous=FULL), for comparison or for file systems where that is preferred (default true)
  -tenant string
    	tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants) (default "single")
  -tenant-root string
    	multi: directory holding per-tenant DBs
  -update-interval duration
    	how often to check the update channel (default 24h0m0s)
  -update-now
    	check the update channel once, apply if newer, then exit (does not start the server)
  -update-url string
    	self-update channel base URL (serves /manifest + /binary; e.g. a peer coordinator's http://host:7080/update or the vendor distribution server). Empty disables.
  -work-bin string
    	kelvo-work binary to distribute at /update/work/* (default: alongside this binary if present)
)";

TEST(CoordinatorFlagsTest, Defaults) {
  std::ostringstream out;
  CoordinatorFlags f;
  base::ParseResult r = ParseCoordinatorFlags({"kelvo-coordinator"}, out, &f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(f.db, "kelvo.db");
  EXPECT_EQ(f.addr, ":7000");
  EXPECT_EQ(f.tenant, "single");
  EXPECT_EQ(f.rate_limit, 1200);
  EXPECT_EQ(f.backup_keep, 24);
  EXPECT_EQ(f.update_interval, hours(24));
  EXPECT_EQ(f.brief_poll_interval, nanoseconds(0));
  // One combined check over all the boolean flags except sync_commits, which is the one that
  // defaults to true.
  EXPECT_FALSE(f.auth || f.allow_signup || f.public_status || f.update_now ||
               f.freeze_updates || f.brief_poll_dry_run);
  EXPECT_TRUE(f.sync_commits);
  EXPECT_TRUE(f.runner_bin.empty() && f.blobs.empty() && f.tenant_root.empty() &&
              f.domain.empty() && f.update_url.empty() && f.work_bin.empty() &&
              f.cli_bin.empty() && f.feedback_sandbox.empty());
}

// Mixes both prefixes ("-" and "--"), "=value" and separate-argument forms, bare and explicit
// booleans, and an explicit false, so each spelling the parser accepts is covered.
TEST(CoordinatorFlagsTest, ParsesEveryKind) {
  std::ostringstream out;
  CoordinatorFlags f;
  base::ParseResult r = ParseCoordinatorFlags(
      {"kelvo-coordinator", "--db", "/srv/k.db", "-addr=:8080", "--auth", "-rate-limit", "0",
       "--tenant", "multi", "--update-interval=90m", "--brief-poll-interval", "15m",
       "-freeze-updates=true", "--cli-bin", "/opt/kelvo", "--sync-commits=false"},
      out, &f);
  ASSERT_TRUE(r.ok()) << out.str();
  EXPECT_EQ(f.db, "/srv/k.db");
  EXPECT_EQ(f.addr, ":8080");
  EXPECT_TRUE(f.auth);
  EXPECT_EQ(f.rate_limit, 0);
  EXPECT_EQ(f.tenant, "multi");
  EXPECT_EQ(f.update_interval, minutes(90));
  EXPECT_EQ(f.brief_poll_interval, minutes(15));
  EXPECT_TRUE(f.freeze_updates);
  EXPECT_EQ(f.cli_bin, "/opt/kelvo");
  EXPECT_FALSE(f.sync_commits);
}

// Help also counts as not ok, but exits 0; unknown flags, bad values and a missing argument exit
// 2.
TEST(CoordinatorFlagsTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  const Case cases[] = {
      {{"kelvo-coordinator", "-h"}, 0, kHelp},
      {{"kelvo-coordinator", "--help"}, 0, kHelp},
      {{"kelvo-coordinator", "--nope"}, 2,
       std::string("flag provided but not defined: -nope\n") + kHelp},
      {{"kelvo-coordinator", "--rate-limit", "many"}, 2,
       std::string("invalid value \"many\" for flag -rate-limit: parse error\n") + kHelp},
      {{"kelvo-coordinator", "--update-interval", "1d"}, 2,
       std::string("invalid value \"1d\" for flag -update-interval: parse error\n") + kHelp},
      {{"kelvo-coordinator", "--db"}, 2, std::string("flag needs an argument: -db\n") + kHelp},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    CoordinatorFlags f;
    base::ParseResult r = ParseCoordinatorFlags(c.args, out, &f);
    // args[1] names the failing case in the message, since every case has exactly two or three
    // arguments.
    EXPECT_FALSE(r.ok()) << c.args[1];
    EXPECT_EQ(r.exit_code(), c.exit_code) << c.args[1];
    EXPECT_EQ(out.str(), c.output) << c.args[1];
  }
  // The usage header names the program as it was started.
  std::ostringstream out;
  CoordinatorFlags f;
  // An absolute program path appears unchanged in the first line of the usage text.
  ParseCoordinatorFlags({"/usr/local/bin/kelvo-coordinator", "-help"}, out, &f);
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
            "Usage of /usr/local/bin/kelvo-coordinator:");
}

// A scratch directory removed at the end of the test.
class MultiTenantTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX suffix in place, hence the mutable string and the copy back into
  // dir_.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-mt-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes the directory and anything a case left in it.
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent directories first, then writes a one-byte file; the content is never
  // checked.
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // Builds flags that pass the root and domain checks, so each test changes only the one thing it
  // is about.
  CoordinatorFlags Multi(const fs::path& root, const fs::path& db) {
    CoordinatorFlags f;
    f.tenant = "multi";
    f.tenant_root = root.string();
    f.domain = "tenants.example.com";
    f.db = db.string();
    return f;
  }

  fs::path dir_;
};

// "single", a capitalised "Multi", a trailing space and an empty string all skip the check. A
// kelvo.db beside the scratch root and an empty tenant root are both ignored in that case.
TEST_F(MultiTenantTest, SkippedUnlessExactlyMulti) {
  Touch(dir_ / "kelvo.db");
  for (const char* tenant : {"single", "Multi", "multi ", ""}) {
    CoordinatorFlags f = Multi(dir_ / "tenants", "/elsewhere/kelvo.db");
    f.tenant = tenant;
    f.tenant_root.clear();
    EXPECT_TRUE(ValidateMultiTenantFlags(f).has_value()) << tenant;
  }
}

// With both values missing the root is reported; once a root is set, the missing domain is
// reported.
TEST_F(MultiTenantTest, RequiresRootAndDomain) {
  CoordinatorFlags f = Multi("", "kelvo.db");
  EXPECT_EQ(ValidateMultiTenantFlags(f).error().text(), "--tenant multi requires --tenant-root");
  f = Multi(dir_ / "tenants", "kelvo.db");
  f.domain.clear();
  EXPECT_EQ(ValidateMultiTenantFlags(f).error().text(), "--tenant multi requires --domain");
}

TEST_F(MultiTenantTest, ParentFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created under the scratch directory
    std::string root;                // relative to the scratch directory
    std::string db;                  // relative to the scratch directory
    std::string unsafe;              // "" when start-up may proceed
  };
  const Case cases[] = {
      {"empty parent", {}, "tenants", "other/kelvo.db", ""},
      {"own database and key beside the root", {"kelvo.db", "secret.key"}, "tenants",
       "kelvo.db", ""},
      {"own files through an unclean path", {"kelvo.db", "secret.key"}, "tenants/", "./x/../kelvo.db",
       ""},
      {"foreign database", {"kelvo.db"}, "tenants", "other/kelvo.db", "kelvo.db"},
      {"foreign key", {"secret.key"}, "tenants", "other/kelvo.db", "secret.key"},
      {"database of another name beside the root", {"kelvo.db", "secret.key"}, "tenants",
       "main.db", "kelvo.db"},
      {"own key but foreign database", {"kelvo.db", "secret.key"}, "tenants", "other/kelvo.db",
       "kelvo.db"},
      {"deeper root", {"kelvo.db"}, "a/b/tenants", "other/kelvo.db", ""},
  };
  // Numbers the fresh parent directory of each case, so files from one case never leak into the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = dir_ / std::to_string(n++);  // a fresh parent per case
    fs::create_directories(base);
    for (const auto& file : c.files) Touch(base / file);
    // The root is joined as a plain string, and the expected error repeats it verbatim; the parent
    // in the message is the scratch subdirectory.
    std::string root = base.string() + "/" + c.root;
    CoordinatorFlags f = Multi(root, base.string() + "/" + c.db);
    auto st = ValidateMultiTenantFlags(f);
    if (c.unsafe.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), "--tenant-root " + root + " is unsafe: parent " +
                                       base.string() + " contains " + c.unsafe +
                                       " (see #956)")
          << c.name;
    }
  }
}

// The error quotes the relative root as given but names its parent as the absolute directory,
// resolved from the current working directory.
TEST_F(MultiTenantTest, RelativeRootIsResolvedFromWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::path rel = fs::relative(dir_ / "tenants", cwd);
  // Only secret.key is present, and the database path "kelvo.db" is relative to the working
  // directory, not dir_, so the key counts as foreign.
  Touch(dir_ / "secret.key");
  CoordinatorFlags f = Multi(rel, "kelvo.db");
  auto st = ValidateMultiTenantFlags(f);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "--tenant-root " + rel.string() + " is unsafe: parent " +
                                   dir_.string() + " contains secret.key (see #956)");
}

// When stat fails for any reason other than a missing file, start-up is refused, and the message
// includes the stat error text.
TEST_F(MultiTenantTest, UndeterminableParentRefusesToBoot) {
  // The parent is a regular file, so looking inside it fails with
  // "not a directory" rather than "does not exist".
  Touch(dir_ / "file");
  std::string root = (dir_ / "file" / "tenants").string();
  CoordinatorFlags f = Multi(root, dir_ / "kelvo.db");
  auto st = ValidateMultiTenantFlags(f);
  ASSERT_FALSE(st.has_value());
  std::string parent = (dir_ / "file").string();
  EXPECT_EQ(st.error().text(),
            "--tenant-root " + root + ": cannot determine whether parent " + parent +
                " contains kelvo.db (stat " + parent +
                "/kelvo.db: not a directory); refusing to boot rather than assume it does not "
                "(see #956)");
}

}  // namespace
}  // namespace kelvo::coordinator
