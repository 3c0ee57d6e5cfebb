/*
 * Tests Call against fake HTTP servers. It checks that exactly the connector's headers and body
 * reach the forge and that a handler that never answers ends in a network time-out. It also checks
 * which redirects are followed and which come back, and that failure texts quote the URL without
 * its user information.
 */
#include "forge/call.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>

#include "net/client_errors.h"
#include "net/testkit.h"

namespace kelvo::forge {
namespace {

using namespace std::chrono_literals;
using net::testkit::FakeServer;

TEST(CallTest, SendsTheConnectorsHeadersAndBody) {
  FakeServer forge;
  forge.On("POST /api/v1/repos/o/r/pulls",
           {.status = 201, .body = R"({"number":1})"});
  auto got =
      Call(base::Context(), "POST", forge.URL() + "/api/v1/repos/o/r/pulls",
           {{"Authorization", "token t"}, {"Content-Type", "application/json"}},
           R"({"title":"x"})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"number":1})");
  auto reqs = forge.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "token t");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  // Call adds no Accept header of its own; only the headers the connector passes go out.
  EXPECT_FALSE(reqs[0].headers.Has("Accept"));
  EXPECT_EQ(reqs[0].body, R"({"title":"x"})");
}

TEST(CallTest, AHeldReplyEndsAtTheTimeOut) {
  FakeServer forge;
  std::latch release(1);
  forge.OnHandler("GET /slow",
                  [&](net::ResponseWriter& w, net::ServerRequest&) {
                    // The handler blocks until the latch counts down, which the test does only
                    // after Call has returned, so the 50 ms time-out must end the call first.
                    release.wait();
                    w.WriteHeader(200);
                  });
  auto got = Call(base::Context(), "GET", forge.URL() + "/slow", {}, "", 50ms);
  release.count_down();
  ASSERT_FALSE(got);
  EXPECT_TRUE(net::IsNetworkTimeout(got.error())) << got.error().text();
}

TEST(CallTest, ARedirectElsewhereIsReturned) {
  FakeServer forge, elsewhere;
  // A 307 for a POST that points at another server is not followed: the 307 itself comes back, and
  // the other server sees no request.
  forge.On(
      "POST /merge",
      {.status = 307, .headers = {{"Location", elsewhere.URL() + "/merge"}}});
  // A relative Location on the same origin with GET keeps the method, so this redirect is followed
  // and the body of /here is returned.
  forge.On("GET /moved", {.status = 302, .headers = {{"Location", "/here"}}});
  forge.On("GET /here", {.status = 200, .body = "here"});
  auto got = Call(base::Context(), "POST", forge.URL() + "/merge",
                  {{"Authorization", "token t"}}, "{}");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 307);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  got = Call(base::Context(), "GET", forge.URL() + "/moved", {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "here");
}

TEST(CallTest, FailuresNameTheURLWithoutUserInformation) {
  FakeServer forge;
  std::string url = forge.URL() + "/x";
  // Stopping the server before the call makes the connection fail, which gives a network error
  // that names the URL.
  forge.Stop();
  std::string with_user = url;
  // Splices user information in right after the scheme's "//". The error must quote the plain URL
  // and must not contain the user part.
  with_user.insert(with_user.find("//") + 2, "bot:SECRET@");
  auto got = Call(base::Context(), "GET", with_user, {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("\"" + url + "\""), std::string::npos)
      << got.error().text();
  EXPECT_EQ(got.error().text().find("bot"), std::string::npos)
      << got.error().text();
  EXPECT_TRUE(net::IsNetworkError(got.error()));
}

}  // namespace
}  // namespace kelvo::forge
