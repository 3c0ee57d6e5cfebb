/*
 * Exercises the Jira client against a FakeServer that answers scripted replies per "METHOD path"
 * and records every request it gets. The tests pin how transition names are folded, the exact
 * error texts for undecodable replies and refused redirects, and that every 2xx status counts as
 * success. They also check that a same-host redirect keeps method, body and credentials, that
 * cancellation ends a held reply, and that an empty base URL fails inside the HTTP layer.
 */
#include "jira/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/testkit.h"

namespace kelvo::jira {
namespace {

using net::testkit::FakeServer;
using namespace std::chrono_literals;

// Only ASCII letters are lowercased: "État" keeps its É, "RÉOUVRIR" becomes "rÉouvrir", and "Done"
// and "done" both fold to "done", where the later id "4" wins.
TEST(JiraClientTest, TransitionNamesFoldOnlyASCII) {
  FakeServer site;
  site.On(
      "GET /rest/api/3/issue/OPS-1/transitions",
      {.body =
           R"({"transitions":[{"id":"1","name":"État"},{"id":"2","name":"RÉOUVRIR"},)"
           R"({"id":"3","name":"Done"},{"id":"4","name":"done"}]})"});
  site.On("POST /rest/api/3/issue/OPS-1/transitions", {.status = 204});
  auto client = Client::New(site.URL(), "a@b.c", "t");
  auto names = client.Transitions(base::Context(), "OPS-1");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::map<std::string, std::string>{
                        {"État", "1"}, {"rÉouvrir", "2"}, {"done", "4"}}));

  // The asked name is folded the same way, so "état" never matches the key "État" and fails, while
  // "ÉTAT" folds to "État" and finds id 1.
  auto st = client.TransitionByName(base::Context(), "OPS-1", "état");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            R"(jira: no transition "état" available on OPS-1)");
  ASSERT_TRUE(client.TransitionByName(base::Context(), "OPS-1", "ÉTAT"));
  // Four requests: a GET for Transitions, a GET for the failed lookup, then a GET and the POST for
  // the match. Each TransitionByName fetches the list again, and reqs[3] is the POST.
  auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].body, R"({"transition":{"id":"1"}})");
}

TEST(JiraClientTest, UnreadableRepliesGiveTheDecodeTexts) {
  struct Case {
    const char* body;
    std::string want_search;
    std::string want_transitions;
  };
  // The third body reads as a transitions reply with no transitions, so only Search fails on it;
  // the empty want_transitions means success.
  const Case cases[] = {
      {"", "jira: decode search: unexpected end of JSON input",
       "jira: decode transitions: unexpected end of JSON input"},
      {"<html>sign in</html>",
       "jira: decode search: invalid character '<' looking for beginning of "
       "value",
       "jira: decode transitions: invalid character '<' looking for beginning "
       "of value"},
      {R"({"issues":{}})",
       "jira: decode search: json: cannot unmarshal object into Go struct "
       "field searchReply.issues "
       "of type []struct",
       ""},
  };
  for (const auto& c : cases) {
    FakeServer site;
    site.SetDefault({.status = 200, .body = c.body});
    auto client = Client::New(site.URL(), "a@b.c", "t");
    auto issues = client.Search(base::Context(), "");
    ASSERT_FALSE(issues) << c.body;
    EXPECT_EQ(issues.error().text(), c.want_search);
    auto names = client.Transitions(base::Context(), "OPS-1");
    EXPECT_EQ(names ? "" : names.error().text(), c.want_transitions) << c.body;
  }
}

// Empty replies with 200, 201 and 204 all succeed; a fresh server per status keeps the count at
// the two calls made.
TEST(JiraClientTest, AnyTwoHundredRepliesSucceed) {
  for (int status : {200, 201, 204}) {
    FakeServer site;
    site.SetDefault({.status = status});
    auto client = Client::New(site.URL(), "a@b.c", "t");
    EXPECT_TRUE(client.AddComment(base::Context(), "OPS-1", "hi")) << status;
    EXPECT_TRUE(client.Transition(base::Context(), "OPS-1", "11")) << status;
    EXPECT_EQ(site.RequestCount(), 2u);
  }
}

// A redirect to another host is answered as a failure; the credentials
// never leave the site.
TEST(JiraClientTest, CrossHostRedirectIsNotFollowed) {
  FakeServer elsewhere;
  FakeServer site;
  site.SetDefault(
      {.status = 307,
       .headers = {{"Location", elsewhere.URL() + "/rest/api/3/search"}}});
  auto client = Client::New(site.URL(), "a@b.c", "t");
  auto issues = client.Search(base::Context(), "");
  ASSERT_FALSE(issues);
  EXPECT_EQ(issues.error().text(),
            "jira POST /rest/api/3/search: status 307: ");
  // One request at the site and none elsewhere: the 307 comes back as a status error, and its
  // empty body leaves the text ending in ": ".
  EXPECT_EQ(site.RequestCount(), 1u);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(JiraClientTest, SameSiteRedirectIsFollowed) {
  FakeServer site;
  site.On(
      "POST /rest/api/3/search",
      {.status = 307, .headers = {{"Location", "/moved/rest/api/3/search"}}});
  // A relative Location stays on the same host, so this one is followed.
  site.On(
      "POST /moved/rest/api/3/search",
      {.body =
           R"({"issues":[{"key":"K-1","fields":{"summary":"s","status":{"name":"Open"}}}]})"});
  auto issues =
      Client::New(site.URL(), "a@b.c", "t").Search(base::Context(), "x");
  ASSERT_TRUE(issues) << issues.error().text();
  EXPECT_EQ(*issues, (std::vector<Issue>{{"K-1", "s", "Open"}}));
  auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The followed request still carries the Authorization header, and its body shows that the 307
  // kept POST with the same JSON, fields before jql.
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Basic YUBiLmM6dA==");
  EXPECT_EQ(reqs[1].body, R"({"fields":["summary","status"],"jql":"x"})");
}

TEST(JiraClientTest, HeldReplyEndsOnCancellation) {
  FakeServer site;
  site.SetDefault({.status = 200, .delay = 10min});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread waits until the request has arrived before cancelling, so it is the ten-minute
  // delayed reply that gets cut short.
  const base::Canceler* canceler = &cancel;
  std::thread canceller([&site, canceler] {
    site.WaitForRequests(1);
    (*canceler)();
  });
  std::string root = site.URL();
  auto client = Client::New("http://me:SECRET@" + root.substr(7) + "/", "a@b.c",
                            "SECRET");
  auto issues = client.Search(ctx, "");
  canceller.join();
  ASSERT_FALSE(issues);
  EXPECT_TRUE(base::Is(issues.error(), base::ErrCanceled))
      << issues.error().text();
  EXPECT_EQ(issues.error().text(),
            "Post \"" + root + "/rest/api/3/search\": context canceled");
}

TEST(JiraClientTest, EmptyBaseIsRefusedByTheHTTPClient) {
  // Even an empty base gives an error text that names the request path.
  auto issues = Client::New("", "a@b.c", "t").Search(base::Context(), "");
  ASSERT_FALSE(issues);
  EXPECT_NE(issues.error().text().find("/rest/api/3/search"), std::string::npos)
      << issues.error().text();
}

}  // namespace
}  // namespace kelvo::jira
