/*
 * Table-driven tests for Router. A helper registers every pattern with a handler that echoes the
 * pattern plus any non-empty id, name and rest values, so each case shows which route won and what
 * it captured. Dispatch sends one request through a Recorder and returns status, body, Allow and
 * Location. Other tests cover 405 Allow lists, the 404 text, HEAD falling back to GET,
 * registration order, a catch-all GET, canonical-path redirects, per-route body limits and
 * aborting on bad patterns.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "net/testkit.h"

namespace kelvo::net {
namespace {

using testkit::NewRequest;
using testkit::Recorder;

// Each route answers with its own pattern, so a test sees which one won.
Router TestRouter(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    // p is captured by value so each handler keeps its own pattern after the loop moves on.
    r.Handle(p, [p](ResponseWriter& w, ServerRequest& req) {
      std::string body = p;
      // Only these three names are reported and empty values are left out, so "GET /blobs/" shows
      // no "rest=".
      for (const char* name : {"id", "name", "rest"}) {
        if (!req.PathValue(name).empty()) {
          body +=
              std::string(" ") + name + "=" + std::string(req.PathValue(name));
        }
      }
      WriteText(w, 200, body);
    });
  }
  return r;
}

struct Served {
  int status;
  std::string body;
  std::string allow;
  std::string location;
};

Served Dispatch(const Router& router, std::string_view method,
                std::string_view target) {
  auto req = NewRequest(method, target);
  Recorder w;
  router.Serve(w, *req);
  return {w.status(), w.body(), std::string(w.headers().Get("Allow")),
          std::string(w.headers().Get("Location"))};
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router router = TestRouter({
      "GET /{$}",
      "GET /healthz",
      "GET /files/{id}",
      "GET /files/{id}/meta",
      "POST /files/ref",
      "POST /tasks",
      "GET /tasks",
      "POST /tasks/{id}/complete",
      "GET /pipelines/by-task/{id}",
      "GET /roadmaps/{id}",
      "PATCH /roadmaps/items/{id}",
      "GET /static/",
      "GET /blobs/{rest...}",
      "/any/{name}",
  });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the winning pattern and its values
  };
  // "/roadmaps/items" falls to "/roadmaps/{id}" because the PATCH route needs one more segment.
  // "/healthz/" is 404: its empty last segment has no route, and a path already ending in "/" gets
  // no slash redirect. "/files" is 404 because there is neither a route there nor a "/files/"
  // subtree.
  const Case cases[] = {
      {"GET", "/", 200, "GET /{$}"},
      {"GET", "/healthz", 200, "GET /healthz"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/files/ab12", 200, "GET /files/{id} id=ab12"},
      {"GET", "/files/ab12/meta", 200, "GET /files/{id}/meta id=ab12"},
      {"POST", "/files/ref", 200, "POST /files/ref"},  // literal beats {id}
      {"GET", "/files/ref", 200,
       "GET /files/{id} id=ref"},  // only {id} has GET
      {"GET", "/files/a%2Fb", 200,
       "GET /files/{id} id=a/b"},  // %2F stays in the segment
      {"GET", "/files/a%20b/meta", 200, "GET /files/{id}/meta id=a b"},
      {"POST", "/tasks/7/complete", 200, "POST /tasks/{id}/complete id=7"},
      {"GET", "/pipelines/by-task/9", 200, "GET /pipelines/by-task/{id} id=9"},
      {"PATCH", "/roadmaps/items/3", 200, "PATCH /roadmaps/items/{id} id=3"},
      {"GET", "/roadmaps/items", 200, "GET /roadmaps/{id} id=items"},
      {"GET", "/static/", 200, "GET /static/"},
      {"GET", "/static/a/b.css", 200, "GET /static/"},
      {"GET", "/blobs/x/y%20z", 200, "GET /blobs/{rest...} rest=x/y z"},
      {"GET", "/blobs/", 200, "GET /blobs/{rest...}"},
      {"DELETE", "/any/thing", 200, "/any/{name} name=thing"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/files/", 404,
       "404 page not found\n"},  // {id} needs a non-empty segment
  };
  for (const auto& c : cases) {
    Served s = Dispatch(router, c.method, c.target);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, MethodNotAllowedListsMethods) {
  Router router = TestRouter({"GET /tasks", "POST /tasks", "DELETE /tasks/{id}",
                              "POST /tasks/{id}/claim"});
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // Allow is sorted lexicographically, and each GET route contributes HEAD as well.
  const Case cases[] = {
      {"DELETE", "/tasks", "GET, HEAD, POST"},
      {"PUT", "/tasks", "GET, HEAD, POST"},
      {"GET", "/tasks/7", "DELETE"},
      {"GET", "/tasks/7/claim", "POST"},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(c.method, c.target);
    Recorder w;
    router.Serve(w, *req);
    EXPECT_EQ(w.status(), 405) << c.method << " " << c.target;
    EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.target;
    // A 405 carries the same plain-text error form as other errors: the text, a line feed and both
    // headers.
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(RouterTest, NotFoundIsGoStyleText) {
  Router router = TestRouter({"GET /a"});
  auto req = NewRequest("GET", "/b");
  Recorder w;
  router.Serve(w, *req);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

// HEAD uses a GET route only when the same path has no HEAD route; a method-less route answers
// HEAD too.
TEST(RouterTest, GetAnswersHeadButExplicitHeadWins) {
  Router router = TestRouter({"GET /a", "GET /b", "HEAD /b", "/c"});
  EXPECT_EQ(Dispatch(router, "HEAD", "/a").body, "GET /a");
  EXPECT_EQ(Dispatch(router, "HEAD", "/b").body, "HEAD /b");
  EXPECT_EQ(Dispatch(router, "HEAD", "/c").body, "/c");
}

TEST(RouterTest, ListsItsPatternsAsRegistered) {
  EXPECT_TRUE(Router().Patterns().empty());
  const std::vector<std::string> patterns = {"GET /{$}", "POST /tasks/{id}/complete",
                                             "GET /static/", "/c", "GET /files/{rest...}"};
  // Patterns returns the strings exactly as given, in registration order.
  EXPECT_EQ(TestRouter(patterns).Patterns(), patterns);
}

TEST(RouterTest, CatchAllGetLeavesOtherMethods405) {
  // A page served for GET on every path, with two POST actions.
  Router router = TestRouter({"GET /", "POST /start", "POST /stop"});
  EXPECT_EQ(Dispatch(router, "GET", "/whatever/deep").body, "GET /");
  EXPECT_EQ(Dispatch(router, "POST", "/start").body, "POST /start");
  // POST on an unknown path finds only the GET catch-all, so the answer is 405 with "GET, HEAD"
  // rather than 404.
  Served s = Dispatch(router, "POST", "/elsewhere");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.allow, "GET, HEAD");
  // The literal "start" has only POST, so GET falls through to the root subtree.
  EXPECT_EQ(Dispatch(router, "GET", "/start").body, "GET /");
}

TEST(RouterTest, RedirectsToCanonicalPaths) {
  Router router = TestRouter({"GET /tokens", "GET /docs/"});
  struct Case {
    const char* target;
    const char* location;
  };
  // The first four rows come from path cleaning, with "%2e%2e" read as ".."; the last two from the
  // slash redirect to the "/docs/" subtree. Both keep the query.
  const Case cases[] = {
      {"/update/../tokens", "/tokens"},
      {"/update/%2e%2e/tokens?x=1", "/tokens?x=1"},
      {"//tokens", "/tokens"},
      {"/./tokens", "/tokens"},
      {"/docs", "/docs/"},
      {"/docs?page=2", "/docs/?page=2"},
  };
  for (const auto& c : cases) {
    Served s = Dispatch(router, "GET", c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.location, c.location) << c.target;
  }
}

TEST(RouterTest, RouteBodyLimitAppliesToTheRequest) {
  Router router;
  router.Handle(
      "POST /small",
      [](ResponseWriter& w, ServerRequest& r) {
        auto body = r.ReadBody();
        WriteText(w, 200, body ? *body : body.error().text());
      },
      RouteOptions{.max_body_bytes = 4});
  auto ok = NewRequest("POST", "/small", "abcd");
  Recorder w1;
  router.Serve(w1, *ok);
  EXPECT_EQ(w1.body(), "abcd");
  auto big = NewRequest("POST", "/small", "abcde");
  Recorder w2;
  router.Serve(w2, *big);
  EXPECT_EQ(w2.body(), "http: request body too large");
}

TEST(RouterDeathTest, BadOrDuplicatePatternsAbort) {
  // The wildcard names differ, yet both patterns end in the same shared wild node with the same
  // method, so the second registration aborts.
  EXPECT_DEATH(
      {
        TestRouter({"GET /a/{id}", "GET /a/{other}"});
      },
      "conflicts with");
  EXPECT_DEATH({ TestRouter({"GET a"}); }, "path must start with /");
  EXPECT_DEATH({ TestRouter({"GET /a/{x...}/b"}); }, "must end the pattern");
  EXPECT_DEATH({ TestRouter({"GET /a/x{id}"}); }, "whole segment");
}

}  // namespace
}  // namespace kelvo::net
