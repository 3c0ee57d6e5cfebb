/*
 * Table tests of token extraction and of the access decision, plus tests of the shadow recorder,
 * which pairs each live decision with the decision of a proposed role mapping. Observe builds a
 * caller that has only a role, runs the live check through DecideAccess and hands both outcomes to
 * MakeObservation, so these tests exercise the same path as the authentication stage. The recorder
 * tests check its counters, the bound on kept disagreements and concurrent use.
 */
#include "api/auth.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/role_rules.h"
#include "api/shadow.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

// The cases pin down the ordering rules: a "Bearer " header ends the search even when it is blank,
// any other scheme or casing falls back to the session cookie, and among cookies the first
// well-formed exact-name match wins.
TEST(BearerTokenTest, Cases) {
  struct Case {
    const char* name;
    const char* authorization;
    std::vector<std::string> cookies;
    const char* want;
  };
  const Case cases[] = {
      {"bearer", "Bearer klv_abc", {}, "klv_abc"},
      {"trimmed", "Bearer   klv_abc \t", {}, "klv_abc"},
      {"bearer beats cookie", "Bearer klv_a", {"kelvo_session=klv_b"}, "klv_a"},
      {"lower-case scheme falls to cookie", "bearer klv_a", {"kelvo_session=klv_b"}, "klv_b"},
      {"lower-case scheme, no cookie", "bearer klv_a", {}, ""},
      {"no space after scheme", "Bearerklv_a", {}, ""},
      {"bare scheme falls to cookie", "Bearer", {"kelvo_session=klv_b"}, "klv_b"},
      {"blank bearer is final", "Bearer    ", {"kelvo_session=klv_b"}, ""},
      {"other scheme", "Basic dXNlcjpwYXNz", {"kelvo_session=klv_b"}, "klv_b"},
      {"no credentials", "", {}, ""},
      {"cookie among others", "", {"theme=dark; kelvo_session=klv_s; x=1"}, "klv_s"},
      {"first cookie wins", "", {"kelvo_session=one", "kelvo_session=two"}, "one"},
      {"first of a line wins", "", {"kelvo_session=one; kelvo_session=two"}, "one"},
      {"quoted cookie", "", {"kelvo_session=\"klv_q\""}, "klv_q"},
      {"malformed cookie skipped", "", {"kelvo_session=a\\b; kelvo_session=good"}, "good"},
      {"similar name", "", {"kelvo_sessions=x; xkelvo_session=y"}, ""},
      {"empty cookie", "", {"kelvo_session="}, ""},
      {"cookie value trimmed", "", {"kelvo_session=\" klv_t \""}, "klv_t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BearerToken(c.authorization, c.cookies), c.want) << c.name;
  }
}

// The store's error text is passed through after the "unauthorized: " prefix.
TEST(DecideAccessTest, TokenRefusedByTheStore) {
  base::Error revoked("token revoked");
  AccessDecision d = DecideAccess("user", nullptr, &revoked);
  EXPECT_FALSE(d.allow);
  EXPECT_EQ(d.status, 401);
  EXPECT_EQ(d.message, "unauthorized: token revoked");

  // A public route ignores a bad token: the caller is anonymous.
  EXPECT_TRUE(DecideAccess("", nullptr, &revoked).allow);
}

// The Principal carries only a role, which is all DecideAccess and the observation need here.
ShadowObservation Observe(const char* method, const char* path, const char* caller_role) {
  Principal p;
  p.role = caller_role;
  RouteRole route = RequiredRoleWithSignal(method, path);
  AccessDecision d = DecideAccess(route.role, &p);
  return MakeObservation(method, path, route, d.allow, &p);
}

// Four observations: two agree (runner on its own route, and user denied on /tokens) and two
// disagree (admin on GET /tasks, and admin on a runner route). Only GET /tasks is unmapped, and
// the disagreements are kept in the order they were recorded.
TEST(ShadowRecorderTest, CountsAgreementsAndUnmapped) {
  auto rec = NewBoundedShadowRecorder();
  // Admin on an unmapped "user" route: allowed live, proposed deny.
  rec->Record(Observe("GET", "/tasks", "admin"));
  // Runner on its own route agrees; admin on it disagrees.
  rec->Record(Observe("POST", "/tasks/t1/complete", "runner"));
  rec->Record(Observe("POST", "/tasks/t1/complete", "admin"));
  // A user refused on an admin route: deny and deny agree.
  rec->Record(Observe("POST", "/tokens", "user"));

  ShadowSnapshot s = rec->Snapshot();
  EXPECT_EQ(s.total, 4);
  EXPECT_EQ(s.agree, 2);
  EXPECT_EQ(s.disagree, 2);
  EXPECT_EQ(s.unmapped, 1);
  ASSERT_EQ(s.disagreements.size(), 2u);
  EXPECT_EQ(s.disagreements[0].path, "/tasks");
  EXPECT_EQ(s.disagreements[0].current_decision, "allow");
  EXPECT_EQ(s.disagreements[0].proposed_decision, "deny");
  EXPECT_TRUE(s.disagreements[0].unmapped);
  EXPECT_EQ(s.disagreements[1].path, "/tasks/t1/complete");
  EXPECT_EQ(s.disagreements[1].current_role, "runner");
}

// 300 disagreements go in and 256 are kept, so the oldest 300 - 256 = 44 are dropped and the first
// one kept is "/p44".
TEST(ShadowRecorderTest, KeepsTheLatestDisagreements) {
  BoundedShadowRecorder rec;
  for (int i = 0; i < 300; ++i) {
    ShadowObservation o;
    o.path = base::Sprintf("/p%d", i);
    o.agree = false;
    rec.Record(o);
  }
  ShadowSnapshot s = rec.Snapshot();
  EXPECT_EQ(s.disagree, 300);
  ASSERT_EQ(s.disagreements.size(), 256u);
  EXPECT_EQ(s.disagreements.front().path, "/p44");
  EXPECT_EQ(s.disagreements.back().path, "/p299");
}

// 4 threads times 1000 records give 4000, and every even i agrees, giving 2000. Only thread 0
// marks records unmapped, giving 1000. The snapshots taken mid-loop run reads alongside writes.
TEST(ShadowRecorderTest, ConcurrentRecords) {
  BoundedShadowRecorder rec;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rec, t] {
      for (int i = 0; i < 1000; ++i) {
        ShadowObservation o;
        o.agree = (i % 2 == 0);
        o.unmapped = (t == 0);
        rec.Record(o);
        if (i % 100 == 0) (void)rec.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  ShadowSnapshot s = rec.Snapshot();
  EXPECT_EQ(s.total, 4000);
  EXPECT_EQ(s.agree, 2000);
  EXPECT_EQ(s.disagree, 2000);
  EXPECT_EQ(s.unmapped, 1000);
  EXPECT_EQ(s.disagreements.size(), 256u);
}

// Membership is exact, not ranked: "admin" does not cover a "user" route here, while an empty
// route role is always allowed.
TEST(ComputedProposalTest, ExactMembership) {
  EXPECT_EQ(ComputedProposal("", {}), "allow");
  EXPECT_EQ(ComputedProposal("", {"admin"}), "allow");
  EXPECT_EQ(ComputedProposal("user", {"user"}), "allow");
  EXPECT_EQ(ComputedProposal("user", {"admin"}), "deny");
  EXPECT_EQ(ComputedProposal("user", {"runner"}), "deny");
  EXPECT_EQ(ComputedProposal("admin", {}), "deny");
}

}  // namespace
}  // namespace kelvo::api
