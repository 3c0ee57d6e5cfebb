// The end-to-end harness itself: coordinators it starts, seats it runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

using namespace std::chrono_literals;

// Checks the test harness itself. The shared coordinator enforces authentication and tells roles
// apart. Two coordinators started at once get their own ports and tokens and leave no process or
// listening port once gone. A taken port is replaced. RunProgram keeps streams apart and kills a
// run at its deadline. A seat runs kelvo with its own six variables only. When no coordinator
// address is given, the harness refuses the run unless a legacy variable or the loaded config
// supplies an address, or the test allows the built-in one.
class HarnessTest : public CliE2ETest {};

// Whether something accepts connections at "http://127.0.0.1:<port>".
bool Accepts(const std::string& url) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(HarnessTest, EveryRoleReachesWorkers) {
  auto anonymous = Coord().Call("GET", "/workers");
  ASSERT_TRUE(anonymous) << anonymous.error().text();
  EXPECT_EQ(anonymous->status, 401) << "authentication must be on";

  for (const char* role : {"user", "runner", "admin"}) {
    auto token = Coord().MintToken(std::string("probe-") + role, role);
    ASSERT_TRUE(token) << token.error().text();
    auto reply = Coord().Call("GET", "/workers", "", *token);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200) << role << ": " << reply->body;
  }
  // An admin-only route tells the roles apart.
  auto runner = Coord().MintToken("probe-runner-2", "runner");
  ASSERT_TRUE(runner);
  auto refused = Coord().Call("GET", "/tokens", "", *runner);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // An unknown role is refused by the coordinator with 400, which MintToken reports as an error.
  auto bad = Coord().MintToken("x", "superuser");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("400"), std::string::npos)
      << bad.error().text();
}

TEST(HarnessStandaloneTest, TwoAtOnceGetDistinctPortsAndLeaveNothing) {
  base::Result<std::unique_ptr<TestCoordinator>> a = base::Fail("not started");
  base::Result<std::unique_ptr<TestCoordinator>> b = base::Fail("not started");
  // Both Start calls run at the same time, so the two must end on separate ports and tokens.
  std::thread ta([&] { a = TestCoordinator::Start(); });
  std::thread tb([&] { b = TestCoordinator::Start(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE((*a)->URL(), (*b)->URL());
  EXPECT_NE((*a)->AdminToken(), (*b)->AdminToken());
  // Each answers to its own administrator only.
  auto cross = (*a)->Call("GET", "/tokens", "", (*b)->AdminToken());
  ASSERT_TRUE(cross);
  // 401 rather than 403: a's coordinator does not know b's administrator token at all.
  EXPECT_EQ(cross->status, 401);

  std::string log = (*a)->Log();
  EXPECT_NE(log.find("kelvo-coordinator"), std::string::npos) << log;

  pid_t pa = (*a)->pid(), pb = (*b)->pid();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  std::string url = (*a)->URL();
  (*a)->Stop();
  // Stop clears the pid, and a second Stop has nothing left to act on.
  EXPECT_EQ((*a)->pid(), 0);
  (*a)->Stop();  // again: nothing left to do
  // Resetting destroys both coordinators; b was never stopped, so its destruction alone must end
  // its process.
  a->reset();
  b->reset();
  for (pid_t pid : {pa, pb}) {
    // Signal 0 only tests existence; -1 with ESRCH means no such process remains.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1) << "process " << pid << " is still there";
    EXPECT_EQ(errno, ESRCH);
  }
  // And the port no longer answers.
  EXPECT_FALSE(Accepts(url));
}

TEST(HarnessStandaloneTest, TakenPortIsReplaced) {
  // Someone else listens on the port offered first, and never answers.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads which one. The
  // socket listens but never accepts, so the port looks busy.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int taken = ntohs(addr.sin_port);

  // The taken port is the first one offered. fd is closed only after Start returns, so the port
  // stays held for the whole start.
  auto coord = TestCoordinator::Start(taken);
  close(fd);
  ASSERT_TRUE(coord) << coord.error().text();
  EXPECT_NE((*coord)->URL(), "http://127.0.0.1:" + std::to_string(taken));
  // "ddress" matches both "Address" and "address" in the coordinator's log.
  EXPECT_NE((*coord)->Log().find("ddress already in use"), std::string::npos)
      << (*coord)->Log();
  auto reply = (*coord)->Call("GET", "/healthz");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
}

TEST(HarnessStandaloneTest, RunProgramKeepsStreamsApartAndKillsAtTheDeadline) {
  // The script echoes standard input, writes to standard error, prints a variable that only the
  // given environment holds, and exits 3.
  auto run = RunProgram(
      {"/bin/sh", "-c", "cat; echo warn >&2; echo \"$ONLY\"; exit 3"},
      {"ONLY=this"}, std::string("from stdin\n"));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "from stdin\nthis\n");
  EXPECT_EQ(run->err, "warn\n");

  auto stuck = RunProgram(
      {"/bin/sh", "-c", "echo started; exec sleep 1000", "stuck-marker"},
      {"PATH=/usr/bin:/bin"}, std::nullopt, 300ms);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().text().find("stuck-marker"), std::string::npos)
      << stuck.error().text();
  EXPECT_NE(stuck.error().text().find("killed"), std::string::npos)
      << stuck.error().text();
}

TEST_F(HarnessTest, SeatRunsKelvoWithItsOwnEnvironmentOnly) {
  Seat* seat = NewSeat();
  ASSERT_NE(seat, nullptr);
  auto env = seat->BaseEnv();
  EXPECT_EQ(env.size(), 6u);
  EXPECT_EQ(env["KELVO_COORDINATOR"], Coord().URL());
  EXPECT_EQ(env["KELVO_TOKEN"], seat->Token());
  EXPECT_EQ(env["HOME"], seat->Home());

  // A runner token: accepted on a runner route, refused on an admin one.
  auto workers = Coord().Call("GET", "/workers", "", seat->Token());
  ASSERT_TRUE(workers);
  EXPECT_EQ(workers->status, 200);
  auto tokens = Coord().Call("GET", "/tokens", "", seat->Token());
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->status, 403);

  auto run = seat->Run({"--version"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_TRUE(run->out.starts_with("0.1.0+")) << *run;
  // Last keeps the seat's most recent run, the same output just returned.
  ASSERT_TRUE(seat->Last().has_value());
  EXPECT_EQ(seat->Last()->out, run->out);
}

TEST_F(HarnessTest, NoRunFallsBackToTheBuiltInAddress) {
  Seat* seat = NewSeat();
  ASSERT_NE(seat, nullptr);
  RunOptions no_coordinator;
  // unset removes KELVO_COORDINATOR from the run's environment. Run then returns an error that
  // names the built-in address instead of running kelvo.
  no_coordinator.unset = {"KELVO_COORDINATOR"};
  auto refused = seat->Run({"board"}, no_coordinator);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("built-in address"), std::string::npos)
      << refused.error().text();

  // A legacy variable still names one.
  RunOptions legacy = no_coordinator;
  legacy.env = {{"CORVANT_COORDINATOR", Coord().URL()}};
  auto run = seat->Run({"board"}, legacy);
  ASSERT_TRUE(run) << run.error().text();

  // So does the config.json kelvo would load.
  auto dir = seat->MakeRoleDir("lead", seat->ConfigJSON("w1", "h:lead", "p"));
  ASSERT_TRUE(dir) << dir.error().text();
  run = seat->Run({"board"}, no_coordinator);
  ASSERT_TRUE(run) << run.error().text();
  auto mode = seat->ConfigMode(*dir);
  ASSERT_TRUE(mode);
  // The config file written for the role is readable by its owner only and holds the coordinator's
  // URL.
  EXPECT_EQ(*mode, 0600u);
  auto text = seat->ReadConfig(*dir);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(Coord().URL()), std::string::npos);

  // Unless the test states the command refuses before any request.
  auto other = seat->MakeRoleDir("coder", std::nullopt);
  // A second role directory, with config "{}", leaves no single config for kelvo to load, so no
  // address is found.
  ASSERT_TRUE(other);
  ASSERT_TRUE(seat->WriteConfig(*other, "{}"));
  EXPECT_FALSE(seat->Run({"board"}, no_coordinator));
  RunOptions allowed = no_coordinator;
  allowed.allow_default_address = true;
  // allow_default_address lets a run through when the words end in the usage before any request,
  // as "Task" does.
  EXPECT_TRUE(seat->Run({"Task"}, allowed));
}

}  // namespace
}  // namespace kelvo::fakes
