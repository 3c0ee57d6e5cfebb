// The file, render and image commands of the built kelvo against a real
// coordinator: bytes that go up come back the same, and the tasks the two
// task commands file are what a runner reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "fakes/cli_harness.h"
#include "record/task.h"
#include "runner/image.h"

namespace kelvo::fakes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks that the file, render and image commands of the built kelvo store exactly what they are
// given on a live coordinator. A 70000-byte random file is uploaded to a task and read back three
// ways: to a named file, to /dev/stdout, and into the working directory. Render and image tasks
// are then filed, fetched back as the coordinator holds them, and the image task is parsed by the
// runner's own parameter reader. SetUp creates the project default before each test. Run turns a
// failed start into a test failure. RunIn switches the process's working directory around one run.
// Task finds one task in the coordinator's full list.
class FilesE2ETest : public CliE2ETest {
 protected:
  void SetUp() override {
    CliE2ETest::SetUp();
    // The seats' tasks go to the project "default"; a second test finds it
    // made already.
    auto reply = Coord().Call("POST", "/projects", R"({"name":"default"})",
                              Coord().AdminToken());
    // Only that the call went through is asserted, not its status.
    ASSERT_TRUE(reply) << reply.error().text();
  }

  ProgramResult Run(Seat* seat, const std::vector<std::string>& args) {
    auto run = seat->Run(args);
    if (!run) {
      ADD_FAILURE() << run.error().text();
      // An empty result lets the caller's later assertions fail with their own messages instead of
      // stopping here.
      return {};
    }
    return *run;
  }

  // Runs `args` with `dir` as the working directory.
  ProgramResult RunIn(Seat* seat, const std::string& dir,
                      const std::vector<std::string>& args) {
    fs::path before = fs::current_path();
    // The working directory of the whole test process changes; the started kelvo inherits it, and
    // the previous directory is restored once the run returns.
    fs::current_path(dir);
    ProgramResult r = Run(seat, args);
    fs::current_path(before);
    return r;
  }

  // The task `id` as the coordinator holds it.
  json Task(const std::string& id) {
    // Lists every task as administrator and matches on id. A non-200 reply or an absent id records
    // a failure and yields a null json, which callers catch with is_object.
    auto reply = Coord().Call("GET", "/tasks", "", Coord().AdminToken());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << (reply ? reply->body : reply.error().text());
      return json();
    }
    for (const json& t : json::parse(reply->body)) {
      if (t.value("id", "") == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return json();
  }
};

TEST_F(FilesE2ETest, AddListAndGetTheSameBytes) {
  Seat* seat = NewSeat("user");
  ASSERT_NE(seat, nullptr);
  ProgramResult add = Run(seat, {"task", "add", "holds files", "--type", "x"});
  ASSERT_EQ(add.exit_code, 0) << add;
  std::string task(base::TrimSpace(add.out));

  auto bytes = base::RandomBytes(70000);
  ASSERT_TRUE(bytes);
  const std::string src = seat->Home() + "/scene.bin";
  ASSERT_TRUE(base::WriteFile(src, *bytes, 0644));

  ProgramResult up = Run(
      seat, {"file", "add", src, "--task", task, "--name", "shots/scene.bin"});
  ASSERT_EQ(up.exit_code, 0) << up;
  // The upload prints one tab-separated line: id, stored name, mode and size, e.g.
  // "<id>\tshots/scene.bin\tinline\t70000 bytes".
  std::vector<std::string> cols = base::Split(base::TrimSpace(up.out), "\t");
  ASSERT_EQ(cols.size(), 4u) << up;
  const std::string& id = cols[0];
  EXPECT_EQ(cols[1], "shots/scene.bin");
  EXPECT_EQ(cols[2], "inline");
  EXPECT_EQ(cols[3], "70000 bytes");

  ProgramResult ls = Run(seat, {"file", "ls", "--task", task});
  ASSERT_EQ(ls.exit_code, 0) << ls;
  // The ID column is padded to the id's length plus two spaces, so the header lines up with the
  // single row.
  EXPECT_EQ(ls.out, base::PadRight("ID", id.size() + 2) +
                        "NAME             KIND   MODE    SIZE\n" + id +
                        "  shots/scene.bin  input  inline  70000\n");

  const std::string dest = seat->Home() + "/copy.bin";
  ProgramResult get = Run(seat, {"file", "get", id, dest});
  ASSERT_EQ(get.exit_code, 0) << get;
  EXPECT_EQ(get.out, "wrote " + dest + " (70000 bytes)\n");
  auto copy = base::ReadFile(dest);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == *bytes);

  // A given destination may be a device.
  get = Run(seat, {"file", "get", id, "/dev/stdout"});
  ASSERT_EQ(get.exit_code, 0) << get;
  // On /dev/stdout the file's bytes come first, and the confirmation line follows on the same
  // stream.
  EXPECT_TRUE(get.out == *bytes + "wrote /dev/stdout (70000 bytes)\n");

  // Without a destination: the last element of the stored name, in the
  // working directory, and never over a file already there.
  const std::string work = seat->Home() + "/work";
  ASSERT_TRUE(base::MkdirAll(work, 0755));
  ASSERT_TRUE(base::WriteFile(work + "/scene.bin", "mine", 0644));
  // The default name scene.bin comes from the stored name shots/scene.bin. The existing file makes
  // the command exit 1 and keeps its content "mine".
  get = RunIn(seat, work, {"file", "get", id});
  EXPECT_EQ(get.exit_code, 1) << get;
  EXPECT_EQ(get.err,
            "kelvo file: file get: scene.bin already exists; give a "
            "destination to replace it\n");
  EXPECT_EQ(*base::ReadFile(work + "/scene.bin"), "mine");
  ASSERT_TRUE(fs::remove(work + "/scene.bin"));
  get = RunIn(seat, work, {"file", "get", id});
  ASSERT_EQ(get.exit_code, 0) << get;
  EXPECT_EQ(get.out, "wrote scene.bin (70000 bytes)\n");
  copy = base::ReadFile(work + "/scene.bin");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == *bytes);
  // Only the last element is used: no shots directory is created.
  EXPECT_FALSE(fs::exists(work + "/shots"));

  get = Run(seat, {"file", "get", "no-such-file", dest});
  EXPECT_EQ(get.exit_code, 1) << get;
  EXPECT_TRUE(get.err.starts_with(
      "kelvo file: GET /files/no-such-file/meta: not found"))
      << get;
}

TEST_F(FilesE2ETest, RenderAndImageTasksAsARunnerReadsThem) {
  Seat* seat = NewSeat("user");
  ASSERT_NE(seat, nullptr);
  const std::string in = seat->Home() + "/in.blend";
  ASSERT_TRUE(base::WriteFile(in, "blend data", 0644));

  // The render task's context refs come back in a fixed order: the timeout, the staged input as a
  // file ref, then the output path.
  ProgramResult render =
      Run(seat, {"render", "blender -b in.blend -a", "--file", in, "--output",
                 "out/f1.exr", "--timeout", "600", "--priority", "2"});
  ASSERT_EQ(render.exit_code, 0) << render;
  json task = Task(std::string(base::TrimSpace(render.out)));
  ASSERT_TRUE(task.is_object());
  EXPECT_EQ(task["type"], "render");
  EXPECT_EQ(task["brief"], "blender -b in.blend -a");
  EXPECT_EQ(task["priority"], 2);
  EXPECT_EQ(task["requiredCaps"], json({"gpu-render"}));
  ASSERT_EQ(task["contextRefs"].size(), 3u) << task.dump();
  EXPECT_EQ(task["contextRefs"][0], "timeout=600");
  EXPECT_EQ(task["contextRefs"][2], "output:out/f1.exr");
  // The staged input is stored on the coordinator, attached to no task.
  std::string ref = task["contextRefs"][1];
  ASSERT_TRUE(ref.starts_with("file:")) << ref;
  // Drops the 5-character "file:" prefix to get the stored file's id.
  std::string file_id = ref.substr(5);
  EXPECT_EQ(render.err, "stored in.blend on server (" + file_id + ")\n");
  auto meta = Coord().Call("GET", "/files/" + file_id + "/meta", "",
                           Coord().AdminToken());
  ASSERT_TRUE(meta && meta->status == 200) << (meta ? meta->body : "");
  // 10 is the length of "blend data", the content written to in.blend.
  EXPECT_EQ(json::parse(meta->body)["size"], 10);

  ProgramResult image =
      Run(seat, {"image", "a red fox", "--model", "Flux Dev_fp8", "--size",
                 "768X512", "--seed", "-5", "--negative", "blur"});
  ASSERT_EQ(image.exit_code, 0) << image;
  task = Task(std::string(base::TrimSpace(image.out)));
  ASSERT_TRUE(task.is_object());
  // The model's capability is lowercased with space and underscore turned into hyphens ("Flux
  // Dev_fp8" to "flux-dev-fp8"). The size "768X512" is accepted with an upper-case X.
  EXPECT_EQ(task["requiredCaps"],
            json({"image-gen", "image-model:flux-dev-fp8"}));
  // The runner's own reading of the task gets every parameter.
  record::Task got;
  ASSERT_TRUE(record::FromJson(task, &got));
  auto params = runner::parseImageParams(
      got, runner::SDConfig{.default_model = "other", .default_steps = 9});
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->model, "Flux Dev_fp8");
  EXPECT_EQ(params->width, 768);
  EXPECT_EQ(params->height, 512);
  EXPECT_EQ(params->seed, -5);
  EXPECT_EQ(params->steps, 9);
  EXPECT_EQ(params->negative, "blur");

  // A size without an x separator is refused before any task is filed.
  ProgramResult bad = Run(seat, {"image", "a fox", "--size", "1024"});
  EXPECT_EQ(bad.exit_code, 1) << bad;
  EXPECT_EQ(bad.err,
            "kelvo image: invalid --size \"1024\" (want WxH, e.g. "
            "1024x1024)\n");
}

}  // namespace
}  // namespace kelvo::fakes
