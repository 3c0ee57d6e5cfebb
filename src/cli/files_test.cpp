/*
 * Tests CmdFile end to end against a fake server. FileCmdTest gives each test its own working
 * directory under dir_, so relative paths and default download names land there, and it restores
 * the previous directory afterwards. Put and Read work on files in that directory, and Serve
 * registers the metadata and body replies for one id. The tests check the requests sent (through
 * Sent and QueryOf), the printed output, the errors, and what exists on disk afterwards.
 */
#include "cli/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/host.h"
#include "cli/cmd_test_util.h"
#include "cli/files_test_util.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;
using net::testkit::Reply;

// Runs each test from a working directory of its own, so relative paths
// and the default download name land there.
class FileCmdTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    work_ = dir_ + "/work";
    fs::create_directory(work_);
    old_cwd_ = fs::current_path();
    // The current directory belongs to the whole process, so TearDown must put it back before the
    // base fixture cleans up.
    fs::current_path(work_);
  }
  void TearDown() override {
    // Restored before the base TearDown, which comes last.
    fs::current_path(old_cwd_);
    CmdTest::TearDown();
  }

  void Put(const std::string& name, const std::string& data) {
    std::ofstream(work_ + "/" + name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) {
    auto got = base::ReadFile(work_ + "/" + name);
    // A failed read returns its error text in angle brackets, so a missing file shows up in the
    // failure message instead of reading as "".
    return got ? *got : "<" + got.error().text() + ">";
  }
  // GET /files/ID/meta answers with `meta`; GET /files/ID with `body`.
  void Serve(const std::string& id, const std::string& meta, Reply body = {}) {
    server_.On("GET /files/" + id + "/meta", {.body = meta});
    server_.On("GET /files/" + id, std::move(body));
  }

  std::string work_;
  fs::path old_cwd_;
};

TEST_F(FileCmdTest, AddSendsTheBytesAndWhatWasAsked) {
  EchoUploads(server_);
  // The explicit length of 11 keeps the leading NUL byte, which a plain C string would cut off.
  Put("a.bin", std::string("\x00\x01\xff payload", 11));
  fs::create_directory(work_ + "/sub");
  Put("sub/b.txt", "bee");
  auto host = base::Hostname();
  ASSERT_TRUE(host);
  struct Case {
    Args args;
    std::string name, kind, task, src, body, out;
  };
  const std::vector<Case> cases = {
      {{"a.bin"},
       "a.bin",
       "input",
       "",
       "",
       std::string("\x00\x01\xff payload", 11),
       "f1\ta.bin\tinline\t11 bytes\n"},
      // Flags first: the path is the first word they leave.
      {{"--task", "T1", "--kind", "training", "sub/b.txt", "ignored"},
       "b.txt",
       "training",
       "T1",
       "",
       "bee",
       "f2\tb.txt\tinline\t3 bytes\n"},
      {{"sub/b.txt", "--name", "renamed.txt", "--kind", "whatever"},
       "renamed.txt",
       "whatever",
       "",
       "",
       "bee",
       "f3\trenamed.txt\tinline\t3 bytes\n"},
      // --fast records where the file lives and still sends it whole.
      {{"./sub/../a.bin", "--fast"},
       "a.bin",
       "input",
       "",
       *host + ":" + work_ + "/a.bin",
       std::string("\x00\x01\xff payload", 11),
       "f4\ta.bin\tinline\t11 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    server_.ClearRequests();
    // Each case lists only the words after "add".
    Args args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CmdRun run = Call(CmdFile, args);
    ASSERT_TRUE(run.status) << run.Error();
    EXPECT_EQ(run.out, c.out);
    auto sent = Sent("POST", "/files");
    ASSERT_EQ(sent.size(), 1u);
    net::Query q = QueryOf(sent[0]);
    EXPECT_EQ(q.Get("name"), c.name);
    EXPECT_EQ(q.Get("kind"), c.kind);
    EXPECT_EQ(q.Get("task"), c.task);
    // The source must be sent exactly when --fast was given, and left out of the query otherwise.
    EXPECT_EQ(q.Get("src"), c.src);
    EXPECT_EQ(q.Has("src"), !c.src.empty());
    // Even with --fast, the body carries the whole file.
    EXPECT_EQ(sent[0].body, c.body);
  }
}

TEST_F(FileCmdTest, AddRefusesBeforeAnyRequest) {
  EchoUploads(server_);
  fs::create_directory(work_ + "/dir");
  struct Case {
    Args args;
    std::string err;
  };
  // Every case fails on its own arguments: a directory, a missing path, a missing subcommand or
  // id, or an unknown subcommand.
  const std::vector<Case> cases = {
      {{"add", "./dir"}, "./dir is a directory (single files only for now)"},
      {{"add", "missing.bin"}, "stat missing.bin: no such file or directory"},
      {{"add"},
       "usage: kelvo file add <path> [--task id] [--name dest] [--kind "
       "input|training] [--fast]"},
      {{"add", "--task", "T"},
       "usage: kelvo file add <path> [--task id] [--name dest] [--kind "
       "input|training] [--fast]"},
      {{}, "usage: kelvo file <add|get|ls> ..."},
      {{"mv", "x"}, "unknown file subcommand \"mv\" (want add|get|ls)"},
      {{"get"}, "usage: kelvo file get <id> [dest]"},
      {{"ls"}, "usage: kelvo file ls --task <id>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(CmdFile, c.args).Error(), c.err);
  }
  // No case above reached the server.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // An unknown flag gives exit code 2, and the error output lists the known flags, among them
  // "-kind".
  CmdRun bad_flag = Call(CmdFile, {"add", "x", "--bogus"});
  EXPECT_EQ(ExitCodeOf(bad_flag.status.error()), 2);
  EXPECT_NE(bad_flag.err.find("-kind"), std::string::npos) << bad_flag.err;
}

TEST_F(FileCmdTest, LsTable) {
  // The second row carries an ESC sequence, a tab and a newline in stored text.
  server_.On("GET /tasks/{id}/files", {.body = R"([
    {"id":"f1","name":"render.blend","kind":"input","mode":"inline","size":2048},
    {"id":"f22","name":"evil\u001b[2J\tname","kind":"out\nput","mode":"direct","size":7}
  ])"});
  CmdRun run = Call(CmdFile, {"ls", "--task", "T 1"});
  ASSERT_TRUE(run.status) << run.Error();
  // Tabs and newlines become spaces and ESC bytes are dropped, so the columns stay aligned.
  EXPECT_EQ(run.out,
            "ID   NAME           KIND     MODE    SIZE\n"
            "f1   render.blend   input    inline  2048\n"
            "f22  evil [2J name  out put  direct  7\n");
  ASSERT_EQ(server_.RequestCount(), 1u);
  // The space in the task id is percent-encoded as "%20" in the path, unlike the "+" used in a
  // query.
  EXPECT_EQ(server_.Requests()[0].target, "/tasks/T%201/files");

  server_.On("GET /tasks/{id}/files", {.body = "[]"});
  run = Call(CmdFile, {"ls", "--task", "T"});
  // An empty list still prints the header.
  EXPECT_EQ(run.out, "ID  NAME  KIND  MODE  SIZE\n");

  server_.On("GET /tasks/{id}/files", {.status = 500, .body = "db down"});
  EXPECT_EQ(Call(CmdFile, {"ls", "--task", "T"}).Error(),
            "GET /tasks/T/files: 500: db down");
}

TEST_F(FileCmdTest, GetWritesTheDefaultNameOrTheDestination) {
  // The stored name has a directory part, and only its last element is used.
  Serve("F1", R"({"id":"F1","name":"sub/x.txt","mode":"inline","size":9})",
        {.body = "contents\n"});
  CmdRun run = Call(CmdFile, {"get", "F1"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "wrote x.txt (9 bytes)\n");
  EXPECT_EQ(Read("x.txt"), "contents\n");
  // No directory is created from the stored name.
  EXPECT_FALSE(fs::exists(work_ + "/sub"));

  // A given destination is replaced: truncated, not appended to.
  Put("out.txt", "an older and much longer text than the download");
  run = Call(CmdFile, {"get", "F1", "out.txt"});
  ASSERT_TRUE(run.status) << run.Error();
  EXPECT_EQ(run.out, "wrote out.txt (9 bytes)\n");
  EXPECT_EQ(Read("out.txt"), "contents\n");
}

TEST_F(FileCmdTest, GetNeverReplacesWhatTheDefaultNameFinds) {
  // The name climbs out with "..", but only its last element ".bashrc" is used, and that file
  // already exists in the working directory.
  Serve("F1",
        R"({"id":"F1","name":"../home/.bashrc","mode":"inline","size":4})",
        {.body = "evil"});
  Put(".bashrc", "mine");
  CmdRun run = Call(CmdFile, {"get", "F1"});
  EXPECT_EQ(run.Error(),
            "file get: .bashrc already exists; give a destination to replace "
            "it");
  EXPECT_EQ(Read(".bashrc"), "mine");
  // The refusal comes after the metadata and before any body request.
  EXPECT_TRUE(Sent("GET", "/files/F1").empty());

  // Nor writes through a link planted under that name, dangling or not.
  fs::remove(work_ + "/.bashrc");
  // The link's target does not exist, so only O_EXCL keeps the download from creating it.
  fs::create_symlink(dir_ + "/target", work_ + "/.bashrc");
  run = Call(CmdFile, {"get", "F1"});
  EXPECT_NE(run.Error().find("already exists"), std::string::npos)
      << run.Error();
  // The dangling link was neither followed nor written through.
  EXPECT_FALSE(fs::exists(dir_ + "/target"));

  // Names whose last element is no file name are refused outright.
  for (const char* name : {"..", "a/..", ".", "", "/", "dir/"}) {
    SCOPED_TRACE(name);
    // The metadata has no size, so a success prints 0 bytes.
    Serve("F2", base::DumpJson(base::Json{
                    {"id", "F2"}, {"name", name}, {"mode", "inline"}}));
    run = Call(CmdFile, {"get", "F2"});
    // pathBase strips the trailing slash, so "dir/" is accepted as the name "dir".
    if (std::string_view(name) == "dir/") {
      // The trailing slash goes; "dir" is an ordinary name.
      EXPECT_TRUE(run.status) << run.Error();
      EXPECT_EQ(run.out, "wrote dir (0 bytes)\n");
      continue;
    }
    EXPECT_EQ(run.Error(),
              base::Sprintf("file get: stored name %q has no usable last "
                            "element; give a destination",
                            name));
  }
}

TEST_F(FileCmdTest, GetRefusalsAndFailedDownloads) {
  // A direct file lives elsewhere: refused before anything is created.
  Serve(
      "D",
      R"({"id":"D","name":"d.bin","mode":"direct","src":"gpu1:/data/d.bin"})");
  EXPECT_EQ(Call(CmdFile, {"get", "D"}).Error(),
            "file D is direct (at gpu1:/data/d.bin); fetch it from there");
  EXPECT_FALSE(fs::exists(work_ + "/d.bin"));
  // The body was never requested.
  EXPECT_TRUE(Sent("GET", "/files/D").empty());

  // An id with no registered route gets the fake server's 404, prefixed with the metadata request.
  EXPECT_EQ(Call(CmdFile, {"get", "nope"}).Error(),
            "GET /files/nope/meta: not found: 404 page not found");

  // The destination exists before the download; a refused one leaves it.
  Serve("F", R"({"id":"F","name":"f.bin","mode":"inline","size":3})",
        {.status = 500, .body = "blob lost"});
  // The download error gives only the status; the reply body is not included.
  EXPECT_EQ(Call(CmdFile, {"get", "F"}).Error(), "download file: status 500");
  EXPECT_EQ(Read("f.bin"), "");

  // A destination in a missing directory fails at open, after the metadata fetch and before any
  // download.
  EXPECT_EQ(Call(CmdFile, {"get", "F", work_ + "/no/such/dir/f"}).Error(),
            "open " + work_ + "/no/such/dir/f: no such file or directory");
}

TEST(PathBaseTest, LastElement) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The cases cover a nested path, a bare name, a trailing slash, the empty path, a run of
  // slashes, a ".." element and an absolute path.
  const Case cases[] = {{"sub/x.txt", "x.txt"},
                        {"x", "x"},
                        {"a/b/", "b"},
                        {"", "."},
                        {"/", "/"},
                        {"///", "/"},
                        {"a/..", ".."},
                        {"/abs/f", "f"}};
  for (const Case& c : cases) EXPECT_EQ(pathBase(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace kelvo::cli
