/*
 * Table-driven checks of the address and health helpers. Parsing keeps text as written and rejects
 * every shape but one colon between non-empty parts. Resolution prefers an exact live seat over
 * the role's holder, and leases expire at their expiry second. The health grades, their merged
 * order and their report lines match fixed expectations, and error cases also check both the
 * error's identity and its text.
 */
#include "presence/presence.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kelvo::presence {
namespace {

TEST(PresenceTest, ParseAddress) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: malformed
    const char* role;
  };
  // The second case shows there is no trimming or case folding; the last two each hold a second
  // colon.
  const Case cases[] = {
      {"vm1:coder", "vm1", "coder"},
      {" VM1 : Coder", " VM1 ", " Coder"},  // kept as written
      {"", nullptr, nullptr},
      {"coder", nullptr, nullptr},
      {":coder", nullptr, nullptr},
      {"vm1:", nullptr, nullptr},
      {":", nullptr, nullptr},
      {"a:b:c", nullptr, nullptr},
      {"a::b", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedAddress)) << c.text;
      EXPECT_EQ(got.error().text(), "malformed address");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->first, c.host) << c.text;
    EXPECT_EQ(got->second, c.role) << c.text;
  }
}

TEST(PresenceTest, Resolve) {
  // "blank" maps to an empty holder, which Resolve treats like an absent one.
  const Staffing staffing = {{"coder", "vm2:coder"}, {"blank", ""}};
  struct Case {
    const char* host;
    const char* role;
    LiveWorkers live;
    const char* want;  // nullptr: ErrRoleUnheld
  };
  // Rows run host, role, live set, wanted worker; the third row's live seat differs only in case,
  // so the holder is used.
  const Case cases[] = {
      {"vm1", "coder", {"vm1:coder"}, "vm1:coder"},  // live seat beats the holder
      {"vm1", "coder", {}, "vm2:coder"},             // holder on another host
      {"vm1", "coder", {"vm1:Coder"}, "vm2:coder"},  // exact names only
      {"vm1", "lead", {}, nullptr},
      {"vm1", "blank", {}, nullptr},                 // an empty holder holds nothing
      {"vm1", "lead", {"vm1:lead"}, "vm1:lead"},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.host, c.role, staffing, c.live);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.role;
      EXPECT_TRUE(base::Is(got.error(), ErrRoleUnheld));
      EXPECT_EQ(got.error().text(), "role unheld");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.role;
    EXPECT_EQ(*got, c.want) << c.role;
  }
  // A missing staffing map counts as empty.
  auto got = Resolve("vm1", "coder", Staffing{}, LiveWorkers{});
  // An empty staffing map and an empty live set leave nothing to resolve to.
  ASSERT_FALSE(got.has_value());
  // The store wraps the refusal; identity survives.
  EXPECT_TRUE(base::Is(base::Errorf("send message to %q: %w", "vm1:coder", got.error()),
                       ErrRoleUnheld));
}

TEST(PresenceTest, LeasesExpireAtTheirExpiry) {
  // Expiry is inclusive: "coder" holds at 99 and not at 100, and "lead" (expiry 50) is already
  // gone at 99.
  const std::vector<Lease> leases = {{"coder", "vm1:coder", 100}, {"lead", "vm1:lead", 50}};
  EXPECT_FALSE(leases[0].Expired(99));
  EXPECT_TRUE(leases[0].Expired(100));
  EXPECT_TRUE(Staffed(leases, "coder", 99));
  EXPECT_FALSE(Staffed(leases, "coder", 100));
  EXPECT_FALSE(Staffed(leases, "lead", 99));
  EXPECT_FALSE(Staffed(leases, "tester", 0));
  // One live lease is enough.
  EXPECT_TRUE(Staffed({{"coder", "a", 10}, {"coder", "b", 200}}, "coder", 100));
}

TEST(PresenceTest, Classify) {
  const int64_t kThreshold = 600;
  struct Case {
    const char* name;
    Queues queues;
    StaffedRoles staffed;
    Status want;
  };
  // The first two rows pin the inclusive threshold (age 600 stalls, 599 does not); the third shows
  // an empty queue is ok however old its item age.
  const Case cases[] = {
      {"staffed, oldest exactly at threshold", {{"r", {3, 600}}}, {{"r", true}}, Status::kStalled},
      {"staffed, one second younger", {{"r", {3, 599}}}, {{"r", true}}, Status::kOk},
      {"staffed, no queued work", {{"r", {0, 9999}}}, {{"r", true}}, Status::kOk},
      {"staffed, no queue entry", {}, {{"r", true}}, Status::kOk},
      {"queued, not in staffed map", {{"r", {1, 0}}}, {}, Status::kUnstaffed},
      {"queued, staffed false", {{"r", {1, 9999}}}, {{"r", false}}, Status::kUnstaffed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify("r", c.queues, c.staffed, kThreshold), c.want) << c.name;
  }
}

TEST(PresenceTest, ClassifyAllMergesRolesInByteOrder) {
  EXPECT_TRUE(ClassifyAll({}, {}, 0, 600).empty());

  // "lead"'s only lease expired exactly now: it is not staffed.
  const std::vector<Lease> leases = {{"lead", "vm1:lead", 1000}, {"coder", "vm1:coder", 2000}};
  const int64_t now = 1000;
  StaffedRoles staffed;
  // At now 1000, "lead" (expiry 1000) is false, "coder" (expiry 2000) is true, and "Zeta" has no
  // lease, so it is false.
  for (const char* role : {"lead", "coder", "Zeta"}) staffed[role] = Staffed(leases, role, now);
  // "tester" appears only here and so is unstaffed; "coder" has 3 items aged 700, at least the 600
  // threshold, so it is stalled; "Zeta" has no items, so it is ok.
  Queues queues = {{"lead", {2, 10}}, {"coder", {3, 700}}, {"tester", {1, 5}}, {"Zeta", {0, 0}}};

  // Byte order puts the capital "Zeta" before the lowercase names.
  const std::vector<ReportEntry> want = {{"Zeta", Status::kOk},
                                         {"coder", Status::kStalled},
                                         {"lead", Status::kUnstaffed},
                                         {"tester", Status::kUnstaffed}};
  EXPECT_EQ(ClassifyAll(queues, staffed, now, 600), want);
}

TEST(PresenceTest, RenderReport) {
  // 7 here and -1 below match no enumerator, so they take the fallback mark and name.
  const std::vector<ReportEntry> entries = {{"lead", Status::kUnstaffed},
                                            {"coder", Status::kOk},
                                            {"review", Status::kStalled},
                                            {"odd", static_cast<Status>(7)}};
  const std::vector<std::string> want = {"lead [!!! UNSTAFFED !!!]", "coder [ok]",
                                         "review [!!! STALLED !!!]", "odd [??? UNKNOWN ???]"};
  EXPECT_EQ(RenderReport(entries), want);
  EXPECT_TRUE(RenderReport({}).empty());
  EXPECT_EQ(String(Status::kOk), "ok");
  EXPECT_EQ(String(Status::kUnstaffed), "unstaffed");
  EXPECT_EQ(String(Status::kStalled), "stalled");
  EXPECT_EQ(String(static_cast<Status>(-1)), "unknown");
}

}  // namespace
}  // namespace kelvo::presence
