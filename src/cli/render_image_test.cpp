/*
 * Tests the render and image commands in-process against a fake coordinator, and tests
 * scanImageSize directly. The fake coordinator stores uploads and answers every task creation with
 * id T9. Each table case clears the recorded requests, runs the command through Call, then checks
 * the printed id, the stderr notes, the uploads in order and the single task body. The refusal
 * tests check the error text and that nothing reached the server, or only the uploads made before
 * the failing one.
 */
#include "cli/render_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/host.h"
#include "base/text.h"
#include "cli/cmd_test_util.h"
#include "cli/files_test_util.h"

namespace kelvo::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A coordinator that stores uploads and creates tasks, with local files
// a.bin and b.txt in the configuration directory.
class TaskCmdTest : public CmdTest {
 protected:
  // The POST /tasks reply is registered before every test; RenderRefusals later registers refusing
  // replies for the same routes and expects them to take over.
  void SetUp() override {
    CmdTest::SetUp();
    EchoUploads(server_);
    server_.On("POST /tasks", {.body = R"({"id":"T9"})"});
    // Four and two bytes of content; an upload is named by the file's base name, as the expected
    // a.bin and b.txt show.
    std::ofstream(dir_ + "/a.bin") << "AAAA";
    std::ofstream(dir_ + "/b.txt") << "bb";
  }
  std::string A() const { return dir_ + "/a.bin"; }
  std::string B() const { return dir_ + "/b.txt"; }

  // The one POST /tasks body; null (and a failure) when not exactly one.
  json CreatedTask() {
    auto sent = Sent("POST", "/tasks");
    EXPECT_EQ(sent.size(), 1u);
    return sent.size() == 1 ? json::parse(sent[0].body) : json();
  }
  // The uploads in order: name, kind and source of each.
  std::vector<std::vector<std::string>> Uploads() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : Sent("POST", "/files")) {
      net::Query q = QueryOf(r);
      out.push_back({std::string(q.Get("name")), std::string(q.Get("kind")),
                     std::string(q.Get("src"))});
    }
    return out;
  }
};

TEST_F(TaskCmdTest, RenderUploadsThenCreatesTheTask) {
  // Needed because a training upload's src is "<host>:<path>".
  auto host = base::Hostname();
  ASSERT_TRUE(host);
  // refs is compared through operator[] on a non-const json, which yields null for a missing key,
  // so nullptr accepts an absent contextRefs as well as a null one.
  struct Case {
    Args args;
    std::vector<std::vector<std::string>> uploads;
    json refs;
    int priority;
    std::string project;
    std::string err;
  };
  // A zero timeout and an empty workdir add no reference; flags may come before the command, and
  // later words are ignored; the comma lists are uploaded and referenced in order, files first,
  // then outputs; --training switches the upload kind and fills src.
  const std::vector<Case> cases = {
      {{"blender -b scene.blend"}, {}, nullptr, 3, "proj", ""},
      {{"cmd", "--timeout", "0", "--workdir", ""}, {}, nullptr, 3, "proj", ""},
      {{"--timeout", "600", "--workdir", "/scratch/job 1", "cmd", "extra"},
       {},
       {"workdir=/scratch/job 1", "timeout=600"},
       3,
       "proj",
       ""},
      {{"cmd", "--file", A() + "," + B(), "--output", "o1,sub/o2", "--priority",
        "1", "--project", "other"},
       {{"a.bin", "input", ""}, {"b.txt", "input", ""}},
       {"file:f1", "file:f2", "output:o1", "output:sub/o2"},
       1,
       "other",
       "stored a.bin on server (f1)\nstored b.txt on server (f2)\n"},
      {{"cmd", "--file", A(), "--training", "--fast"},
       {{"a.bin", "training", *host + ":" + A()}},
       {"file:f1"},
       3,
       "proj",
       "stored a.bin on server (f1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    server_.ClearRequests();
    EchoUploads(server_);  // ids from f1 again
    CmdRun run = Call(CmdRender, c.args);
    ASSERT_TRUE(run.status) << run.Error();
    EXPECT_EQ(run.out, "T9\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(Uploads(), c.uploads);
    json task = CreatedTask();
    EXPECT_EQ(task["type"], "render");
    // brief is the first positional word, which is "cmd" in the case that opens with --timeout.
    EXPECT_EQ(task["brief"], c.args[0] == "--timeout" ? "cmd" : c.args[0]);
    EXPECT_EQ(task["priority"], c.priority);
    // The capability is gpu-render in every case, including the training one.
    EXPECT_EQ(task["requiredCaps"], json({"gpu-render"}));
    EXPECT_EQ(task["contextRefs"], c.refs);
    EXPECT_EQ(task["project"], c.project);
    EXPECT_EQ(task["pipeline"], "");
    EXPECT_EQ(task["deps"], nullptr);
    EXPECT_EQ(task["complexity"], 0);
  }
  // Uploads go to the store, attached to no task, whatever the
  // coordinator's order of events.
  for (const auto& r : Sent("POST", "/files")) {
    EXPECT_EQ(QueryOf(r).Get("task"), "");
  }
}

TEST_F(TaskCmdTest, RenderRefusals) {
  fs::create_directory(dir_ + "/d");
  // An upload that fails stops the command before any task exists; the
  // files stored before it stay stored.
  CmdRun run = Call(CmdRender, {"cmd", "--file", A() + ",," + B()});
  EXPECT_EQ(run.Error(), "transfer : stat : no such file or directory");
  EXPECT_EQ(Uploads(),
            (std::vector<std::vector<std::string>>{{"a.bin", "input", ""}}));
  EXPECT_EQ(run.err, "stored a.bin on server (f1)\n");
  EXPECT_TRUE(Sent("POST", "/tasks").empty());

  server_.ClearRequests();
  // A directory is refused before anything is uploaded.
  EXPECT_EQ(Call(CmdRender, {"cmd", "--file", dir_ + "/d"}).Error(),
            "transfer " + dir_ + "/d: " + dir_ +
                "/d is a directory (single files only for now)");
  EXPECT_EQ(Call(CmdRender, {}).Error(),
            "command is required: kelvo render \"<command>\" [flags]");
  EXPECT_EQ(Call(CmdRender, {"", "--priority", "2"}).Error(),
            "command is required: kelvo render \"<command>\" [flags]");
  // Counts from the ClearRequests above, so it covers the directory refusal and both
  // missing-command refusals.
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.On("POST /files", {.status = 413});
  // The upload failure carries the path and the HTTP status.
  EXPECT_EQ(Call(CmdRender, {"cmd", "--file", A()}).Error(),
            "transfer " + A() + ": upload file: status 413");
  server_.On("POST /tasks", {.status = 403, .body = "forbidden"});
  // The task-creation failure carries the method, the path, the status and the body.
  EXPECT_EQ(Call(CmdRender, {"cmd"}).Error(),
            "create task: POST /tasks: 403: forbidden");
}

TEST_F(TaskCmdTest, ImageParametersAndCapabilities) {
  struct Case {
    Args args;
    std::string params;  // the reference's exact bytes
    json caps;
  };
  // Without --model the only capability asked for is image-gen.
  const json plain = {"image-gen"};
  const std::vector<Case> cases = {
      {{"cat"}, "{}", plain},
      {{"cat", "--size", "1024X768"}, R"({"height":768,"width":1024})", plain},
      {{"cat", "--size", "0x0"}, "{}", plain},
      {{"cat", "--size", "-5x512"}, R"({"height":512})", plain},
      {{"cat", "--size", " 1280x 720px"},
       R"({"height":720,"width":1280})",
       plain},
      {{"cat", "--seed", "-5"}, R"({"seed":-5})", plain},
      {{"cat", "--seed", "9007199254740993", "--steps", "0"},
       R"({"seed":9007199254740993})",
       plain},
      {{"--steps", "8", "--negative", "blurry <bad>", "cat"},
       R"({"negative":"blurry \u003cbad\u003e","steps":8})",
       plain},
      {{"cat", "--model", " My Model_V2.safetensors "},
       R"({"model":" My Model_V2.safetensors "})",
       {"image-gen", "image-model:my-model-v2-safetensors"}},
      {{"cat", "--steps", "-1", "--model", "Ünïcode Ckpt"},
       R"({"model":"Ünïcode Ckpt"})",
       {"image-gen", "image-model:n-code-ckpt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    server_.ClearRequests();
    CmdRun run = Call(CmdImage, c.args);
    ASSERT_TRUE(run.status) << run.Error();
    EXPECT_EQ(run.out, "T9\n");
    json task = CreatedTask();
    EXPECT_EQ(task["type"], "image");
    EXPECT_EQ(task["brief"], "cat");
    EXPECT_EQ(task["priority"], 3);
    EXPECT_EQ(task["project"], "proj");
    EXPECT_EQ(task["requiredCaps"], c.caps);
    // The reference is a one-element array holding the exact JSON string, so key order and
    // escaping are compared byte for byte.
    EXPECT_EQ(task["contextRefs"], json::array({c.params}));
  }

  server_.ClearRequests();
  // Overrides the defaults seen above, priority 3 and project proj.
  CmdRun run = Call(CmdImage, {"a fox", "--priority", "4", "--project", "p2"});
  ASSERT_TRUE(run.status) << run.Error();
  json task = CreatedTask();
  EXPECT_EQ(task["priority"], 4);
  EXPECT_EQ(task["project"], "p2");
}

TEST_F(TaskCmdTest, ImageRefusals) {
  struct Case {
    Args args;
    std::string err;
  };
  // The "x" must follow the first number directly, and a prompt is required even when flags are
  // given.
  const std::vector<Case> cases = {
      {{"cat", "--size", "1024"},
       "invalid --size \"1024\" (want WxH, e.g. 1024x1024)"},
      {{"cat", "--size", "1024 x 768"},
       "invalid --size \"1024 x 768\" (want WxH, e.g. 1024x1024)"},
      {{"cat", "--size", "wide"},
       "invalid --size \"wide\" (want WxH, e.g. 1024x1024)"},
      {{}, "prompt is required: kelvo image \"<prompt>\" [flags]"},
      {{"--seed", "3"}, "prompt is required: kelvo image \"<prompt>\" [flags]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(CmdImage, c.args).Error(), c.err);
  }
  CmdRun bad = Call(CmdImage, {"cat", "--seed", "x"});
  // A non-numeric --seed is a flag-parse error, which exits with code 2.
  EXPECT_EQ(ExitCodeOf(bad.status.error()), 2);
  // None of the refusals above sent anything.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(ScanImageSizeTest, ReadsLikeScanf) {
  struct Case {
    const char* size;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  using P = std::pair<int64_t, int64_t>;
  // Space and tab count as blanks, but a newline before the second number fails; a sign needs
  // digits after it; INT64_MAX is accepted while a larger value overflows and fails.
  const Case cases[] = {
      {"1024x768", P{1024, 768}},
      {"1024X768", P{1024, 768}},
      {"  512x\t512", P{512, 512}},  // blanks before either number
      {"+3x-4", P{3, -4}},
      {"1x2x3", P{1, 2}},  // the rest after the second number is ignored
      {"1024 x768", std::nullopt},  // the x must follow the first number
      {"1024x", std::nullopt},
      {"x768", std::nullopt},
      {"-x5", std::nullopt},
      {"1024x\n768", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999x1", std::nullopt},
      {"9223372036854775807x1", P{INT64_MAX, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanImageSize(c.size), c.want) << c.size;
  }
}

}  // namespace
}  // namespace kelvo::cli
