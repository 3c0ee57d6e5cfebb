/*
 * Tests that Chain runs stages outermost first, that a stage can answer and skip the rest while
 * outer stages still see the final status, and that Values keeps one value per type.
 */
#include "net/handler.h"

#include <gtest/gtest.h>

#include "net/testkit.h"

namespace kelvo::net {
namespace {

struct Principal {
  std::string name;
};

TEST(ChainTest, StagesRunOutermostFirstAndCanStopTheChain) {
  std::vector<std::string> trace;
  int status_seen_after = 0;
  // Each recorded stage logs its entry and exit around next; name is captured by value because the
  // returned Middleware outlives this call.
  auto record = [&](std::string name) -> Middleware {
    return [&trace, name](ResponseWriter& w, ServerRequest& r,
                          const Handler& next) {
      trace.push_back(name + " in");
      next(w, r);
      trace.push_back(name + " out");
    };
  };
  // Audit logs nothing to trace; it reads the status only after next returns, so it sees whatever
  // the inner stages or the handler wrote.
  Middleware audit = [&](ResponseWriter& w, ServerRequest& r,
                         const Handler& next) {
    next(w, r);
    status_seen_after = w.status();
  };
  Middleware auth = [&](ResponseWriter& w, ServerRequest& r,
                        const Handler& next) {
    trace.push_back("auth");
    // Without an Authorization header this stage writes 401 and returns without calling next, so
    // the handler never runs.
    if (r.Header("Authorization").empty()) {
      WriteError(w, 401, "unauthorized");
      return;
    }
    // The handler reads this Principal back by its type, which gives the trace entry "handler
    // ada".
    r.values().Set(Principal{"ada"});
    next(w, r);
  };
  Handler handler = Chain(
      {record("limit"), audit, auth}, [&](ResponseWriter& w, ServerRequest& r) {
        const Principal* p = r.values().Get<Principal>();
        trace.push_back("handler " + (p ? p->name : std::string("?")));
        w.WriteHeader(409);
      });

  HeaderMap h;
  h.Set("Authorization", "Bearer x");
  auto ok = testkit::NewRequest("POST", "/tasks", "", h);
  testkit::Recorder w1;
  handler(w1, *ok);
  // Audit sits between limit and auth but adds no trace entries, so only limit's in and out frame
  // the inner lines.
  EXPECT_EQ(trace, (std::vector<std::string>{"limit in", "auth", "handler ada",
                                             "limit out"}));
  EXPECT_EQ(status_seen_after, 409);

  trace.clear();
  auto refused = testkit::NewRequest("POST", "/tasks");
  testkit::Recorder w2;
  handler(w2, *refused);
  EXPECT_EQ(trace, (std::vector<std::string>{"limit in", "auth", "limit out"}));
  EXPECT_EQ(status_seen_after, 401);
  EXPECT_EQ(w2.body(), "unauthorized\n");
}

TEST(ChainTest, StatusIs200WhenHandlerWritesNothing) {
  int seen = 0;
  Handler handler =
      Chain({[&](ResponseWriter& w, ServerRequest& r, const Handler& next) {
              next(w, r);
              seen = w.status();
            }},
            [](ResponseWriter&, ServerRequest&) {});
  auto req = testkit::NewRequest("GET", "/");
  testkit::Recorder w;
  handler(w, *req);
  // With nothing written by the handler, the recorder is expected to report 200.
  EXPECT_EQ(seen, 200);
}

TEST(ValuesTest, OneValuePerTypeLaterSetReplaces) {
  Values v;
  EXPECT_EQ(v.Get<Principal>(), nullptr);
  v.Set(Principal{"a"});
  v.Set(std::string("tenant"));
  // Setting a second Principal replaces the first, while the value of another type is kept
  // alongside it.
  v.Set(Principal{"b"});
  ASSERT_NE(v.Get<Principal>(), nullptr);
  EXPECT_EQ(v.Get<Principal>()->name, "b");
  EXPECT_EQ(*v.Get<std::string>(), "tenant");
}

}  // namespace
}  // namespace kelvo::net
