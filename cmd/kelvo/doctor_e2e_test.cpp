// doctor and the task-creation guards of the built kelvo against a real
// coordinator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

// Runs doctor and the task add target guard of the built kelvo against a live coordinator. The
// first test writes a config, expects a passing report, then widens the file mode and expects a
// failure that names the path and prints the chmod to run. The second test files one open task on
// a target and then expects a --target-strict add on the same target to be refused.
class DoctorE2ETest : public CliE2ETest {};

TEST_F(DoctorE2ETest, CleanFleetThenAnExposedConfig) {
  Seat* seat = NewSeat("admin");
  ASSERT_NE(seat, nullptr);
  const std::string dir = seat->Home() + "/.kelvo";
  ASSERT_TRUE(seat->WriteConfig(dir, seat->ConfigJSON()));

  auto run = seat->Run({"doctor"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  // The report opens with the local section; only the "0.1.0+" prefix of the CLI version is fixed.
  EXPECT_TRUE(run->out.starts_with("local\n  CLI version   0.1.0+")) << *run;
  EXPECT_NE(run->out.find("\n  config        " + dir + "/config.json\n"),
            std::string::npos)
      << *run;
  EXPECT_NE(run->out.find("\nCOMPONENT    VERSION"), std::string::npos) << *run;
  EXPECT_NE(run->out.find("\nno active pipelines are stalled\n"),
            std::string::npos)
      << *run;

  // Mode 0644 lets group and others read the file, which doctor counts as one insecure path; its
  // last output line gives the mode 600 to restore.
  ASSERT_EQ(chmod((dir + "/config.json").c_str(), 0644), 0);
  run = seat->Run({"doctor"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_EQ(run->err,
            "kelvo doctor: insecure config permissions: 1 path(s) readable "
            "beyond their owner, starting with " +
                dir + "/config.json\n")
      << *run;
  EXPECT_TRUE(run->out.ends_with("run: chmod 600 " + dir + "/config.json\n"))
      << *run;
}

TEST_F(DoctorE2ETest, TargetStrictRefusesWhileAnOpenTaskTargetsIt) {
  Seat* seat = NewSeat("runner");
  ASSERT_NE(seat, nullptr);
  // Tasks are filed into the project default, which must exist first; 204 is the coordinator's
  // success reply to creating it.
  auto project = Coord().Call("POST", "/projects", R"({"name":"default"})",
                              Coord().AdminToken());
  ASSERT_TRUE(project && project->status == 204)
      << (project ? project->body : project.error().text());

  auto first = seat->Run({"task", "add", "the first", "--type", "review",
                          "--target", "widget-parser"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->exit_code, 0) << *first;

  // The same target again, now strict and with a deliverable. Standard error must start with the
  // warning that lists the open tasks and end with the refusal. Standard output stays empty, so no
  // task id is printed.
  auto second =
      seat->Run({"task", "add", "the second", "--type", "review", "--target",
                 "widget-parser", "--target-strict", "--deliverable",
                 "parseWidget", "--deliverable-repo", seat->Home()});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->exit_code, 1) << *second;
  EXPECT_TRUE(second->err.starts_with(
      "warning: 1 open task(s) already target \"widget-parser\":\n"))
      << *second;
  EXPECT_TRUE(second->err.ends_with(
      "kelvo task: task add: an open task already targets \"widget-parser\" "
      "and --target-strict was set\n"))
      << *second;
  // The refusal comes first: no deliverable search ran.
  EXPECT_EQ(second->err.find("--deliverable"), std::string::npos) << *second;
  EXPECT_EQ(second->out, "");
}

}  // namespace
}  // namespace kelvo::fakes
