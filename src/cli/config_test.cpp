/*
 * Tests the client configuration. It covers how LoadConfig picks a directory (the override,
 * KELVO_CONFIG_DIR, a single ~/.kelvo-* role dir, then ~/.kelvo) and how it reports none,
 * unparseable or ambiguous layouts. It also covers how DecodeConfigFile accepts file text, how
 * SaveCLIConfigFull writes files with their modes and backups, and how genToken formats random
 * bytes. Each case builds its files in a fresh TempDir and passes variables through MapEnv, so no
 * test depends on the real home directory or process environment.
 */
#include "cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"

namespace kelvo::cli::config_test {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (fs::temp_directory_path() / "kelvo-cli-config.XXXXXX").string();
    // mkdtemp replaces XXXXXX in the buffer and returns it; the destructor removes the whole tree.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const {
    return path_ + "/" + std::string(rel);
  }

 private:
  std::string path_;
};

void Write(const std::string& path, std::string_view text) {
  // Parent directories are created first, so a case can write a nested path in one call.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // A missing path reads as mode 0; the mask keeps the setuid, setgid and sticky bits along with
  // the permissions.
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sources are compared by name so a failing expectation prints readable text; "?" covers a value
// outside the enumeration.
const char* SourceName(Source s) {
  switch (s) {
    case SourceOverride:
      return "override";
    case SourceEnv:
      return "env";
    case SourceDiscovered:
      return "discovered";
    case SourceDefault:
      return "default";
    case SourceNone:
      return "none";
    case SourceUnparseable:
      return "unparseable";
    case SourceAmbiguous:
      return "ambiguous";
  }
  return "?";
}

// The two %s are the config.json path that was looked for and the coordinator in force.
const std::string kNoneText =
    "no KelvoVorsk configuration found — KELVO_CONFIG_DIR is unset and there "
    "is no %s\n"
    "  Falling back to %s, which is almost certainly not your coordinator.\n"
    "  ⛔ Do NOT run `kelvo session register`: this seat may already have a "
    "session, and\n"
    "     registering again mints a SECOND identity — two worker rows and your "
    "mail split\n"
    "     between them.\n"
    "  ✅ Set the variable to this seat's own config dir, e.g.\n"
    "       export KELVO_CONFIG_DIR=~/.kelvo-<role>";
// %s is the path of the file that failed to parse.
const std::string kUnparseableText =
    "the configuration at %s exists but could not be parsed\n"
    "  ⛔ Do NOT run `kelvo session register` — that would write a NEW identity "
    "over a\n"
    "     config that may still name a valid one. Repair or inspect the file "
    "first.";
// The two %s are the role dirs, in the order the loader lists them.
const std::string kAmbiguousText =
    "KELVO_CONFIG_DIR is unset and this host has 2 per-role config dirs, so I "
    "will not guess:\n"
    "    %s\n"
    "    %s\n"
    "  ⛔ Picking one silently is exactly how a seat ends up on another seat's "
    "identity.\n"
    "  ✅ export KELVO_CONFIG_DIR=<the one for this seat>";

// A complete session, so cases that discover this role dir can check every field read from it.
const char kLeadFile[] =
    R"({"coordinator":"http://lead:7000","token":"lead-tok","worker":"w1","workerName":"h:lead","project":"p1"})";

// Loads with a fresh warning guard; returns what it wrote.
Config Load(const MapEnv& env, std::string* warned = nullptr) {
  std::ostringstream out;
  // A fresh WarningOnce per call means each load may warn again; OverrideWinsAndWarningComesOnce
  // shares one to show the opposite.
  WarningOnce once(&out);
  Config cfg = LoadConfig(env, once);
  if (warned) *warned = out.str();
  return cfg;
}

// Each case describes a directory layout, the variables to set, and every field of the expected
// Config.
TEST(LoadConfigTest, Layouts) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> layout;
    // Variables; "$T" in a value stands for the temporary directory.
    std::map<std::string, std::string, std::less<>> vars;
    Source source;
    const char* dir;  // "$T/..." or ""
    std::vector<std::string> role_dirs;
    const char* coordinator;
    bool defaulted;
    const char* token;
    const char* worker;
    const char* worker_name;
    const char* project;
    // The text of MissingSessionError with "$T" expanded; ConfigProblem is
    // expected exactly when the source is unusable.
    std::string missing;
  };
  auto none = [](const TempDir&) {};
  auto lead = [](const TempDir& t) {
    Write(t / "home/.kelvo-lead/config.json", kLeadFile);
  };
  const Case cases[] = {
      {"env names an empty directory",
       [](const TempDir& t) { fs::create_directories(t / "seat"); },
       {{"HOME", "$T/home"}, {"KELVO_CONFIG_DIR", "$T/seat"}},
       SourceEnv,
       "$T/seat",
       {},
       "http://localhost:7000",
       true,
       "",
       "",
       "",
       "default",
       "no session registered in $T/seat/config.json; run `kelvo session "
       "register` first"},
      {"env directory that does not exist stays usable",
       none,
       {{"KELVO_CONFIG_DIR", "$T/missing"}},
       SourceEnv,
       "$T/missing",
       {},
       "http://localhost:7000",
       true,
       "",
       "",
       "",
       "default",
       "no session registered in $T/missing/config.json; run `kelvo session "
       "register` first"},
      {"env directory with invalid JSON",
       [](const TempDir& t) { Write(t / "seat/config.json", "{not json"); },
       {{"KELVO_CONFIG_DIR", "$T/seat"}, {"KELVO_TOKEN", "env-tok"}},
       SourceUnparseable,
       "$T/seat",
       {},
       "http://localhost:7000",
       true,
       "env-tok",
       "",
       "",
       "default",
       base::Sprintf(kUnparseableText, "$T/seat/config.json")},
      {"env directory wins over role dirs, value unchanged",
       [](const TempDir& t) {
         // The trailing slash of KELVO_CONFIG_DIR is kept in config_dir, and the lead role dir is
         // not read.
         Write(t / "home/.kelvo-lead/config.json", kLeadFile);
         Write(t / "seat/config.json", R"({"worker":"w9"})");
       },
       {{"HOME", "$T/home"}, {"KELVO_CONFIG_DIR", "$T/seat/"}},
       SourceEnv,
       "$T/seat/",
       {},
       "http://localhost:7000",
       true,
       "",
       "w9",
       "",
       "default",
       ""},
      {"single role dir wins over ~/.kelvo",
       [](const TempDir& t) {
         // With exactly one role dir, it is used and ~/.kelvo is ignored, so the token is
         // lead-tok.
         Write(t / "home/.kelvo-lead/config.json", kLeadFile);
         Write(t / "home/.kelvo/config.json", R"({"token":"default-tok"})");
       },
       {{"HOME", "$T/home"}},
       SourceDiscovered,
       "$T/home/.kelvo-lead",
       {"$T/home/.kelvo-lead"},
       "http://lead:7000",
       false,
       "lead-tok",
       "w1",
       "h:lead",
       "p1",
       ""},
      {"two role dirs are ambiguous and nothing is read",
       [](const TempDir& t) {
         // With two role dirs, config_dir stays empty and nothing is read, not even the token in
         // ~/.kelvo. Both dirs are listed, coder before lead.
         Write(t / "home/.kelvo-lead/config.json", kLeadFile);
         Write(t / "home/.kelvo-coder/config.json", R"({"token":"coder-tok"})");
         Write(t / "home/.kelvo/config.json", R"({"token":"default-tok"})");
       },
       {{"HOME", "$T/home"}},
       SourceAmbiguous,
       "",
       {"$T/home/.kelvo-coder", "$T/home/.kelvo-lead"},
       "http://localhost:7000",
       true,
       "",
       "",
       "",
       "default",
       base::Sprintf(kAmbiguousText, "$T/home/.kelvo-coder",
                     "$T/home/.kelvo-lead")},
      {"plain file and directory without config.json are not role dirs",
       [](const TempDir& t) {
         // None of these is a role dir: .kelvo-x is a plain file, .kelvo-y has no config.json, and
         // kelvo-z lacks the leading dot. The empty project in ~/.kelvo still reads as "default".
         Write(t / "home/.kelvo-x", "{}");
         fs::create_directories(t / "home/.kelvo-y");
         Write(t / "home/.kelvo-y/other.json", "{}");
         Write(t / "home/kelvo-z/config.json", "{}");
         Write(t / "home/.kelvo/config.json",
               R"({"project":"","token":"default-tok"})");
       },
       {{"HOME", "$T/home"}},
       SourceDefault,
       "$T/home/.kelvo",
       {},
       "http://localhost:7000",
       true,
       "default-tok",
       "",
       "",
       "default",
       "no session registered in $T/home/.kelvo/config.json; run `kelvo "
       "session "
       "register` first"},
      {"an empty suffix still counts as a role dir",
       [](const TempDir& t) {
         Write(t / "home/.kelvo-/config.json", R"({"worker":"w0"})");
       },
       {{"HOME", "$T/home"}},
       SourceDiscovered,
       "$T/home/.kelvo-",
       {"$T/home/.kelvo-"},
       "http://localhost:7000",
       true,
       "",
       "w0",
       "",
       "default",
       ""},
      {"symlinked role dir",
       [](const TempDir& t) {
         // The role dir is reported by its link path under home, not by the target it points to.
         Write(t / "elsewhere/seat/config.json", R"({"worker":"w-sym"})");
         fs::create_directories(t / "home");
         fs::create_directory_symlink(t / "elsewhere/seat",
                                      t / "home/.kelvo-sym");
       },
       {{"HOME", "$T/home"}},
       SourceDiscovered,
       "$T/home/.kelvo-sym",
       {"$T/home/.kelvo-sym"},
       "http://localhost:7000",
       true,
       "",
       "w-sym",
       "",
       "default",
       ""},
      {"nothing anywhere",
       [](const TempDir& t) { fs::create_directories(t / "home"); },
       {{"HOME", "$T/home"}},
       SourceNone,
       "$T/home/.kelvo",
       {},
       "http://localhost:7000",
       true,
       "",
       "",
       "",
       "default",
       base::Sprintf(kNoneText, "$T/home/.kelvo/config.json",
                     "http://localhost:7000")},
      {"nothing anywhere names the coordinator in force",
       none,
       {{"HOME", "$T/home"}, {"CORVANT_COORDINATOR", "http://legacy:1"}},
       SourceNone,
       "$T/home/.kelvo",
       {},
       "http://legacy:1",
       false,
       "",
       "",
       "",
       "default",
       base::Sprintf(kNoneText, "$T/home/.kelvo/config.json",
                     "http://legacy:1")},
      {"no home directory",
       none,
       {{"HOME", ""}, {"KELVO_TOKEN", "t"}},
       SourceNone,
       "",
       {},
       "http://localhost:7000",
       true,
       "t",
       "",
       "",
       "default",
       base::Sprintf(kNoneText, "config.json", "http://localhost:7000")},
      {"~/.kelvo/config.json of the wrong shape",
       [](const TempDir& t) {
         // A number where a string is expected makes the file unparseable, just as broken JSON
         // does.
         Write(t / "home/.kelvo/config.json", R"({"token":7})");
       },
       {{"HOME", "$T/home"}},
       SourceUnparseable,
       "$T/home/.kelvo",
       {},
       "http://localhost:7000",
       true,
       "",
       "",
       "",
       "default",
       base::Sprintf(kUnparseableText, "$T/home/.kelvo/config.json")},
      {"a role dir whose config.json is not readable falls to none",
       [](const TempDir& t) {
         // config.json here is a directory: the role dir is still chosen and listed, but reading
         // fails and the source is none.
         fs::create_directories(t /
                                "home/.kelvo-lead/config.json");  // a directory
       },
       {{"HOME", "$T/home"}},
       SourceNone,
       "$T/home/.kelvo-lead",
       {"$T/home/.kelvo-lead"},
       "http://localhost:7000",
       true,
       "",
       "",
       "",
       "default",
       base::Sprintf(kNoneText, "$T/home/.kelvo-lead/config.json",
                     "http://localhost:7000")},
      {"legacy token when the first is empty",
       lead,
       {{"HOME", "$T/home"},
        {"KELVO_TOKEN", ""},
        {"CORVANT_TOKEN", "legacy-tok"}},
       SourceDiscovered,
       "$T/home/.kelvo-lead",
       {"$T/home/.kelvo-lead"},
       "http://lead:7000",
       false,
       "legacy-tok",
       "w1",
       "h:lead",
       "p1",
       ""},
      {"first token wins over its twin and the file; worker overrides id only",
       lead,
       {{"HOME", "$T/home"},
        {"KELVO_TOKEN", "env-tok"},
        {"CORVANT_TOKEN", "legacy-tok"},
        {"CORVANT_WORKER", "w-legacy"},
        {"KELVO_COORDINATOR", "http://env:1/"}},
       SourceDiscovered,
       "$T/home/.kelvo-lead",
       {"$T/home/.kelvo-lead"},
       "http://env:1/",
       false,
       "env-tok",
       "w-legacy",
       "h:lead",
       "p1",
       ""},
      {"coordinator from the environment alone clears the default",
       [](const TempDir& t) {
         // Only the coordinator comes from the environment. It clears coordinator_defaulted, yet a
         // file without a worker still has no session.
         Write(t / "seat/config.json", R"({"token":"t"})");
       },
       {{"KELVO_CONFIG_DIR", "$T/seat"}, {"KELVO_COORDINATOR", "http://env:2"}},
       SourceEnv,
       "$T/seat",
       {},
       "http://env:2",
       false,
       "t",
       "",
       "",
       "default",
       "no session registered in $T/seat/config.json; run `kelvo session "
       "register` first"},
      {"values are not trimmed; unknown members ignored",
       [](const TempDir& t) {
         // Spaces around values survive decoding, and the unknown member "extra" with its nested
         // value is skipped.
         Write(
             t / "seat/config.json",
             R"({"coordinator":" http://x:1 ","token":" t ","worker":"w ","workerName":" n",)"
             R"("project":" p","extra":{"a":[1]}})");
       },
       {{"KELVO_CONFIG_DIR", "$T/seat"}},
       SourceEnv,
       "$T/seat",
       {},
       " http://x:1 ",
       false,
       " t ",
       "w ",
       " n",
       " p",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    auto expand = [&](std::string s) {
      // Every $T is replaced, including several in one value.
      for (size_t at; (at = s.find("$T")) != std::string::npos;)
        s.replace(at, 2, t.path());
      return s;
    };
    c.layout(t);
    std::map<std::string, std::string, std::less<>> vars;
    // Only values are expanded; variable names are taken as written.
    for (const auto& [k, v] : c.vars) vars[k] = expand(v);
    std::string warned;
    // The warning stream is captured so the check below can require it to be empty for every
    // source but discovered.
    Config cfg = Load(MapEnv(vars), &warned);

    EXPECT_EQ(SourceName(cfg.source), std::string(SourceName(c.source)));
    EXPECT_EQ(cfg.config_dir, expand(c.dir));
    std::vector<std::string> want_roles;
    for (const auto& r : c.role_dirs) want_roles.push_back(expand(r));
    EXPECT_EQ(cfg.role_dirs, want_roles);
    EXPECT_EQ(cfg.coordinator, c.coordinator);
    EXPECT_EQ(cfg.coordinator_defaulted, c.defaulted);
    EXPECT_EQ(cfg.token, c.token);
    EXPECT_EQ(cfg.worker, c.worker);
    EXPECT_EQ(cfg.worker_name, c.worker_name);
    EXPECT_EQ(cfg.project, c.project);
    // ConfigProblem must be set exactly for these three sources and absent for override, env,
    // discovered and default.
    bool unusable = c.source == SourceNone || c.source == SourceUnparseable ||
                    c.source == SourceAmbiguous;
    auto problem = cfg.ConfigProblem();
    EXPECT_EQ(problem.has_value(), unusable);
    // Cases with an empty expected message skip the text check. For a usable source,
    // MissingSessionError is still compared, as in the empty env directory.
    if (!c.missing.empty()) {
      EXPECT_EQ(cfg.MissingSessionError().text(), expand(c.missing));
      if (problem) {
        EXPECT_EQ(problem->text(), expand(c.missing));
      }
    }
    // The warning comes with a discovered directory and with nothing else.
    if (c.source == SourceDiscovered) {
      EXPECT_EQ(warned,
                base::Sprintf(
                    "⚠ KELVO_CONFIG_DIR is unset; using the only per-role "
                    "config dir on this host: %s\n  Set it explicitly to make "
                    "this deterministic: export KELVO_CONFIG_DIR=%s\n",
                    cfg.config_dir, cfg.config_dir));
    } else {
      EXPECT_EQ(warned, "");
    }
  }
}

TEST(LoadConfigTest, OverrideWinsAndWarningComesOnce) {
  TempDir t;
  Write(t / "home/.kelvo-lead/config.json", kLeadFile);
  Write(t / "override/config.json", R"({"worker":"w-over"})");
  // KELVO_CONFIG_DIR names a missing directory, which on its own would be used as it stands.
  MapEnv env({{"HOME", t / "home"}, {"KELVO_CONFIG_DIR", t / "nowhere"}});

  std::ostringstream out;
  WarningOnce once(&out);
  // The override outranks the variable and is cleared right after, so the later loads fall back to
  // the role dir.
  SetConfigDirOverride(t / "override");
  Config over = LoadConfig(env, once);
  SetConfigDirOverride("");
  EXPECT_EQ(over.source, SourceOverride);
  EXPECT_EQ(over.config_dir, t / "override");
  EXPECT_EQ(over.worker, "w-over");

  MapEnv home_only({{"HOME", t / "home"}});
  // Both loads share once, so only the first prints the discovery warning.
  Config first = LoadConfig(home_only, once);
  Config second = LoadConfig(home_only, once);
  EXPECT_EQ(first.source, SourceDiscovered);
  EXPECT_EQ(second.source, SourceDiscovered);
  std::string text = out.str();
  EXPECT_EQ(text.find("⚠ KELVO_CONFIG_DIR is unset"), 0u) << text;
  // Searching from offset 1 finds any second warning sign after the first at 0.
  EXPECT_EQ(text.find("⚠", 1), std::string::npos) << "warned twice: " << text;
}

TEST(LoadConfigTest, DecodingShapes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted text is one JSON object, with surrounding whitespace and unknown members allowed. A
  // non-object, a known key holding a non-string (null included), or text after the object is
  // rejected.
  const Case cases[] = {
      {"{}", true},
      {"  {\"token\":\"t\"}\n\t ", true},
      {R"({"token":"t","other":5,"nested":{"x":null}})", true},
      {R"({"Token":"t"})",
       true},  // matched without regard to case, as written by older tools
      {"", false},
      {"   \n", false},
      {"null", false},
      {"[]", false},
      {R"("text")", false},
      {"42", false},
      {R"({"token":5})", false},
      {R"({"worker":null})", false},
      {R"({"project":["a"]})", false},
      {R"({"token":"t"} {"token":"u"})", false},
      {R"({"token":"t"}x)", false},
      {R"({"token":"t")", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    EXPECT_EQ(DecodeConfigFile(c.text, &cfg), c.ok) << c.text;
    // A rejected decode leaves token empty and coordinator_defaulted set.
    if (!c.ok) {
      EXPECT_EQ(cfg.token, "") << c.text;
      EXPECT_TRUE(cfg.coordinator_defaulted) << c.text;
    }
  }
  Config cfg;
  // The key Token matches token, and an empty project reads back as "default".
  ASSERT_TRUE(DecodeConfigFile(R"({"Token":"t","project":""})", &cfg));
  EXPECT_EQ(cfg.token, "t");
  EXPECT_EQ(cfg.project, "default");
}

TEST(SaveConfigTest, ExactBytesModesAndParents) {
  TempDir t;
  // The variable names a directory three levels deep, none of which exists yet.
  MapEnv env({{"KELVO_CONFIG_DIR", t / "a/b/seat"}});
  ASSERT_TRUE(
      SaveCLIConfigFull("http://c:1", "tok", "w1", "h:lead", "p1", env));
  // Members are written compactly, with keys in sorted order from coordinator through workerName.
  EXPECT_EQ(
      Read(t / "a/b/seat/config.json"),
      R"({"coordinator":"http://c:1","project":"p1","token":"tok","worker":"w1",)"
      R"("workerName":"h:lead"})");
  EXPECT_EQ(Mode(t / "a/b/seat/config.json"), 0600u);
  // Every directory the save created (a, a/b and a/b/seat) is 0700.
  EXPECT_EQ(Mode(t / "a/b/seat"), 0700u);
  EXPECT_EQ(Mode(t / "a/b"), 0700u);
  EXPECT_EQ(Mode(t / "a"), 0700u);

  // Empty values are written as "", and what is written loads back.
  ASSERT_TRUE(SaveCLIConfigFull("", "", "", "", "", env));
  EXPECT_EQ(
      Read(t / "a/b/seat/config.json"),
      R"({"coordinator":"","project":"","token":"","worker":"","workerName":""})");
  // Characters such as < & > in the token survive the write and the following load.
  ASSERT_TRUE(SaveCLIConfigFull("http://c:1", "t<&>", "w", "n", "p", env));
  Config back = Load(env);
  // The saved directory came from KELVO_CONFIG_DIR, so the load reports SourceEnv.
  EXPECT_EQ(back.source, SourceEnv);
  EXPECT_EQ(back.token, "t<&>");
  EXPECT_EQ(back.coordinator, "http://c:1");
  EXPECT_FALSE(back.coordinator_defaulted);

  // A looser existing file becomes 0600; an existing directory keeps its mode.
  fs::create_directories(t / "loose");
  chmod((t / "loose").c_str(), 0755);
  Write(t / "loose/config.json", "{}");
  chmod((t / "loose/config.json").c_str(), 0644);
  MapEnv loose({{"KELVO_CONFIG_DIR", t / "loose"}});
  // Saving over an existing 0644 file leaves it at 0600, but the 0755 directory is not tightened.
  ASSERT_TRUE(SaveCLIConfigFull("c", "secret", "w", "n", "p", loose));
  EXPECT_EQ(Mode(t / "loose/config.json"), 0600u);
  EXPECT_EQ(Mode(t / "loose"), 0755u);
  // No temporary file is left beside it.
  int entries = 0;
  // Counting entries rather than checking names catches a leftover of any name.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t / "loose"))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SaveConfigTest, WritesIntoTheResolvedDirectory) {
  TempDir t;
  // Nothing configured: ~/.kelvo is created.
  MapEnv fresh({{"HOME", t / "home"}});
  fs::create_directories(t / "home");
  // HOME exists but ~/.kelvo does not; the save creates it.
  ASSERT_TRUE(SaveCLIConfigFull("c", "t", "w", "n", "p", fresh));
  EXPECT_TRUE(fs::exists(t / "home/.kelvo/config.json"));
  EXPECT_EQ(Load(fresh).source, SourceDefault);

  // A single role dir is the one written.
  Write(t / "home/.kelvo-lead/config.json", kLeadFile);
  // Once a role dir exists, the save goes there: the load finds w2 in .kelvo-lead, while ~/.kelvo
  // keeps the earlier values.
  ASSERT_TRUE(SaveCLIConfigFull("c2", "t2", "w2", "n2", "p2", fresh));
  EXPECT_EQ(Load(fresh).worker, "w2");
  EXPECT_EQ(
      Read(t / "home/.kelvo/config.json"),
      R"({"coordinator":"c","project":"p","token":"t","worker":"w","workerName":"n"})");

  // Two role dirs: refused, nothing written.
  Write(t / "home/.kelvo-coder/config.json", "{}");
  // The second role dir makes the directory ambiguous; the error lists both in the same order as
  // the load does.
  auto refused = SaveCLIConfigFull("c3", "t3", "w3", "n3", "p3", fresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      base::Sprintf(
          "KELVO_CONFIG_DIR is unset and this host has 2 per-role config dirs "
          "(%s, %s); refusing to guess which one to use — set KELVO_CONFIG_DIR",
          t / "home/.kelvo-coder", t / "home/.kelvo-lead"));
  EXPECT_EQ(Read(t / "home/.kelvo-coder/config.json"), "{}");
  // configDir reports the very same refusal.
  auto dir = configDir(fresh);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), refused.error().text());

  // No home and no variable: nowhere to write.
  auto nowhere = SaveCLIConfigFull("c", "t", "w", "n", "p", MapEnv());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(),
            "cannot determine a config directory (no KELVO_CONFIG_DIR and no "
            "home dir)");

  // A directory that cannot be made.
  Write(t / "file", "x");
  // t/file is a regular file, so the directory beneath it cannot be created.
  auto blocked = SaveCLIConfigFull(
      "c", "t", "w", "n", "p", MapEnv({{"KELVO_CONFIG_DIR", t / "file/sub"}}));
  ASSERT_FALSE(blocked);
  // rfind at position 0 succeeds only when the text starts with the prefix.
  EXPECT_EQ(blocked.error().text().rfind("create config dir: ", 0), 0u)
      << blocked.error().text();
}

TEST(SaveConfigTest, UnparseableFileIsKeptAsBackup) {
  TempDir t;
  MapEnv env({{"KELVO_CONFIG_DIR", t / "seat"}});
  const std::string broken =
      "{\"worker\":\"w-old\",\"token\":\"old-secret\"";  // cut short
  Write(t / "seat/config.json", broken);
  // Setting 0644 on the broken file shows that the backup gets 0600 regardless of the original
  // mode.
  chmod((t / "seat/config.json").c_str(), 0644);
  ASSERT_EQ(Load(env).source, SourceUnparseable);

  // Saving over a file that does not parse first copies its exact bytes to config.json.bak.
  ASSERT_TRUE(SaveCLIConfigFull("c", "t", "w-new", "n", "p", env));
  EXPECT_EQ(Read(t / "seat/config.json.bak"), broken);
  EXPECT_EQ(Mode(t / "seat/config.json.bak"), 0600u);
  EXPECT_EQ(Load(env).worker, "w-new");

  // A parseable file is replaced without a backup of it.
  ASSERT_TRUE(SaveCLIConfigFull("c", "t", "w-newer", "n", "p", env));
  // The backup still holds the broken text from the first save, not the parseable file just
  // replaced.
  EXPECT_EQ(Read(t / "seat/config.json.bak"), broken);

  // When the backup cannot be written the save is refused and the broken
  // file stays as it was.
  Write(t / "seat/config.json", broken);
  fs::remove(t / "seat/config.json.bak");
  // A non-empty directory at the backup path makes the backup impossible.
  fs::create_directories(t / "seat/config.json.bak/blocker");
  auto refused = SaveCLIConfigFull("c", "t", "w-lost", "n", "p", env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("write config: ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(Read(t / "seat/config.json"), broken);
}

TEST(SaveConfigTest, ConcurrentLoadNeverSeesHalfAFile) {
  TempDir t;
  MapEnv env({{"KELVO_CONFIG_DIR", t / "seat"}});
  // A first save ensures the reader never starts against a missing file.
  ASSERT_TRUE(SaveCLIConfigFull("c", "t", "w0", "n", "p", env));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, loads{0};
  // The reader counts as bad any load that is not from the env directory, has no worker, or has
  // the wrong token. Any of these would show a partly written or missing file.
  std::thread reader([&] {
    while (!stop) {
      Config cfg = Load(env);
      if (cfg.source != SourceEnv || cfg.worker.empty() || cfg.token != "t")
        ++bad;
      ++loads;
    }
  });
  // 300 saves each replace the file with a different worker while the reader keeps loading.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(
        SaveCLIConfigFull("c", "t", base::Sprintf("w%d", i), "n", "p", env));
  }
  // Let the reader finish at least a few loads against the last file too.
  while (loads < 5) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // Every replaced file parsed, so no backup is ever made.
  EXPECT_FALSE(fs::exists(t / "seat/config.json.bak"));
}

TEST(GenTokenTest, HexFromTheRandomSource) {
  auto a = genToken();
  auto b = genToken();
  ASSERT_TRUE(a && b);
  // The token is 32 lowercase hex characters at two per random byte, so 16 bytes are drawn.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);

  // The injected source is asked for n bytes; returning n bytes of 0xab yields ab repeated 16
  // times.
  auto fixed = genToken([](size_t n) -> base::Result<std::string> {
    return std::string(n, '\xab');
  });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "abababababababababababababababab");

  auto failed = genToken([](size_t) -> base::Result<std::string> {
    return base::Unexpected(base::Error("entropy unavailable"));
  });
  ASSERT_FALSE(failed);
  // The error of a failing source is passed through with the prefix "generate token: ".
  EXPECT_EQ(failed.error().text(), "generate token: entropy unavailable");
}

}  // namespace
}  // namespace kelvo::cli::config_test
