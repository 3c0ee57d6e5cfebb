// The session and message commands of the built kelvo between seats of a
// real coordinator.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

// Runs the built kelvo's session, message and myview commands from several seats against a real
// coordinator, checking their stdout and stderr and reading state back through the coordinator's
// admin HTTP API. SessionSeat gives each seat a per-role config directory and registers it there,
// Workers fetches the administrator's worker list, and Worker picks one entry out of that list by
// name; tests register first, then compare the coordinator's state. The configuration test builds
// step by step on the directories earlier steps left behind, covering none, one, two and an
// unparseable config.json.
class SessionsE2ETest : public CliE2ETest {
 protected:
  // A seat with a configuration directory of its own, registered through
  // `kelvo session register` as `name` holding `role`.
  Seat* SessionSeat(const std::string& name, const std::string& role,
                    std::vector<std::string> extra = {}) {
    // A null seat is passed on, and each caller stops it with ASSERT_NE.
    Seat* seat = NewSeat();
    if (seat == nullptr) return nullptr;
    // The directory is "seat-<role>" under the seat's home; RegisterHeartbeatAndList later reads
    // config.json back from exactly this path.
    seat->SetConfigDir(seat->Home() + "/seat-" + role);
    std::vector<std::string> args = {"session", "register", "--name", name,
                                     "--role", role};
    // Extra flags such as --max-tier or --caps follow the role.
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = seat->Run(args);
    // Success needs exit 0 and output starting with "registered session <name> as worker ".
    // Anything else is recorded with ADD_FAILURE, because gtest's fatal ASSERT macros cannot be
    // used in a function that returns a value, and null is returned instead.
    if (!run || run->exit_code != 0 ||
        run->out.rfind("registered session " + name + " as worker ", 0) != 0) {
      ADD_FAILURE() << "register: "
                    << (run ? ::testing::PrintToString(*run)
                            : run.error().text());
      return nullptr;
    }
    return seat;
  }

  // The coordinator's workers, as the administrator sees them.
  nlohmann::json Workers() {
    auto reply = Coord().Call("GET", "/workers", "", Coord().AdminToken());
    // On failure an empty array is returned, so a later Worker lookup finds nothing and parse
    // never sees an error body.
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "list workers";
      return nlohmann::json::array();
    }
    return nlohmann::json::parse(reply->body);
  }
  // The pointer points into `workers` and is valid only while that json lives, which is why
  // callers keep the list in a local first.
  const nlohmann::json* Worker(const nlohmann::json& workers,
                               const std::string& name) {
    for (const auto& w : workers)
      if (w.value("name", "") == name) return &w;
    return nullptr;
  }
};

TEST_F(SessionsE2ETest, RegisterHeartbeatAndList) {
  // The --max-tier 60 given here is what maxTier must show below.
  Seat* lead = SessionSeat("h1:lead", "lead", {"--max-tier", "60"});
  Seat* coder = SessionSeat("h2:coder", "coder", {"--caps", "can-code"});
  ASSERT_NE(lead, nullptr);
  ASSERT_NE(coder, nullptr);

  nlohmann::json workers = Workers();
  const nlohmann::json* w = Worker(workers, "h1:lead");
  ASSERT_NE(w, nullptr) << workers.dump();
  EXPECT_EQ((*w)["maxTier"], 60);
  EXPECT_EQ((*w)["metadata"]["role"], "lead");
  // Recorded so the later register attempts can be shown to add no worker.
  const size_t count = workers.size();

  // The identity landed in the seat's own config.json, token included,
  // readable by its owner alone.
  auto saved = lead->ReadConfig(lead->Home() + "/seat-lead");
  ASSERT_TRUE(saved) << saved.error().text();
  nlohmann::json cfg = nlohmann::json::parse(*saved);
  EXPECT_EQ(cfg["workerName"], "h1:lead");
  // The saved worker id must equal the id the coordinator assigned.
  EXPECT_EQ(cfg["worker"], (*w)["id"]);
  EXPECT_EQ(cfg["token"], lead->Token());
  auto mode = lead->ConfigMode(lead->Home() + "/seat-lead");
  ASSERT_TRUE(mode);
  // Masking with 0777 keeps only the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(*mode & 0777, 0600u);

  auto run = lead->Run({"sessions"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out.rfind("NAME ", 0), 0u) << *run;
  EXPECT_NE(run->out.find("h2:coder"), std::string::npos) << *run;
  EXPECT_NE(run->out.find("can-code"), std::string::npos) << *run;
  EXPECT_NE(run->out.find("60"), std::string::npos) << *run;

  run = lead->Run({"session", "heartbeat"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out, "ok\n");

  // Registering under another name would adopt that seat's identity.
  run = lead->Run({"session", "register", "--name", "h2:coder"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("kelvo session: refused: your session is h1:lead but "
                          "--name is h2:coder"),
            std::string::npos)
      << *run;
  EXPECT_EQ(Workers().size(), count);

  // Again under its own name: the same worker.
  run = lead->Run({"session", "register", "--name", "h1:lead"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(Workers().size(), count);
}

// With two per-role directories and none chosen, nothing is registered:
// the save could not say where the identity belongs.
TEST_F(SessionsE2ETest, AmbiguousConfigurationRegistersNothing) {
  Seat* seat = NewSeat();
  ASSERT_NE(seat, nullptr);
  // Two role directories, a and b, both holding the seat's configuration, and no directory is
  // chosen for the seat.
  ASSERT_TRUE(seat->MakeRoleDir("a", seat->ConfigJSON()));
  ASSERT_TRUE(seat->MakeRoleDir("b", seat->ConfigJSON()));
  auto run = seat->Run({"session", "register", "--name", "h9:ghost"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("kelvo session: save config: KELVO_CONFIG_DIR is "
                          "unset and this host has 2 per-role config dirs"),
            std::string::npos)
      << *run;
  // The refused save left no worker named h9:ghost on the coordinator.
  EXPECT_EQ(Worker(Workers(), "h9:ghost"), nullptr);
}

TEST_F(SessionsE2ETest, MessagesBetweenTwoSeats) {
  Seat* lead = SessionSeat("h1:lead", "lead");
  Seat* coder = SessionSeat("h2:coder", "coder");
  ASSERT_NE(lead, nullptr);
  ASSERT_NE(coder, nullptr);

  auto run = lead->Run({"msg", "send", "coder", "please fix"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  // The reply names the resolved worker and the address used. For "sent to h2:coder (addressed as
  // coder) (id abc)\n", the text after the prefix is "abc)\n", and cutting at the first ')' leaves
  // "abc".
  const std::string prefix = "sent to h2:coder (addressed as coder) (id ";
  ASSERT_EQ(run->out.rfind(prefix, 0), 0u) << *run;
  std::string id = run->out.substr(prefix.size());
  id = id.substr(0, id.find(')'));

  run = coder->Run({"inbox"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_NE(run->out.find(id), std::string::npos) << *run;
  EXPECT_NE(run->out.find("please fix"), std::string::npos) << *run;

  run = coder->Run({"msg", "show", id});
  ASSERT_TRUE(run) << run.error().text();
  // The first show reports the message as unread before it was opened and the second as already
  // read, so show itself marks it read.
  EXPECT_NE(run->out.find("state    unread before this open"),
            std::string::npos)
      << *run;
  run = coder->Run({"msg", "show", id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("state    already read "), std::string::npos) << *run;

  run = coder->Run({"msg", "ack", id});
  ASSERT_TRUE(run) << run.error().text();
  // After the ack, the plain inbox is empty, while --all still lists the message with a check
  // mark.
  EXPECT_EQ(run->out, "acked " + id + " (for h2:coder)\n") << *run;
  run = coder->Run({"inbox"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "(no messages)\n") << *run;
  run = coder->Run({"inbox", "--all"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("✓"), std::string::npos) << *run;

  run = lead->Run({"msg", "status", id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  // The sender sees the receipt counts: one delivery, read once and acked once.
  EXPECT_NE(run->out.find("1 delivered · 1 read · 1 acked"), std::string::npos)
      << *run;

  // A send to nobody is refused and stores nothing.
  run = lead->Run({"msg", "send", "nobody", "hello"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("kelvo msg: refusing to send: \"nobody\""),
            std::string::npos)
      << *run;

  // The body from standard input through a real pipe.
  run = lead->Run({"msg", "send", "h2:coder", "--file", "-"},
                  {.stdin_text = "from a pipe\n"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  run = coder->Run({"inbox"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("from a pipe"), std::string::npos) << *run;
  // The refused send to "nobody" left nothing in the coder's inbox.
  EXPECT_EQ(run->out.find("nobody"), std::string::npos) << *run;
}

// How the session commands find, or refuse to guess, their configuration.
TEST_F(SessionsE2ETest, ConfigurationNoneTwoOneOrUnparseable) {
  // None: the seven-line refusal, exit 1.
  Seat* bare = NewSeat();
  ASSERT_NE(bare, nullptr);
  auto run = bare->Run({"msg", "send", "all", "hello"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  ASSERT_EQ(run->err.rfind("kelvo msg: no KelvoVorsk configuration found", 0),
            0u)
      << *run;
  std::string err = run->err;
  // A trailing newline is dropped so that newlines plus one counts the lines; "a\nb\n" becomes
  // "a\nb", giving 1 + 1 = 2.
  if (err.ends_with("\n")) err.pop_back();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n') + 1, 7) << *run;

  // One per-role directory: used, with the warning once although the
  // dispatcher and the command both load it.
  Seat* one = NewSeat();
  ASSERT_NE(one, nullptr);
  // Register runs with this directory chosen explicitly, so the identity is saved there.
  auto dir = one->MakeRoleDir("coder", std::nullopt);
  ASSERT_TRUE(dir) << dir.error().text();
  one->SetConfigDir(*dir);
  run = one->Run({"session", "register", "--name", "h5:coder", "--role",
                  "coder"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  // The choice is cleared, so heartbeat must find the single role directory by itself.
  one->SetConfigDir("");
  run = one->Run({"session", "heartbeat"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out, "ok\n");
  const std::string warning =
      "KELVO_CONFIG_DIR is unset; using the only per-role config dir on this "
      "host: " + *dir;
  size_t first = run->err.find(warning);
  ASSERT_NE(first, std::string::npos) << *run;
  // Searching again from just past the first hit proves the warning is printed exactly once.
  EXPECT_EQ(run->err.find(warning, first + 1), std::string::npos) << *run;

  // Two: refused, nothing sent.
  ASSERT_TRUE(one->MakeRoleDir("lead", one->ConfigJSON()));
  run = one->Run({"msg", "send", "all", "hello"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("kelvo msg: KELVO_CONFIG_DIR is unset and this host "
                          "has 2 per-role config dirs, so I will not guess"),
            std::string::npos)
      << *run;

  // Unparseable: refused with the file named.
  ASSERT_TRUE(one->WriteConfig(*dir, "{not json"));
  one->SetConfigDir(*dir);
  run = one->Run({"session", "heartbeat"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("the configuration at " + *dir +
                          "/config.json exists but could not be parsed"),
            std::string::npos)
      << *run;

  // Nothing containing "hello" is stored on the coordinator, so neither refused send got through.
  auto inbox = Coord().Call("GET", "/messages", "", Coord().AdminToken());
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->body.find("hello"), std::string::npos) << inbox->body;
}

// Reuses SessionSeat and the worker helpers for the myview command.
class MyViewE2ETest : public SessionsE2ETest {};

TEST_F(MyViewE2ETest, ShowsWhatTheRoleCanClaimAndItsMessages) {
  // A seat named after its role, so mail to the role reaches it.
  Seat* coder = SessionSeat("coder", "coder", {"--caps", "can-execute"});
  ASSERT_NE(coder, nullptr);
  const std::string admin = Coord().AdminToken();
  auto claimable = Coord().Call(
      "POST", "/tasks",
      R"({"brief":"fix the parser","requiredCaps":["can-execute"]})", admin);
  ASSERT_TRUE(claimable && claimable->status == 200)
      << (claimable ? claimable->body : claimable.error().text());
  auto unclaimable = Coord().Call(
      "POST", "/tasks", R"({"brief":"render the film","requiredCaps":["gpu-render"]})",
      admin);
  ASSERT_TRUE(unclaimable && unclaimable->status == 200);
  // A message to the bare role, as a lead's script would post it.
  auto msg = Coord().Call(
      "POST", "/messages",
      R"({"sender":"ops","recipient":"coder","body":"the parser is urgent"})",
      admin);
  ASSERT_TRUE(msg && msg->status == 200)
      << (msg ? msg->body : msg.error().text());
  const std::string task_id =
      nlohmann::json::parse(claimable->body).value("id", "");
  const std::string msg_id = nlohmann::json::parse(msg->body).value("id", "");
  ASSERT_FALSE(task_id.empty());
  ASSERT_FALSE(msg_id.empty()) << msg->body;

  auto run = coder->Run({"myview", "--role", "coder"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  // The exact output has two headed sections. Task lines show the id and brief, and message lines
  // show the id, "from <sender>" and the body, each line indented two spaces with two spaces
  // between fields.
  EXPECT_EQ(run->out, "CLAIMABLE TASKS\n"
                      "  " + task_id + "  fix the parser\n"
                      "UNACKED MESSAGES\n"
                      "  " + msg_id + "  from ops  the parser is urgent\n")
      << *run;

  // Asking for a role no registered worker holds fails with exit 1, and the error names the roles
  // known, here only coder.
  run = coder->Run({"myview", "--role", "reviewer"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("kelvo myview: myview: no registered worker holds "
                          "role \"reviewer\"; known roles: coder"),
            std::string::npos)
      << *run;
}

}  // namespace
}  // namespace kelvo::fakes
