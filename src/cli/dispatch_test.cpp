/*
 * Tests the dispatcher end to end: the command table must hold exactly the listed words and
 * groups, Resolve must map each argument list to a run, usage or fatal result with the right row
 * and handler words, the usage text must keep its fixed shape, and Main must turn handler outcomes
 * into exit statuses and standard-error lines. The Main tests use a small in-process table whose
 * handlers record their words in a global, fail, throw or end flag parsing. A temporary HOME with
 * one per-role directory makes the configuration's discovery warning observable, so the tests can
 * check whether the configuration was read. ExitWith and ExitCodeOf are checked as a round trip,
 * including through a wrapping error.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/format.h"
#include "base/text.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;

// The 54 top-level words; the test below requires the table's set of words to equal this list
// exactly, no more and no fewer.
const std::vector<std::string> kWords = {
    "task",       "msg",         "inbox",       "session",     "sessions",
    "addresses",  "claim",       "claims",      "unclaim",     "land",
    "board",      "file",        "render",      "image",       "budget",
    "github",     "forge",       "token",       "report",      "reports",
    "review",     "myview",      "workers",     "endpoints",   "account",
    "capability", "audit",       "cost",        "runs",        "stats",
    "wakes",      "diag",        "doctor",      "init",        "runner",
    "endpoint",   "self-update", "role-wake",   "fact",        "facts",
    "job",        "jobs",        "backup",      "coordinator", "project",
    "projects",   "protocol",    "tracker",     "notify",      "sso",
    "saml",       "policy",      "land-policy", "frontier"};

// Words whose rows all carry a sub-command; typed alone they resolve to a fatal usage line instead
// of a run.
const std::set<std::string> kGroups = {"task",   "msg",      "session",
                                       "job",    "fact",     "project",
                                       "runner", "endpoint", "coordinator"};

TEST(CommandTableTest, ExactlyTheFiftyFourWords) {
  ASSERT_EQ(kWords.size(), 54u);
  std::set<std::string> in_table;
  for (const Row& row : CommandTable()) in_table.insert(std::string(row.word));
  EXPECT_EQ(in_table, std::set<std::string>(kWords.begin(), kWords.end()));
  // 79 rows for 54 words: a group word has one row per sub-command and no plain row, while workers
  // and protocol have sub-command rows beside their plain one.
  EXPECT_EQ(CommandTable().size(), 79u);

  for (const std::string& word : kWords) {
    // A bare word: a group must yield its "usage: kelvo <word> " line, and any other word must
    // yield its plain row (empty sub) with no handler words.
    Resolution res = Resolve({word});
    if (kGroups.count(word)) {
      EXPECT_EQ(res.kind, Resolution::Kind::kFatal) << word;
      EXPECT_TRUE(res.fatal.starts_with("usage: kelvo " + word + " "))
          << res.fatal;
    } else {
      ASSERT_EQ(res.kind, Resolution::Kind::kRun) << word;
      EXPECT_EQ(res.row->word, word);
      EXPECT_EQ(res.row->sub, "");
      EXPECT_TRUE(res.args.empty()) << word;
    }
  }
  // Each group word has its lines, and nothing else has.
  std::set<std::string> groups;
  for (const Group& g : CommandGroups()) groups.insert(std::string(g.word));
  EXPECT_EQ(groups, kGroups);

  // Matching is exact and case-sensitive: help spellings, case variants, a plural, a prefix, the
  // empty word and a word with a trailing space all fall to usage, with or without a following
  // "add".
  for (const char* other : {"help", "-h", "--help", "Task", "TASK", "tasks",
                            "boar", "", "workers "}) {
    EXPECT_EQ(Resolve({other}).kind, Resolution::Kind::kUsage) << other;
    EXPECT_EQ(Resolve({other, "add"}).kind, Resolution::Kind::kUsage) << other;
  }
}

TEST(CommandTableTest, Resolution) {
  struct Case {
    Args args;
    Resolution::Kind kind;
    const char* word;  // the row's
    const char* sub;
    Args handler_args;
    const char* fatal;
  };
  using K = Resolution::Kind;
  // The unknown-sub-command line quotes the typed word with escapes (a"b plus a newline becomes
  // "a\"b\n"); project has different missing and unknown lines, while runner and coordinator use
  // one line for both. For workers and protocol, a second word equal to their sub-command selects
  // the sub row and its later words, and any other second word stays among the plain row's words.
  const Case cases[] = {
      {{"task"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo task <add|show|revalidate|done|cancel|claim|project> ..."},
      {{"task", "list"},
       K::kFatal,
       "",
       "",
       {},
       "unknown task subcommand \"list\" (want "
       "add|show|revalidate|done|cancel|claim|project)"},
      {{"task", "Add"},
       K::kFatal,
       "",
       "",
       {},
       "unknown task subcommand \"Add\" (want "
       "add|show|revalidate|done|cancel|claim|project)"},
      {{"task", "a\"b\n"},
       K::kFatal,
       "",
       "",
       {},
       "unknown task subcommand \"a\\\"b\\n\" (want "
       "add|show|revalidate|done|cancel|claim|project)"},
      {{"msg", "post"},
       K::kFatal,
       "",
       "",
       {},
       "unknown msg subcommand \"post\" (want "
       "send|show|ack|read|unread|status)"},
      {{"session"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo session <register|heartbeat> ..."},
      {{"job", "ls"},
       K::kFatal,
       "",
       "",
       {},
       "unknown job subcommand \"ls\" (want set|rm)"},
      {{"fact"}, K::kFatal, "", "", {}, "usage: kelvo fact <set|get> ..."},
      {{"project"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo project <use|create> <name>"},
      {{"project", "rename", "x"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo project <use|create|retire|reactivate|delete|set|show> "
       "<name>"},
      {{"runner"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo runner <join <coordinator> --token <t> [--name] "
       "[--ollama] [--install] | "
       "update [--restart] [--runner-bin]>"},
      {{"runner", "start"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo runner <join <coordinator> --token <t> [--name] "
       "[--ollama] [--install] | "
       "update [--restart] [--runner-bin]>"},
      {{"endpoint"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo endpoint <add --provider <p> --model <m> [...] | "
       "add-ollama [--url] "
       "[--tier] | rm <id...>>"},
      {{"coordinator"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo coordinator <update>"},
      {{"coordinator", "restart"},
       K::kFatal,
       "",
       "",
       {},
       "usage: kelvo coordinator <update>"},
      {{"workers", "rm"}, K::kRun, "workers", "rm", {}, ""},
      {{"workers", "rm", "a", "b"}, K::kRun, "workers", "rm", {"a", "b"}, ""},
      {{"workers", "all"}, K::kRun, "workers", "", {"all"}, ""},
      {{"workers"}, K::kRun, "workers", "", {}, ""},
      {{"protocol", "set"}, K::kRun, "protocol", "set", {}, ""},
      {{"protocol", "show", "x"}, K::kRun, "protocol", "", {"show", "x"}, ""},
      {{"msg", "send", "lead", "hi there"},
       K::kRun,
       "msg",
       "send",
       {"lead", "hi there"},
       ""},
      {{"task", "add", "brief", "--type", "x"},
       K::kRun,
       "task",
       "add",
       {"brief", "--type", "x"},
       ""},
      {{"endpoint", "add-ollama", "--tier", "2"},
       K::kRun,
       "endpoint",
       "add-ollama",
       {"--tier", "2"},
       ""},
      {{"board", "--all"}, K::kRun, "board", "", {"--all"}, ""},
      {{"review", "claim", "x"}, K::kRun, "review", "", {"claim", "x"}, ""},
      {{"help"}, K::kUsage, "", "", {}, ""},
  };
  for (const auto& c : cases) {
    std::string name = base::Join(c.args, " ");
    Resolution res = Resolve(c.args);
    ASSERT_EQ(res.kind, c.kind) << name;
    if (c.kind == K::kRun) {
      EXPECT_EQ(res.row->word, c.word) << name;
      EXPECT_EQ(res.row->sub, c.sub) << name;
      EXPECT_EQ(res.args, c.handler_args) << name;
    }
    // Checked for every case, so run and usage results must carry an empty fatal line.
    EXPECT_EQ(res.fatal, c.fatal) << name;
  }
}

TEST(UsageTest, EightyLines) {
  std::string text = UsageText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The last newline is cut before splitting; otherwise the split would give an 81st, empty
  // element.
  std::vector<std::string> lines =
      base::Split(text.substr(0, text.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines[0], "Usage: kelvo <command> [args...]");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(
      lines[3],
      "  task add \"<brief>\" [--type] [--priority] [--pipeline] "
      "[--no-pipeline] [--caps "
      "a,b] [--files f1,f2] [--complexity N] [--complexity-strict] [--schedule "
      "\"22:00-08:00\"] [--file <path>] [--project P] [--target <id>] "
      "[--target-strict] "
      "[--deliverable <symbol>] [--deliverable-strict] [--deliverable-repo "
      "<dir>] [--deps "
      "id1,id2]");
  EXPECT_EQ(lines[48], "            (e.g. \"build7:lead\");");
  EXPECT_EQ(lines[49],
            "          - a host:role address (e.g. \"build7:coder\"), resolved "
            "to whoever");
  EXPECT_EQ(lines[77],
            "  role-wake converge [-dry-run]   (refresh the role-wake payload "
            "from this binary)");
  EXPECT_EQ(lines[78], "");
  EXPECT_EQ(lines[79],
            "Connection: set KELVO_COORDINATOR (default http://localhost:7000) "
            "and KELVO_TOKEN.");
  // No "%" may remain: the "%s" slot was filled and no other format verb is left over.
  EXPECT_EQ(text.find("%"), std::string::npos);
}

// Handlers of the in-process table; a plain function pointer carries no
// state, so what they saw is kept here.
Args g_seen;
// Stores the words it was handed in g_seen so the test can compare them after Main returns.
base::Status Record(const base::Context&, apiclient::Client&,
                    const Args& args) {
  g_seen = args;
  return base::Ok();
}
base::Status Fails(const base::Context&, apiclient::Client&, const Args&) {
  return base::Unexpected(
      base::Error("send message: POST /messages: 400: bad recipient"));
}
// A std::exception escaping a handler: Main reports its what() text as an internal error, exit 1.
base::Status Throws(const base::Context&, apiclient::Client&, const Args&) {
  throw std::runtime_error("kaboom");
}
base::Status ThrowsOther(const base::Context&, apiclient::Client&,
                         const Args&) {
  // A thrown non-exception value: Main has no text for it and reports "unknown exception".
  throw 42;
}
// The flag set writes to a private sink, so help text and bad-flag messages never reach Main's
// error stream; -h ends with 0, a bad flag with 2, and a clean parse with ExitWith(3), whose
// status Main returns without a line.
base::Status Help(const base::Context&, apiclient::Client&, const Args& args) {
  base::FlagSet fs("help");
  std::ostringstream sink;
  fs.SetOutput(&sink);
  fs.Bool("all", false, "everything");
  if (auto ok = ParseFlags(fs, args); !ok) return ok;
  return ExitWith(3);
}

class MainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "kelvo-dispatch.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, giving each test its own home directory that TearDown
    // removes.
    dir_ = mkdtemp(tmpl.data());
    // A home whose only per-role directory draws the discovery warning.
    fs::create_directories(dir_ + "/.kelvo-lead");
    std::ofstream(dir_ + "/.kelvo-lead/config.json") << "{}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The table is built once and shared by every call; warnings go to their own stream, separate
  // from the error stream Main writes to.
  int Run(const Args& args, std::string* err, std::string* warned = nullptr) {
    static const std::vector<Row> table = {
        {"rec", "", Record, ArgsFrom::kCmd},
        {"grp", "sub", Record, ArgsFrom::kSub},
        {"msg", "send", Fails, ArgsFrom::kSub},
        {"boom", "", Throws, ArgsFrom::kCmd},
        {"boom2", "", ThrowsOther, ArgsFrom::kCmd},
        {"help", "", Help, ArgsFrom::kCmd},
    };
    // HOME is the only variable, so configuration discovery sees only the temporary home.
    MapEnv env({{"HOME", dir_}});
    std::ostringstream e, w;
    WarningOnce once(&w);
    int code = Main(args, table, env, once, e);
    *err = e.str();
    if (warned) *warned = w.str();
    return code;
  }

  std::string dir_;
};

TEST_F(MainTest, ExitStatusesAndFatalLines) {
  struct Case {
    Args args;
    int code;
    std::string err;
    bool warned;
  };
  const std::string usage = UsageText();
  // No words gives usage without a warning, because Main returns before loading the configuration;
  // an unknown word like "Task" still warns, since loading comes before resolution. A handler
  // error line names only the first word ("kelvo msg:", not "kelvo msg send:").
  const Case cases[] = {
      {{}, 2, usage, false},  // the configuration is not even read
      {{"Task"}, 2, usage, true},
      {{"rec", "a", "b"}, 0, "", true},
      {{"grp", "sub", "x"}, 0, "", true},
      {{"msg", "send", "lead", "hi"},
       1,
       "kelvo msg: send message: POST /messages: 400: bad recipient\n",
       true},
      {{"boom", "x"}, 1, "kelvo boom: internal error: kaboom\n", true},
      {{"boom2"}, 1, "kelvo boom2: internal error: unknown exception\n", true},
      {{"help", "-h"}, 0, "", true},
      {{"help", "--nope"}, 2, "", true},
      {{"help"}, 3, "", true},
  };
  for (const auto& c : cases) {
    std::string name = base::Join(c.args, " ");
    std::string err, warned;
    EXPECT_EQ(Run(c.args, &err, &warned), c.code) << name;
    EXPECT_EQ(err, c.err) << name;
    EXPECT_EQ(!warned.empty(), c.warned) << name << ": " << warned;
  }
  std::string err;
  g_seen.clear();
  // A kSub row receives the words after its sub-command, flags included.
  ASSERT_EQ(Run({"grp", "sub", "x", "--y"}, &err), 0);
  EXPECT_EQ(g_seen, (Args{"x", "--y"}));
  // A kCmd row receives everything after the command word, even a word that matches another row's
  // sub-command.
  ASSERT_EQ(Run({"rec", "sub"}, &err), 0);
  EXPECT_EQ(g_seen, (Args{"sub"}));
}

TEST(ExitWithTest, CarriesItsCode) {
  for (int code : {0, 1, 2, 7}) {
    base::Status st = ExitWith(code);
    ASSERT_FALSE(st);
    EXPECT_EQ(ExitCodeOf(st.error()), code);
  }
  // An error whose text merely reads like an exit status carries no code.
  EXPECT_EQ(ExitCodeOf(base::Error("exit status 2")), std::nullopt);
  // The code survives wrapping with %w, so ExitCodeOf looks through wrapped errors.
  EXPECT_EQ(ExitCodeOf(base::Errorf("wrapped: %w", ExitWith(4).error())), 4);
}

}  // namespace
}  // namespace kelvo::cli
