/*
 * Drives the three targets against local fake HTTP servers through the real PostJSON. The tests
 * check exact payload bytes and headers, and that a missing URL fails before any request. They
 * check how statuses, truncated replies and redirects are judged, and that no error text leaks the
 * URL's path, its query or the token. They also check that PostJSON honours an injected time-out.
 */
#include "notify/targets.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "net/client_errors.h"
#include "net/testkit.h"
#include "notify/post.h"

namespace kelvo::notify {
namespace {

using namespace std::chrono_literals;
using net::testkit::FakeServer;

// Targets are stateless, so one shared instance of each serves every case.
const SlackTarget kSlack;
const TeamsTarget kTeams;
const WebhookTarget kWebhook;

TEST(TargetsTest, PayloadBytes) {
  FakeServer receiver;
  // Every case posts to the same path, so one route answering 200 serves them all.
  receiver.On("POST /hook", {.status = 200});
  const std::string url = receiver.URL() + "/hook";
  struct Case {
    const char* name;
    const Target* target;
    Config cfg;
    Event event;
    std::string want_body;
    std::string want_auth;
  };
  const Event full{.kind = "run-failed",
                   .title = "Run failed",
                   .body = "exit 1",
                   .project = "alpha",
                   .url = "https://k/t/1",
                   .severity = "error"};
  const Case cases[] = {
      {"slack title only", &kSlack, {.url = url}, {.title = "T"}, R"j({"text":"*T*"})j", ""},
      {"slack everything",
       &kSlack,
       {.url = url, .token = "unused", .channel = "#ops"},
       full,
       R"j({"channel":"#ops","text":"*Run failed*  _(alpha)_\nexit 1\n\u003chttps://k/t/1|open\u003e"})j",
       ""},
      {"slack escapes control characters",
       &kSlack,
       {.url = url},
       {.title = "a<b>", .body = "<!channel> & co", .project = "p&q"},
       R"j({"text":"*a\u0026lt;b\u0026gt;*  _(p\u0026amp;q)_\n\u0026lt;!channel\u0026gt; \u0026amp; co"})j",
       ""},
      {"teams body and link",
       &kTeams,
       {.url = url},
       {.title = "T", .body = "b", .url = "https://k/1", .severity = "WARN"},
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"T",)j"
       R"j("text":"b\n\n[Open](https://k/1)","themeColor":"2FA96B","title":"T"})j",
       ""},
      {"teams nothing but a title",
       &kTeams,
       {.url = url},
       {.title = "T", .severity = "warn"},
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"T",)j"
       R"j("text":"","themeColor":"E0A32E","title":"T"})j",
       ""},
      {"teams everything",
       &kTeams,
       {.url = url, .channel = "#unused"},
       full,
       R"j({"@context":"https://schema.org/extensions","@type":"MessageCard","summary":"Run failed",)j"
       R"j("text":"Project: **alpha**\n\nexit 1\n\n[Open](https://k/t/1)","themeColor":"D64541",)j"
       R"j("title":"Run failed"})j",
       ""},
      {"webhook without token",
       &kWebhook,
       {.url = url},
       {.kind = "test", .title = "T"},
       R"j({"body":"","kind":"test","project":"","severity":"","title":"T","url":""})j",
       ""},
      {"webhook with token",
       &kWebhook,
       {.url = url, .token = "tok"},
       full,
       R"j({"body":"exit 1","kind":"run-failed","project":"alpha","severity":"error",)j"
       R"j("title":"Run failed","url":"https://k/t/1"})j",
       "Bearer tok"},
  };
  for (const auto& c : cases) {
    // The requests are cleared for each case, so the single recorded request belongs to this case.
    receiver.ClearRequests();
    auto sent = c.target->Send(base::Context(), c.cfg, c.event);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().text();
    auto reqs = receiver.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].body, c.want_body) << c.name;
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(reqs[0].headers.Has("Accept")) << c.name;
    // Both Has and Get are checked, so an empty Authorization header cannot pass for an absent
    // one.
    EXPECT_EQ(reqs[0].headers.Has("Authorization"), !c.want_auth.empty()) << c.name;
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), c.want_auth) << c.name;
  }
}

TEST(TargetsTest, MissingURLFailsBeforeAnyRequest) {
  struct Case {
    const Target* target;
    const char* want;
  };
  const Case cases[] = {{&kSlack, "slack: url (incoming webhook) required"},
                        {&kTeams, "teams: url (incoming webhook) required"},
                        {&kWebhook, "webhook: url required"}};
  for (const auto& c : cases) {
    // A token but no URL: the URL check must fail first, and no server exists that could receive a
    // request.
    auto sent = c.target->Send(base::Context(), {.token = "t"}, {.title = "T"});
    ASSERT_FALSE(sent) << c.want;
    EXPECT_EQ(sent.error().text(), c.want);
  }
}

TEST(TargetsTest, ReplyStatuses) {
  FakeServer receiver;
  receiver.On("POST /ok", {.status = 204});
  receiver.On("POST /ok-body", {.status = 200, .body = "ok"});
  // 300 "x" between blanks: trimmed, then cut to 180 bytes plus "…".
  receiver.On("POST /bad", {.status = 400, .body = "  " + std::string(300, 'x') + "\n"});
  // The body is only white space, so the excerpt is empty and the error ends with ": ".
  receiver.On("POST /blank", {.status = 503, .body = " \n\t "});
  receiver.On("POST /moved", {.status = 302, .headers = {{"Location", "/ok"}}});
  receiver.On("GET /ok", {.status = 200});
  // Replies that announce more than they send, then close: the status
  // decides, and the excerpt is what arrived.
  receiver.On("POST /ok-cut", {.status = 201, .headers = {{"Content-Length", "100"}}});
  // The leading blanks are trimmed from the excerpt, as the expected error shows.
  receiver.On("POST /bad-cut", {.status = 400,
                                .headers = {{"Content-Length", "1000"}},
                                .body = "  rejected: no such channel"});
  const std::string origin = receiver.URL();
  struct Case {
    const char* path;
    std::string want;  // "" for delivered
  };
  const Case cases[] = {
      {"/ok", ""},
      {"/ok-body", ""},
      {"/ok-cut", ""},
      {"/bad-cut", "POST " + origin + ": status 400: rejected: no such channel"},
      {"/bad", "POST " + origin + ": status 400: " + std::string(180, 'x') + "\u2026"},
      {"/blank", "POST " + origin + ": status 503: "},
      // Following would turn the alert into a GET that answers 200.
      {"/moved", "POST " + origin + ": status 302: "},
  };
  for (const auto& c : cases) {
    // Slack stands in for all targets here; the path alone picks the server's reply.
    auto sent = kSlack.Send(base::Context(), {.url = origin + c.path}, {.title = "T"});
    EXPECT_EQ(sent ? "" : sent.error().text(), c.want) << c.path;
  }
  // No request was sent as anything but POST, the 302 case included.
  for (const auto& r : receiver.Requests()) EXPECT_EQ(r.method, "POST") << r.target;
}

TEST(TargetsTest, NoErrorTextCarriesTheURLsSecretsOrTheToken) {
  FakeServer receiver, elsewhere;
  // "SECRET" is planted in the path, the query and the token, so any occurrence in an error text
  // is a leak.
  receiver.On("POST /SECRET/500", {.status = 500, .body = "nope"});
  // A cross-host redirect; the last check confirms it was never followed.
  receiver.On("POST /SECRET/away",
              {.status = 307, .headers = {{"Location", elsewhere.URL() + "/SECRET/x"}}});
  std::latch release(1);
  // The handler holds its reply until the latch opens after all cases, so only the caller's
  // deadline can end these sends.
  receiver.OnHandler("POST /SECRET/held", [&](net::ResponseWriter& w, net::ServerRequest&) {
    release.wait();
    w.WriteHeader(200);
  });
  // A server that was started and then stopped gives an origin with nothing listening, which
  // produces a connection failure.
  FakeServer closed;
  const std::string closed_origin = closed.URL();
  closed.Stop();
  const std::string origin = receiver.URL();
  struct Case {
    const char* name;
    std::string url;
    std::string want_origin;  // what the error names instead
    bool held = false;
  };
  // Each case names what the error should show in place of the URL: the origin, or "\"\"" when the
  // URL cannot be read at all.
  const Case cases[] = {
      {"500", origin + "/SECRET/500?key=SECRET", origin},
      {"closed port", closed_origin + "/SECRET?key=SECRET", closed_origin},
      {"malformed", origin + "/SECRET path?key=SECRET", origin},
      {"unreadable", "http://[SECRET/x?key=SECRET", "\"\""},
      {"held reply", origin + "/SECRET/held?key=SECRET", origin, true},
      {"cross-host redirect", origin + "/SECRET/away?key=SECRET", origin},
  };
  for (const auto& c : cases) {
    for (const Target* target : std::vector<const Target*>{&kSlack, &kTeams, &kWebhook}) {
      // The held reply ends at the caller's deadline.
      auto [ctx, cancel] =
          c.held ? base::WithTimeout(base::Context(), 50ms) : base::WithCancel(base::Context());
      auto sent = target->Send(ctx, {.url = c.url, .token = "SECRET"}, {.title = "T"});
      ASSERT_FALSE(sent) << c.name << " " << target->Name();
      const std::string& text = sent.error().text();
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find(c.want_origin), std::string::npos) << c.name << ": " << text;
    }
  }
  // Opens the latch so the blocked handlers can finish before the servers are destroyed.
  release.count_down();
  // The other host saw no requests: the 307 was not followed.
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(PostJSONTest, AHeldReplyEndsAtTheInjectedTimeOut) {
  FakeServer receiver;
  std::latch release(1);
  receiver.OnHandler("POST /held", [&](net::ResponseWriter& w, net::ServerRequest&) {
    release.wait();
    w.WriteHeader(200);
  });
  // A 50 ms time-out against a handler that does not answer in time must fail as a network
  // time-out, not as a status.
  auto sent =
      PostJSON(base::Context(), receiver.URL() + "/held", base::Json::object(), nullptr, 50ms);
  // The latch is released only after the send has returned, so the handler's 200 cannot arrive
  // first.
  release.count_down();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(net::IsNetworkTimeout(sent.error())) << sent.error().text();
}

TEST(PostJSONTest, AReplyStalledAfterItsHeadIsJudgedByItsStatus) {
  FakeServer receiver;
  // hold_open leaves each reply short of its Content-Length with the connection still open. The
  // 2xx must still succeed, and the 500 must fail with only "busy" as its excerpt.
  receiver.On("POST /accepted",
              {.status = 202, .headers = {{"Content-Length", "100"}}, .hold_open = true});
  receiver.On(
      "POST /refused",
      {.status = 500, .headers = {{"Content-Length", "100"}}, .body = "busy", .hold_open = true});
  auto sent = PostJSON(base::Context(), receiver.URL() + "/accepted",
                       base::Json::object(), nullptr, 2s);
  EXPECT_TRUE(sent) << sent.error().text();
  sent = PostJSON(base::Context(), receiver.URL() + "/refused",
                  base::Json::object(), nullptr, 2s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "POST " + receiver.URL() + ": status 500: busy");
}

TEST(RegisterTargetsTest, FillsTheRegistry) {
  Registry registry;
  RegisterTargets(registry);
  EXPECT_EQ(registry.Supported(), (std::vector<std::string>{"slack", "teams", "webhook"}));
  // Severity "error" passes the empty threshold, so the lookup runs and fails on the unregistered
  // name.
  auto sent = registry.Send(base::Context(), {.target = "email"}, {.severity = "error"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "notify: unknown target \"email\" (have [slack teams webhook])");
}

}  // namespace
}  // namespace kelvo::notify
