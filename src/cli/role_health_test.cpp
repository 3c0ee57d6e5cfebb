/*
 * Tests the role-health helpers and the doctor section. Queued and W build minimal tasks and
 * workers, and Report runs the same gather, classify and render steps as checkRoleHealth without a
 * server, so edges can be checked at a fixed now. The misdirection cases pin the 300 s window from
 * both sides and the suffix rules, and the Section test uses a fake server for the empty,
 * unstaffed, skipped and failed paths of checkRoleHealth.
 */
#include "cli/role_health.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/listing_test_util.h"

namespace kelvo::cli {
namespace {

// Sets only the fields gatherRoleHealth reads.
record::Task Queued(std::vector<std::string> caps, int64_t created) {
  record::Task t;
  t.status = "queued";
  t.required_caps = record::StrList(std::move(caps));
  t.created = created;
  return t;
}

record::Worker W(std::string id, std::string name,
                 std::vector<std::string> caps, int64_t heartbeat) {
  record::Worker w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.capabilities = record::StrList(std::move(caps));
  w.last_heartbeat = heartbeat;
  return w;
}

std::vector<std::string> Report(const std::vector<record::Task>& tasks,
                                const std::vector<record::Worker>& workers,
                                int64_t now) {
  RoleHealth h = gatherRoleHealth(tasks, workers, now, kRoleLeaseSec);
  std::vector<std::string> lines = presence::RenderReport(
      presence::ClassifyAll(h.queues, h.live, now, kRoleStallSec));
  return lines;
}

TEST(RoleHealthTest, KeysAndSuffixes) {
  EXPECT_EQ(roleKey({}), "(no required caps)");
  EXPECT_EQ(roleKey({"has-gpu", "can-execute"}), "can-execute,has-gpu");
  EXPECT_EQ(roleKey({"b", "a", "b"}), "a,b,b");
  EXPECT_EQ(roleKey({"B", "a"}), "B,a");  // byte order
  EXPECT_EQ(roleSuffix("hostx:reviewer"), "reviewer");
  EXPECT_EQ(roleSuffix("a:b:c"), "c");
  EXPECT_EQ(roleSuffix("plain"), "");
  EXPECT_EQ(roleSuffix("host:"), "");
}

TEST(RoleHealthTest, ClassificationEdges) {
  const int64_t now = 100000;
  using V = std::vector<std::string>;
  // Two orders of one capability set share a key; no caps is every
  // worker's.
  EXPECT_EQ(Report({Queued({"has-gpu", "can-execute"}, now - 10),
                    Queued({"can-execute", "has-gpu"}, now - 20),
                    Queued({}, now - 5)},
                   {W("1", "a", {"can-execute"}, now)}, now),
            (V{"(no required caps) [ok]",
               "can-execute,has-gpu [!!! UNSTAFFED !!!]"}));
  // A holder seen 120 s ago keeps the role live; at 121 s it does not.
  EXPECT_EQ(Report({Queued({"x"}, now)}, {W("1", "a", {"x"}, now - 120)}, now),
            V{"x [ok]"});
  // A heartbeat at now-121 gives a lease ending at now-121+121 = now, not live; at now-120 the
  // lease ends at now+1.
  EXPECT_EQ(Report({Queued({"x"}, now)}, {W("1", "a", {"x"}, now - 121)}, now),
            V{"x [!!! UNSTAFFED !!!]"});
  // With a live holder the oldest item stalls the role at 300 s.
  EXPECT_EQ(Report({Queued({"x"}, now - 299)}, {W("1", "a", {"x"}, now)}, now),
            V{"x [ok]"});
  // Only the oldest item matters: one at 300 s stalls the role even beside a newer one.
  EXPECT_EQ(Report({Queued({"x"}, now - 100), Queued({"x"}, now - 300)},
                   {W("1", "a", {"x"}, now)}, now),
            V{"x [!!! STALLED !!!]"});
  // Tasks not queued are not counted; the report is sorted by key.
  record::Task claimed = Queued({"a"}, now);
  claimed.status = "claimed";
  // The claimed task's role "a" never appears; with no workers both roles are unstaffed, and "b"
  // sorts before "zz".
  EXPECT_EQ(Report({Queued({"zz"}, now), claimed, Queued({"b"}, now)}, {}, now),
            (V{"b [!!! UNSTAFFED !!!]", "zz [!!! UNSTAFFED !!!]"}));
}

TEST(RoleHealthTest, MisdirectedHeartbeats) {
  const int64_t now = 100000;
  const std::string paragraph =
      "role reviewer: LOOKS LIKE a misdirected heartbeat — worker "
      "\"hostx:reviewer\" (id a1) has no capabilities but was heartbeated "
      "300s ago, while \"hosty:reviewer\" (id b1), which holds "
      "can-review,can-code, has not been seen for 301s. The id that should "
      "be in that host's config is b1. doctor reads the coordinator, not the "
      "host, so it cannot confirm the config contents: run `kelvo session "
      "register` on that host, or compare its worker id against this one.\n";
  // a is the capability-less worker and b, hosty:reviewer, holds caps; ages are seconds before
  // now.
  struct Case {
    int64_t a_age, b_age;
    std::string a_name = "hostx:reviewer";
    std::string want;
  };
  // Age 300 is inside the window for a and 301 outside it for b; names without a suffix never
  // match.
  const std::vector<Case> cases = {
      {300, 301, "hostx:reviewer", paragraph},
      {301, 301, "hostx:reviewer", ""},
      {300, 300, "hostx:reviewer", ""},
      {300, 301, "reviewer", ""},
      {300, 301, "hostx:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a_name + " " + std::to_string(c.a_age) + "/" +
                 std::to_string(c.b_age));
    std::ostringstream out;
    // c1 holds caps and is long silent, but its suffix "lead" matches no one, so it adds no
    // paragraph.
    reportMisdirectedHeartbeats(
        {W("a1", c.a_name, {}, now - c.a_age),
         W("b1", "hosty:reviewer", {"can-review", "can-code"}, now - c.b_age),
         W("c1", "hostz:lead", {"can-code"}, 0)},
        now, out);
    EXPECT_EQ(out.str(), c.want);
  }
}

class RoleHealthCheckTest : public ListingTest {};

TEST_F(RoleHealthCheckTest, Section) {
  // a1 heartbeated 10 s and b1 1000 s before kListingNow, both with the reviewer suffix, so a
  // report with queued work also carries the misdirection paragraph.
  const std::vector<record::Worker> workers = {
      W("a1", "hostx:reviewer", {}, kListingNow - 10),
      W("b1", "hosty:reviewer", {"can-review"}, kListingNow - 1000)};
  apiclient::Client client = apiclient::NewClient(server_.URL(), "");
  std::ostringstream out;

  // No queued work: one line, and no misdirection paragraph.
  server_.On("GET /tasks", {.body = "[]"});
  checkRoleHealth(base::Context(), client, workers, std::nullopt, out);
  EXPECT_EQ(out.str(), "role health: no queued work to classify\n");
  // The queued filter reaches the server as status=queued.
  EXPECT_EQ(server_.Requests().back().target, "/tasks?status=queued");

  out.str("");
  server_.On("GET /tasks", {.body = R"([{"id":"t1","status":"queued",
                          "requiredCaps":["can-review"],"created":1709647000}])"});
  checkRoleHealth(base::Context(), client, workers, std::nullopt, out);
  EXPECT_TRUE(out.str().starts_with(
      "role can-review [!!! UNSTAFFED !!!]\nrole reviewer: LOOKS LIKE"))
      << out.str();

  out.str("");
  // A workers error prints nothing, so out is still empty for the next call.
  checkRoleHealth(base::Context(), client, {}, base::Error("down"), out);
  EXPECT_EQ(out.str(), "");
  server_.On("GET /tasks", {.status = 500, .body = "db locked"});
  // A failed task fetch prints one line with the client's error and classifies nothing.
  checkRoleHealth(base::Context(), client, workers, std::nullopt, out);
  EXPECT_EQ(out.str(),
            "role health not checked: could not fetch queued tasks: list "
            "tasks: GET /tasks?status=queued: 500: db locked\n");
}

}  // namespace
}  // namespace kelvo::cli
