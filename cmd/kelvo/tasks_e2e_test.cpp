// The task, board and land commands of the built kelvo against a real
// coordinator. Claim and budget commands are covered in-process
// against a fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

// Fixture for the task tests. The seats act as registered sessions, and the default project is
// created through the coordinator's API.
class TasksE2ETest : public CliE2ETest {
 protected:
  // Makes sure the project "default" exists; false (with a failure) when
  // it could not be created.
  bool EnsureDefaultProject() {
    auto reply = Coord().Call("POST", "/projects", R"({"name":"default"})",
                              Coord().AdminToken());
    if (!reply) {
      ADD_FAILURE() << reply.error().text();
      return false;
    }
    // A status other than 204 counts as a failure, and the function returns false for it.
    EXPECT_EQ(reply->status, 204) << reply->body;
    return reply->status == 204;
  }

  // A seat with a registered session named `name` in its config.json.
  Seat* SessionSeat(const std::string& name) {
    Seat* seat = NewSeat();
    if (seat == nullptr) return nullptr;
    // Registers a session under the seat's own token. The returned id and the name are written
    // into ~/.kelvo/config.json, so kelvo then runs as that session.
    auto reply =
        Coord().Call("POST", "/workers/register",
                     nlohmann::json{{"name", name}}.dump(), seat->Token());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "register: "
                    << (reply ? reply->body : reply.error().text());
      return nullptr;
    }
    std::string id = nlohmann::json::parse(reply->body).value("id", "");
    std::string dir = seat->Home() + "/.kelvo";
    if (auto st = seat->WriteConfig(dir, seat->ConfigJSON(id, name)); !st) {
      ADD_FAILURE() << st.error().text();
      return nullptr;
    }
    return seat;
  }
};

TEST_F(TasksE2ETest, AddClaimDoneAndTheBoard) {
  ASSERT_TRUE(EnsureDefaultProject());
  Seat* seat = SessionSeat("e2e-seat");
  ASSERT_NE(seat, nullptr);

  auto add = seat->Run({"task", "add", "first brief", "--type", "review"});
  ASSERT_TRUE(add) << add.error().text();
  ASSERT_EQ(add->exit_code, 0) << *add;
  // `task add` prints only the new task's id, so the trimmed stdout is the id.
  std::string id(base::TrimSpace(add->out));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(add->err, "");

  auto board = seat->Run({"board"});
  ASSERT_TRUE(board) << board.error().text();
  ASSERT_EQ(board->exit_code, 0) << *board;
  // Without --all the board lists only the current project, here "default".
  EXPECT_TRUE(
      board->out.starts_with("PROJECT default  (--all for every project)\n"
                             "ID"))
      << *board;
  EXPECT_NE(board->out.find(id), std::string::npos) << *board;
  EXPECT_NE(board->out.find("first brief"), std::string::npos) << *board;

  // A task in no pipeline: its fields, an empty line and its brief.
  auto show = seat->Run({"task", "show", id});
  ASSERT_TRUE(show) << show.error().text();
  ASSERT_EQ(show->exit_code, 0) << *show;
  EXPECT_TRUE(show->out.starts_with("id: " + id + "\nstatus: queued\n"))
      << *show;
  // A task outside any pipeline prints no pipeline line.
  EXPECT_EQ(show->out.find("pipeline:"), std::string::npos) << *show;
  EXPECT_TRUE(show->out.ends_with("\n\nfirst brief\n")) << *show;
  show = seat->Run({"task", "show", id, "--brief-only"});
  ASSERT_TRUE(show) << show.error().text();
  EXPECT_EQ(show->out, "first brief\n") << *show;

  auto claim = seat->Run({"task", "claim", id});
  ASSERT_TRUE(claim) << claim.error().text();
  ASSERT_EQ(claim->exit_code, 0) << *claim;
  EXPECT_EQ(claim->out, "claimed " + id + "\n");

  // --passed=false reports the task done with a failed verification, which the board later marks
  // "done!".
  auto done =
      seat->Run({"task", "done", id, "--branch", "fix/a", "--passed=false"});
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->exit_code, 0) << *done;
  EXPECT_EQ(done->out, "task " + id + " done\n");

  board = seat->Run({"board", "--all"});
  ASSERT_TRUE(board) << board.error().text();
  ASSERT_EQ(board->exit_code, 0) << *board;
  EXPECT_TRUE(board->out.starts_with("ALL PROJECTS\n")) << *board;
  EXPECT_NE(board->out.find(" done!  "), std::string::npos) << *board;
  EXPECT_NE(board->out.find("  done!   = reported done, but its own "
                            "verification FAILED — read the diff\n"),
            std::string::npos)
      << *board;
}

TEST_F(TasksE2ETest, RefusalsAndFlagEndings) {
  Seat* seat = SessionSeat("e2e-seat-2");
  ASSERT_NE(seat, nullptr);
  // A fixed id; the test relies on the coordinator refusing to land it.
  const std::string id = "0123456789abcdef";  // a task of no pipeline

  // The coordinator's refusal reaches the operator unchanged.
  auto land = seat->Run({"land", id});
  ASSERT_TRUE(land) << land.error().text();
  EXPECT_EQ(land->exit_code, 1) << *land;
  EXPECT_TRUE(
      land->err.starts_with("kelvo land: POST /tasks/" + id + "/land: "))
      << *land;
  EXPECT_EQ(land->out, "");

  auto bad = seat->Run({"task", "add", "b", "--bogus"});
  ASSERT_TRUE(bad) << bad.error().text();
  // An unknown flag makes the flag parser exit 2, and its stderr message includes the list of
  // defined flags.
  EXPECT_EQ(bad->exit_code, 2) << *bad;
  EXPECT_TRUE(bad->err.starts_with("flag provided but not defined: -bogus\n"))
      << *bad;
  EXPECT_NE(bad->err.find("  -tier-strict\n"), std::string::npos) << *bad;

  // -h prints the usage on stderr and exits 0, with nothing on stdout.
  auto help = seat->Run({"board", "-h"});
  ASSERT_TRUE(help) << help.error().text();
  EXPECT_EQ(help->exit_code, 0) << *help;
  EXPECT_NE(help->err.find("  -all\n"), std::string::npos) << *help;
  EXPECT_EQ(help->out, "");

  // An execute row with no pipeline is refused before anything is sent.
  auto exec = seat->Run({"task", "add", "x", "--type", "execute"});
  ASSERT_TRUE(exec) << exec.error().text();
  // The refusal exits 1 and names the execute row.
  EXPECT_EQ(exec->exit_code, 1) << *exec;
  EXPECT_TRUE(
      exec->err.starts_with("kelvo task: task add: this is an "
                            "execute row"))
      << *exec;
}

}  // namespace
}  // namespace kelvo::fakes
