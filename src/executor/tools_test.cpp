/*
 * Tests the workspace tools through the registry, calling each with JSON arguments in a temporary
 * workspace that has an "outside" directory beside it. The fixture's Call turns every result into
 * its text, or "error: " plus the error text, so each case compares one string. Tables cover the
 * definitions, argument decoding, path confinement, each tool's output format and its edge cases.
 * Further tests swap or race symlinks, open a FIFO and use sparse files far above 64 MiB to check
 * that no call leaves the workspace, blocks or holds a whole large file in memory.
 */
#include "executor/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/json.h"
#include "executor/test_util.h"
#include "executor/workspace.h"
#include "testsupport/wait.h"

namespace kelvo::executor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::Json;

// A workspace directory with a directory "outside" beside it.
class ToolsTest : public ::testing::Test {
 protected:
  // root_ is canonicalised because Confine reports paths under the real root; expected messages
  // built from ws_ only match if ws_ has no symlink in it.
  ToolsTest()
      : root_(fs::canonical(tmp_.path()).string()),
        ws_(root_ + "/ws"),
        outside_(root_ + "/outside") {
    fs::create_directories(ws_);
    fs::create_directories(outside_);
  }

  // Parent directories are made first, so a nested relative path needs no setup.
  void Put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(ws_) / rel;
    fs::create_directories(p.parent_path());
    WriteText(p.string(), text);
  }

  // The result text, or "error: " and the error's text.
  std::string Call(const std::string& tool, const Json& args) {
    // Each call gets a fresh default Context, so no test here is cancelled midway.
    auto out = tools_.at(tool).run(base::Context(), ws_, Args(args));
    return out ? *out : "error: " + out.error().text();
  }

  TempDir tmp_;
  std::string root_, ws_, outside_;
  // HardenedPolicy only affects run, which these tests never call.
  Registry tools_ = ToolsWithPolicy(HardenedPolicy());
};

TEST_F(ToolsTest, RegistryAndDefinitions) {
  std::set<std::string> names;
  for (const auto& def : ToolDefs(tools_)) {
    names.insert(def.name);
    EXPECT_FALSE(def.description.empty());
    auto schema = base::ParseJson(def.parameters);
    ASSERT_TRUE(schema.has_value()) << def.name;
    EXPECT_EQ((*schema)["type"], "object");
    // Every schema forbids extra properties, yet the tools still accept unknown keys, as the last
    // check of this test shows.
    EXPECT_EQ((*schema)["additionalProperties"], false) << def.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"read_file", "write_file", "edit",
                                          "list", "grep", "run", "done"}));
  EXPECT_EQ(tools_.at("run").def.description,
            "Run a bash command in the workspace (120s timeout). Returns "
            "combined output + exit code; a non-zero exit is a normal result.");
  EXPECT_EQ(
      tools_.at("grep").def.parameters,
      R"({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string","description":"defaults to ."}},"required":["pattern"],"additionalProperties":false})");

  // A fresh registry per call: changing one leaves the next untouched.
  tools_.erase("run");
  EXPECT_EQ(ToolsWithPolicy(HardenedPolicy()).count("run"), 1u);

  EXPECT_EQ(Call("done", {{"summary", "all good"}}), "all good");
  struct Bad {
    const char* tool;
    const char* args;
  };
  // Each bad case fails at a different point: a non-object, a wrongly typed field, unparsable
  // text, a mistyped field with path missing, and text trailing a valid object.
  for (const Bad& b :
       {Bad{"done", "[1]"}, Bad{"read_file", R"({"path":3})"}, Bad{"grep", "{"},
        Bad{"edit", R"({"old":1})"}, Bad{"list", R"({"path":"."} x)"}}) {
    auto out = tools_.at(b.tool).run(base::Context(), ws_, b.args);
    ASSERT_FALSE(out.has_value()) << b.tool << " " << b.args;
    EXPECT_TRUE(out.error().text().starts_with("invalid arguments: "))
        << out.error().text();
  }
  // Unknown keys are ignored.
  Put("f", "x");
  EXPECT_EQ(Call("read_file", {{"path", "f"}, {"extra", 1}}),
            "[f lines 1-1 of 1]\nx");
}

TEST_F(ToolsTest, ResolvePath) {
  fs::create_directories(ws_ + "/a");
  fs::create_symlink(outside_, ws_ + "/link");
  fs::create_symlink(ws_, root_ + "/ws-link");
  struct Case {
    std::string root, path, want;  // want: the path, or "error: ..."
  };
  // A missing root is kept as written; the probe then climbs to its existing parent ws_, which
  // lies outside it, so even the plain name "x" is reported as escaping via a symlink.
  const Case cases[] = {
      {ws_, "", "error: path cannot be empty"},
      {ws_, "/etc/passwd", "error: path \"/etc/passwd\" is absolute"},
      {ws_, "../x", "error: path \"../x\" escapes the workspace"},
      {ws_, "a/../../x", "error: path \"a/../../x\" escapes the workspace"},
      {ws_, "a/../b", ws_ + "/b"},
      {ws_, "./a//c/", ws_ + "/a/c"},
      {ws_, "..notes", ws_ + "/..notes"},
      {ws_, ".", ws_},
      {ws_, "link/x",
       "error: path \"link/x\" escapes the workspace via a symlink"},
      {ws_, "link/new/deeper",
       "error: path \"link/new/deeper\" escapes the workspace via a symlink"},
      {ws_ + "/missing", "x",
       "error: path \"x\" escapes the workspace via a symlink"},
      // Reached through a link, the workspace is its real directory.
      {root_ + "/ws-link", "a/f", ws_ + "/a/f"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.root, c.path);
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want)
        << c.root << " " << c.path;
  }
}

TEST(WithinTest, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  // Within is lexical: "/a/../b" cleans to "/b" before the check, "/ab" fails because the match
  // must end at a separator, and a relative path is never within an absolute root.
  const Case cases[] = {
      {"/a", "/a", true},   {"/a", "/a/b", true}, {"/a", "/a/..notes", true},
      {"/a", "/ab", false}, {"/a", "/", false},   {"/a", "/a/../b", false},
      {"/", "/x", true},    {"/a", "a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Within(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST_F(ToolsTest, ReadFile) {
  Put("three", "a\nb\nc\n");
  Put("empty", "");
  std::string thousand;
  for (int i = 1; i <= 1000; ++i)
    thousand += "line " + std::to_string(i) + (i < 1000 ? "\n" : "");
  Put("thousand", thousand);
  Put("wide", std::string(70000, 'w'));
  struct Case {
    Json args;
    std::string want;
  };
  const std::string wide_cut =
      "[wide lines 1-1 of 1]\n" + std::string(65536, 'w') +
      "\n… [truncated at 64 KiB — narrow the range with a smaller limit]";
  const Case cases[] = {
      {{{"path", "three"}}, "[three lines 1-4 of 4]\na\nb\nc\n"},
      {{{"path", "three"}, {"offset", 5}},
       "[file three has 4 lines; offset 5 is past the end]"},
      {{{"path", "three"}, {"offset", 4}}, "[three lines 4-4 of 4]\n"},
      {{{"path", "three"}, {"offset", 2}, {"limit", 1}},
       "[three lines 2-2 of 4]\nb\n[2 more lines below — call read_file with "
       "offset=3 to continue]"},
      {{{"path", "three"}, {"offset", -3}, {"limit", 2}},
       "[three lines 1-2 of 4]\na\nb\n[2 more lines below — call read_file "
       "with offset=3 to continue]"},
      {{{"path", "empty"}}, "[empty lines 1-1 of 1]\n"},
      {{{"path", "wide"}}, wide_cut},
      {{{"path", "missing"}},
       "error: read file: open " + ws_ + "/missing: no such file or directory"},
      {{{"path", "../outside/x"}},
       "error: path \"../outside/x\" escapes the workspace"},
      {{{"path", "."}}, "error: . is not a regular file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Call("read_file", c.args), c.want) << c.args;

  std::string got = Call("read_file", {{"path", "thousand"}});
  EXPECT_TRUE(got.starts_with("[thousand lines 1-600 of 1000]\nline 1\n"))
      << got.substr(0, 80);
  EXPECT_TRUE(
      got.ends_with("\nline 600\n[400 more lines below — call read_file "
                    "with offset=601 to continue]"));
  EXPECT_EQ(Call("read_file", {{"path", "thousand"}, {"offset", 999}}),
            "[thousand lines 999-1000 of 1000]\nline 999\nline 1000");
}

TEST_F(ToolsTest, WriteFile) {
  // The count is in bytes: "héllo" is 6 bytes in UTF-8.
  EXPECT_EQ(Call("write_file", {{"path", "a/b/c.txt"}, {"content", "héllo"}}),
            "wrote 6 bytes to a/b/c.txt");
  EXPECT_EQ(ReadText(ws_ + "/a/b/c.txt"), "héllo");
  // umask(022) returns the mask in force when the directories were made, so the expected mode is
  // 0755 less that mask.
  EXPECT_EQ(fs::status(ws_ + "/a/b").permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(umask(022) & 0777));
  EXPECT_EQ(Call("write_file", {{"path", "a/b/c.txt"}, {"content", "x"}}),
            "wrote 1 bytes to a/b/c.txt");
  EXPECT_EQ(ReadText(ws_ + "/a/b/c.txt"), "x");

  fs::create_symlink(outside_, ws_ + "/link");
  Put(".git", "gitdir: /somewhere\n");
  struct Case {
    const char* path;
    std::string want;
  };
  // The .git rule is checked on the cleaned path and ignores case, so ".GIT/hooks/..." and
  // "a/../.git" are refused. A path below a regular file fails in Confine's probe with ENOTDIR
  // rather than ENOENT.
  const Case cases[] = {
      {".git", "error: path \".git\" is inside .git"},
      {".GIT/hooks/pre-commit",
       "error: path \".GIT/hooks/pre-commit\" is inside .git"},
      {"a/../.git", "error: path \"a/../.git\" is inside .git"},
      {"link/new/f",
       "error: path \"link/new/f\" escapes the workspace via a symlink"},
      {"a/b/c.txt/d", "error: evaluate \"" + ws_ + "/a/b/c.txt/d\": lstat " +
                          ws_ + "/a/b/c.txt/d: not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("write_file", {{"path", c.path}, {"content", "evil"}}),
              c.want)
        << c.path;
  }
  // The refused writes left the .git file and the outside directory unchanged.
  EXPECT_EQ(ReadText(ws_ + "/.git"), "gitdir: /somewhere\n");
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ToolsTest, Edit) {
  struct Case {
    std::string content;
    Json args;
    std::string want;
    std::string after;
  };
  // Matches are counted without overlap: "aa" occurs once in "aaa", which becomes "ba". An empty
  // old string matches once in an empty file, but more than once in "é", so there it is not
  // unique.
  const Case cases[] = {
      {"one two three",
       {{"old", "two"}, {"new", "2"}},
       "edited f",
       "one 2 three"},
      {"ab ab",
       {{"old", "ab"}, {"new", "x"}},
       "error: old string is not unique in f",
       "ab ab"},
      {"aaa",
       {{"old", "aa"}, {"new", "b"}},
       "edited f",
       "ba"},  // non-overlapping
      {"abc",
       {{"old", "zz"}, {"new", "x"}},
       "error: old string not found in f",
       "abc"},
      {"", {{"old", ""}, {"new", "fresh"}}, "edited f", "fresh"},
      {"é",
       {{"old", ""}, {"new", "x"}},
       "error: old string is not unique in f",
       "é"},
  };
  for (const auto& c : cases) {
    Put("f", c.content);
    Json args = c.args;
    args["path"] = "f";
    EXPECT_EQ(Call("edit", args), c.want) << c.args;
    EXPECT_EQ(ReadText(ws_ + "/f"), c.after) << c.args;
  }
  // edit refuses paths inside .git just as write_file does, and the file keeps its content.
  Put(".git/config", "[core]\n");
  EXPECT_EQ(
      Call("edit", {{"path", ".git/config"}, {"old", "core"}, {"new", "x"}}),
      "error: path \".git/config\" is inside .git");
  EXPECT_EQ(ReadText(ws_ + "/.git/config"), "[core]\n");
}

TEST_F(ToolsTest, List) {
  Put("b", "");
  Put("a.txt", "");
  fs::create_directories(ws_ + "/a");
  fs::create_directories(ws_ + "/empty");
  fs::create_directory_symlink(ws_ + "/a", ws_ + "/alink");
  struct Case {
    Json args;
    std::string want;
  };
  // The expected order matches byte order of the listed names with their slashes, where "a.txt"
  // precedes "a/"; a link to a directory is listed bare.
  const Case cases[] = {
      {Json::object(), "a.txt\na/\nalink\nb\nempty/"},
      {{{"path", "empty"}}, ""},
      {{{"path", "missing"}},
       "error: read dir: open " + ws_ + "/missing: no such file or directory"},
      {{{"path", "../outside"}},
       "error: path \"../outside\" escapes the workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("list", c.args), c.want) << c.args;
}

TEST_F(ToolsTest, Grep) {
  Put("src/a.go", "package a\nfunc Needle() {}\n");
  Put("src/b.go", "needle\nNeedle again\n");
  Put(".git/config", "Needle in git\n");
  Put("sub/.git/x", "Needle in nested git\n");
  std::string many;
  for (int i = 0; i < 250; ++i) many += "hit\n";
  Put("many/m.txt", many);
  fs::create_symlink(outside_, ws_ + "/link");
  WriteText(outside_ + "/secret", "Needle outside\n");
  struct Case {
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"pattern", "Needle"}},
       "src/a.go:2: func Needle() {}\nsrc/b.go:2: Needle again"},
      {{{"pattern", "(?i)^needle$"}, {"path", "src"}}, "src/b.go:1: needle"},
      {{{"pattern", "Needle"}, {"path", "src/b.go"}},
       "src/b.go:2: Needle again"},
      {{{"pattern", "^$"}, {"path", "src/a.go"}}, "src/a.go:3: "},
      {{{"pattern", "absent"}}, "no matches"},
      {{{"pattern", "Needle"}, {"path", "missing"}}, "no matches"},
      {{{"pattern", "Needle"}, {"path", "link"}},
       "error: path \"link\" escapes the workspace via a symlink"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("grep", c.args), c.want) << c.args;

  std::string bad = Call("grep", {{"pattern", "("}});
  EXPECT_TRUE(bad.starts_with("error: invalid pattern: ")) << bad;

  std::string capped = Call("grep", {{"pattern", "hit"}});
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 199);
  EXPECT_TRUE(capped.ends_with("many/m.txt:200: hit"));

  // Through a linked workspace, paths stay relative to its real root.
  fs::create_directory_symlink(ws_, root_ + "/ws-link");
  // The workspace is given through a link, yet paths come out relative to the real root.
  auto via = tools_.at("grep").run(base::Context(), root_ + "/ws-link",
                                   Args({{"pattern", "again"}}));
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(*via, "src/b.go:2: Needle again");
}

// The kernel refuses a path that leads out even when the link appeared
// after the check.
TEST_F(ToolsTest, LinkSwappedInAfterTheCheckCannotLeadOut) {
  fs::create_directories(ws_ + "/d");
  WriteText(outside_ + "/f", "SECRET");
  // Confine runs while d is still a real directory, so it succeeds; the swap below comes after the
  // check.
  auto p = Confine(ws_, "d/f");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  fs::remove(ws_ + "/d");
  fs::create_directory_symlink(outside_, ws_ + "/d");
  // The open is relative to the root and refused by the kernel, reported with the requested path
  // rather than the absolute one.
  auto fd = OpenBeneath(*p, "d/f", O_RDONLY);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().text(),
            "path \"d/f\" escapes the workspace via a symlink");
  // MkdirBeneath opens each parent the same way, so no "sub" appears outside.
  auto made = MkdirBeneath(*p, "d/f", "d/sub", 0755);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(),
            "path \"d/f\" escapes the workspace via a symlink");
  EXPECT_FALSE(fs::exists(outside_ + "/sub"));
}

TEST_F(ToolsTest, RacingSymlinkNeverLeadsOut) {
  // "d" flips between a real directory and a link out while another thread
  // writes and reads through it.
  fs::create_directories(ws_ + "/d");
  fs::create_directory_symlink(outside_, ws_ + "/spare");
  WriteText(outside_ + "/f", "SECRET");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names atomically, so d is always either the real directory
      // or the link out, never missing.
      renameat2(AT_FDCWD, (ws_ + "/d").c_str(), AT_FDCWD,
                (ws_ + "/spare").c_str(), RENAME_EXCHANGE);
    }
  });
  int leaked_reads = 0;
  for (int i = 0; i < 3000; ++i) {
    // Seven file names are reused; write results are ignored, since only leaks are counted.
    Call("write_file",
         {{"path", "d/w" + std::to_string(i % 7)}, {"content", "data"}});
    std::string got = Call("read_file", {{"path", "d/f"}});
    if (got.find("SECRET") != std::string::npos) ++leaked_reads;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked_reads, 0);
  std::vector<std::string> outside_files;
  for (const auto& e : fs::directory_iterator(outside_))
    outside_files.push_back(e.path().filename().string());
  // Only the planted f is left outside, and its content is unchanged.
  EXPECT_EQ(outside_files, std::vector<std::string>{"f"});
  EXPECT_EQ(ReadText(outside_ + "/f"), "SECRET");
}

TEST_F(ToolsTest, FifoIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo((ws_ + "/pipe").c_str(), 0644), 0);
  Put("plain", "match\n");
  // On a thread, so a blocking open fails the test instead of hanging it.
  auto pending = std::async(std::launch::async, [&] {
    return std::vector<std::string>{
        Call("read_file", {{"path", "pipe"}}),
        Call("write_file", {{"path", "pipe"}, {"content", "x"}}),
        Call("edit", {{"path", "pipe"}, {"old", ""}, {"new", "x"}}),
        Call("grep", {{"pattern", "match"}}),
    };
  });
  // The wait is bounded by kArrivalDeadline, so a tool that opened the FIFO and blocked fails the
  // test instead of hanging it.
  ASSERT_EQ(pending.wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready)
      << "a file tool blocked on a FIFO";
  auto got = pending.get();
  EXPECT_EQ(got[0], "error: pipe is not a regular file");
  EXPECT_EQ(got[1], "error: pipe is not a regular file");
  EXPECT_EQ(got[2], "error: pipe is not a regular file");
  // grep passes over the FIFO and still reports the match in the regular file.
  EXPECT_EQ(got[3], "plain:1: match");
}

TEST_F(ToolsTest, LargeFilesAreBounded) {
  // 65 MiB, sparse: grep skips it, edit refuses it.
  Put("big", "needle\n");
  // truncate extends the file to 65 MiB without writing data, so it takes almost no disk space.
  ASSERT_EQ(truncate((ws_ + "/big").c_str(), 65LL << 20), 0);
  // The file is above 64 MiB, so grep skips it and its first line is not found.
  EXPECT_EQ(Call("grep", {{"pattern", "needle"}}), "no matches");
  EXPECT_EQ(Call("edit", {{"path", "big"}, {"old", "needle"}, {"new", "x"}}),
            "error: read file: big is larger than 64 MiB");

  // 1 GiB, sparse: read_file streams it and keeps only the cut body.
  Put("huge", "first\n");
  ASSERT_EQ(truncate((ws_ + "/huge").c_str(), 1LL << 30), 0);
  std::string got =
      Call("read_file", {{"path", "huge"}, {"offset", 2}, {"limit", 1}});
  EXPECT_TRUE(got.starts_with("[huge lines 2-2 of 2]\n")) << got.substr(0, 60);
  EXPECT_EQ(got.size(), std::string("[huge lines 2-2 of 2]\n").size() + 65536 +
                            std::string("\n… [truncated at 64 KiB — narrow the "
                                        "range with a smaller limit]")
                                .size());
  struct rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  // On Linux ru_maxrss is in KiB, so a peak below 512 MiB for the whole process shows the 1 GiB
  // file was never held in memory.
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak resident KiB";
}

}  // namespace
}  // namespace kelvo::executor
