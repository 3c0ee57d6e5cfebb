/*
 * Tests the control handler in-process: a fixture serves ControlHandler over a workerManager fed
 * by FakeRunners on an ephemeral loopback port, and sends raw HTTP requests with chosen Host and
 * Origin headers. Table tests cover routing, the Host and Origin checks, HostAllowed on its own,
 * and page rendering; the start and stop tests drive the manager through POSTs and read its state
 * back from the HTML.
 */
#include "control.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/format.h"
#include "net/server.h"
#include "page.h"
#include "test_util.h"

namespace kelvo::work {
namespace {

using testing::FakeRunnerOptions;
using testing::FakeRunners;
using testing::LogLines;
using testing::Raw;

class ControlTest : public ::testing::Test {
 protected:
  void Serve(runner::Config cfg, FakeRunnerOptions opts = {}) {
    runners_ = std::make_unique<FakeRunners>(std::move(opts));
    manager_ = std::make_unique<workerManager>(std::move(cfg), base::Context(),
                                               runners_->Factory());
    // The cell starts at 0 and is stored only after Listen has picked the real port and before
    // Start serves, the order control.h requires; a request served earlier would be compared
    // against port 0.
    auto port = std::make_shared<std::atomic<int>>(0);
    server_ = std::make_unique<net::Server>(ControlHandler(*manager_, port));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    address_ = server_->Address();
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    port->store(port_);
    server_->Start();
  }
  // The server stops before the fake runners are released.
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (runners_) runners_->Release();
  }

  static runner::Config Cfg() {
    // No endpoints are needed, because the fake factory builds the runners.
    runner::Config cfg;
    cfg.coordinator = "http://coord.example:7080";
    cfg.name = "box";
    cfg.capabilities = record::StrList{"can-write", "has-gpu"};
    return cfg;
  }

  std::string Host() const { return base::Sprintf("127.0.0.1:%d", port_); }

  // A request from the page itself: Host and, for a POST, Origin of the
  // page's own address.
  net::testkit::ClientResponse Own(const std::string& method,
                                   const std::string& path) {
    std::vector<std::string> headers = {"Host: " + Host()};
    if (method == "POST") headers.push_back("Origin: http://" + Host());
    auto r = Raw(address_, method, path, headers);
    EXPECT_TRUE(r) << r.error().text();
    // On transport failure the error is recorded and an empty response is returned, so callers'
    // field checks fail instead of dereferencing an error.
    return r ? *r : net::testkit::ClientResponse{};
  }

  std::unique_ptr<FakeRunners> runners_;
  std::unique_ptr<workerManager> manager_;
  std::unique_ptr<net::Server> server_;
  std::string address_;
  int port_ = 0;
};

TEST_F(ControlTest, MethodPathHostOrigin) {
  Serve(Cfg());
  const std::string p = std::to_string(port_);
  struct Case {
    std::string method, path, host;
    std::optional<std::string> origin;
    int want;
    std::string body;  // "" to skip
  };
  const std::string page = "<title>KelvoVorsk Work</title>";
  const Case cases[] = {
      {"GET", "/", "127.0.0.1:" + p, {}, 200, page},
      {"GET", "/start", "127.0.0.1:" + p, {}, 200, page},
      {"GET", "/any/where", "localhost:" + p, {}, 200, page},
      {"GET", "/", "LocalHost:" + p, {}, 200, page},
      {"GET", "/", "[::1]:" + p, {}, 200, page},
      {"HEAD", "/", "127.0.0.1:" + p, {}, 200, ""},
      {"PUT", "/", "127.0.0.1:" + p, {}, 405, ""},
      {"POST", "/x", "127.0.0.1:" + p, {}, 405, ""},
      {"DELETE", "/stop", "127.0.0.1:" + p, {}, 405, ""},
      // DNS rebinding: a name that only resolves to this machine.
      {"GET",
       "/",
       "rebind.test:" + p,
       {},
       403,
       "forbidden: host not allowed\n"},
      {"POST", "/stop", "rebind.test:" + p, "http://rebind.test:" + p, 403,
       "forbidden: host not allowed\n"},
      {"GET", "/", "localhost.evil.test:" + p, {}, 403, ""},
      {"GET", "/", "127.0.0.1:1", {}, 403, ""},
      {"GET", "/", "127.0.0.1", {}, 403, ""},

      // Cross-site posts.
      {"POST", "/stop", "127.0.0.1:" + p, "http://evil.test", 403,
       "forbidden: cross-origin request\n"},
      {"POST", "/stop", "127.0.0.1:" + p, "null", 403,
       "forbidden: cross-origin request\n"},
      {"POST", "/stop", "127.0.0.1:" + p, "http://localhost:" + p, 403, ""},
      {"POST", "/stop", "127.0.0.1:" + p, "https://127.0.0.1:" + p, 403, ""},
      {"POST", "/start", "127.0.0.1:" + p, "http://localhost:1", 403, ""},
      // Its own origin, or none (curl, a script on the machine).
      {"POST", "/stop", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 204, ""},
      {"POST", "/stop", "localhost:" + p, "http://localhost:" + p, 204, ""},
      {"POST", "/stop", "127.0.0.1:" + p, {}, 204, ""},
      // A page may be read cross-origin only by a same-host browser anyway.
      {"GET", "/", "127.0.0.1:" + p, "http://evil.test", 200, page},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.host.empty()) headers.push_back("Host: " + c.host);
    if (c.origin) headers.push_back("Origin: " + *c.origin);
    auto r = Raw(address_, c.method, c.path, headers);
    const std::string what = c.method + " " + c.path + " Host=" + c.host +
                             " Origin=" + c.origin.value_or("(none)");
    ASSERT_TRUE(r) << what << ": " << r.error().text();
    EXPECT_EQ(r->status, c.want) << what << "\n" << r->body;
    EXPECT_EQ(r->headers.Get("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r->headers.Get("Content-Security-Policy"),
              "frame-ancestors 'none'")
        << what;
    if (c.body == page) {
      EXPECT_NE(r->body.find(page), std::string::npos) << what;
      EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8")
          << what;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << what;
    }
  }
  // Nothing refused reached the manager: only the allowed posts to /stop.
  EXPECT_EQ(runners_->built(), 0);
}

TEST_F(ControlTest, StartAndStopThroughThePage) {
  LogLines log;
  Serve(Cfg());
  EXPECT_NE(Own("GET", "/").body.find("○ paused"), std::string::npos);

  auto r = Own("POST", "/start");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Waits until the fake runner is actually running before the second Start, which then returns
  // 204 without building another.
  ASSERT_TRUE(runners_->WaitStarted(1));
  EXPECT_EQ(Own("POST", "/start").status, 204);
  EXPECT_EQ(runners_->built(), 1);

  std::string body = Own("GET", "/").body;
  // While running, the page offers only the stop button; after Stop, only the start button.
  EXPECT_NE(body.find("● yes — running as a runner"), std::string::npos);
  EXPECT_NE(body.find("Stop contributing"), std::string::npos);
  EXPECT_EQ(body.find("Start contributing"), std::string::npos);

  EXPECT_EQ(Own("POST", "/stop").status, 204);
  body = Own("GET", "/").body;
  EXPECT_NE(body.find("○ paused"), std::string::npos);
  EXPECT_NE(body.find("Start contributing"), std::string::npos);
  EXPECT_TRUE(log.Has("stopped contributing compute"));
}

TEST_F(ControlTest, StartFailureAnswers400WithTheError) {
  Serve(Cfg(),
        {.build_error = base::Error(
             "runner has no endpoints and no render target: nothing to do")});
  auto r = Own("POST", "/start");
  // The manager prefixes the factory's error with "create runner: ", WriteError appends a newline,
  // and the manager stays paused.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "create runner: runner has no endpoints and no render target: "
            "nothing to do\n");
  EXPECT_NE(Own("GET", "/").body.find("○ paused"), std::string::npos);
}

TEST_F(ControlTest, RunEndingByItselfShowsPaused) {
  // The fake run ends by itself with an error. Wait joins its thread, and the thread has already
  // cleared the running flag, so the page shows paused without any Stop.
  Serve(Cfg(), {.end = base::Error("unknown worker")});
  EXPECT_EQ(Own("POST", "/start").status, 204);
  ASSERT_TRUE(manager_->Wait(testsupport::kArrivalDeadline));
  const std::string body = Own("GET", "/").body;
  EXPECT_NE(body.find("○ paused"), std::string::npos);
  EXPECT_NE(body.find("Start contributing"), std::string::npos);
}

TEST(HostAllowedTest, Table) {
  struct Case {
    const char* host;
    int port;
    bool want;
  };
  // The rejections cover "127.1" (not a dotted quad), a trailing dot, an unbracketed IPv6 address,
  // a bracketed non-IPv6 name, a missing closing bracket, a port without a colon and an empty
  // Host.
  const Case cases[] = {
      {"localhost:7788", 7788, true},
      {"LOCALHOST:7788", 7788, true},
      {"127.0.0.1:7788", 7788, true},
      {"192.168.1.5:7788", 7788, true},  // an IP literal cannot be rebound
      {"[::1]:7788", 7788, true},
      {"localhost", 80, true},
      {"[::1]", 80, true},
      {"localhost", 7788, false},
      {"localhost:7789", 7788, false},
      {"localhost:+7788", 7788, false},
      {"localhost:07788x", 7788, false},
      {"localhost.:7788", 7788, false},
      {"rebind.test:7788", 7788, false},
      {"127.0.0.1.nip.io:7788", 7788, false},
      {"127.1:7788", 7788, false},
      {"::1:7788", 7788, false},
      {"[::1]7788", 7788, false},
      {"[localhost]:7788", 7788, false},
      {"[::1:7788", 7788, false},
      {"", 7788, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HostAllowed(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(PageTest, TemplateParses) {
  EXPECT_TRUE(ParsePage("work", kWorkTemplate));
  // An unclosed section must fail, with the template's name quoted at the start of the error.
  auto bad = ParsePage("bad", "{{#Open}} never closed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("parse template \"bad\": ", 0), 0u)
      << bad.error().text();
}

TEST(PageTest, Values) {
  // Covers HTML escaping of the name and the capabilities, the coordinator used verbatim in the
  // board link (hence "//app"), the "—" shown for an empty capability list, and capabilities each
  // followed by a space.
  PageValues v;
  v.coordinator = "http://coord.example:7080/";
  v.name = "<script>alert('x')</script>";
  v.board_url = v.coordinator + "/app";
  std::string page = RenderPage(v);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(
      page.find(
          R"(href="http://coord.example:7080//app" target="_blank" rel="noopener")"),
      std::string::npos);
  EXPECT_NE(page.find(R"(<td class="k">Capabilities</td><td class="v">—</td>)"),
            std::string::npos);
  EXPECT_NE(page.find("○ paused"), std::string::npos);

  v.contributing = true;
  v.caps = {"can-write", "a\"b"};
  page = RenderPage(v);
  EXPECT_NE(page.find(R"(<td class="v">can-write a&quot;b </td>)"),
            std::string::npos);
  EXPECT_NE(page.find("● yes — running as a runner"), std::string::npos);
  EXPECT_NE(page.find(R"(class="stop" data-action="/stop">Stop contributing)"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::work
