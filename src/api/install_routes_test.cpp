/*
 * Tests the installer routes by calling the server's handler in memory with a chosen Host and
 * X-Forwarded-Proto, so any Host text, even empty or malformed, reaches the route. One real-HTTP
 * test checks that both routes answer without a token. A plain unit test covers template checking
 * and rendering.
 */
#include "api/install_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/http_test_fixture.h"
#include "net/testkit.h"

namespace kelvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InstallRouteTest : public testing::HTTPTest {
 protected:
  // Builds an in-memory request with the given Host and runs it straight through the server's
  // handler. No client rewrites or refuses the header on the way.
  net::testkit::Recorder Get(std::string_view path, std::string_view host,
                             std::string_view proto = "") {
    net::HeaderMap headers;
    headers.Set("Host", host);
    if (!proto.empty()) headers.Set("X-Forwarded-Proto", proto);
    auto r = net::testkit::NewRequest("GET", path, "", std::move(headers));
    net::testkit::Recorder w;
    handler_(w, *r);
    return w;
  }

  void SetUp() override {
    HTTPTest::SetUp();
    // The handler is taken only after the base SetUp has built server_.
    handler_ = server_->Handler();
  }

  net::Handler handler_;
};

TEST_F(InstallRouteTest, RendersTheAddressTheRequestReached) {
  struct Case {
    const char* host;
    const char* proto;
    const char* want;  // the coordinator address, "" for a refusal
  };
  // Only a proto of exactly "https" yields https. The refusals cover shell metacharacters, quotes,
  // a space, bad or empty ports, '%', an empty label, a leading hyphen, broken brackets, non-hex
  // IPv6 and an empty Host.
  const Case cases[] = {
      {"kelvo.example.com:7000", "", "http://kelvo.example.com:7000"},
      {"kelvo.example.com", "https", "https://kelvo.example.com"},
      {"kelvo.example.com", "HTTPS", "http://kelvo.example.com"},
      {"kelvo.example.com", "https, http", "http://kelvo.example.com"},
      {"10.0.0.7:7080", "", "http://10.0.0.7:7080"},
      {"[::1]:7000", "", "http://[::1]:7000"},
      {"[fe80::1]", "", "http://[fe80::1]"},
      {"my_host.lan.", "", "http://my_host.lan."},
      {"evil$(id)", "", ""},
      {"a\"b", "", ""},
      {"a b", "", ""},
      {"host:7000x", "", ""},
      {"host:", "", ""},
      {"host:123456", "", ""},
      {"ho%st", "", ""},
      {"a..b", "", ""},
      {"-a.b", "", ""},
      {"[::1", "", ""},
      {"[::1]x", "", ""},
      {"[zz::1]", "", ""},
      {"a'b", "", ""},
      {"", "", ""},
  };
  for (const char* path : {"/install.sh", "/install-work.sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.host + " " + c.proto);
      auto w = Get(path, c.host, c.proto);
      // An empty want marks a case that must be refused.
      if (*c.want == '\0') {
        EXPECT_EQ(w.status(), 400);
        EXPECT_EQ(w.body(), "invalid Host header\n");
        continue;
      }
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.headers().Get("Content-Type"),
                "text/x-shellscript; charset=utf-8");
      const std::string script = w.body();
      // Both scripts contain "curl -fsSL <address>/install", which matches both /install.sh and
      // /install-work.sh.
      EXPECT_THAT(script,
                  HasSubstr(std::string("curl -fsSL ") + c.want + "/install"));
      EXPECT_THAT(script, Not(HasSubstr("{{")));
    }
  }
  // The worker installer carries the address as its coordinator.
  auto w = Get("/install-work.sh", "kelvo.example.com:7000");
  EXPECT_THAT(w.body(),
              HasSubstr("COORDINATOR=\"http://kelvo.example.com:7000\"\n"));
}

TEST_F(InstallRouteTest, PublicWithAuthentication) {
  // The fixture turns authentication on, and the empty token sends no Authorization header.
  ASSERT_TRUE(server_->auth_enabled());
  for (const char* path : {"/install.sh", "/install-work.sh"}) {
    auto reply = Call("GET", path, "");
    EXPECT_EQ(reply.status, 200) << path;
  }
}

TEST(InstallTemplateTest, RenderIsPlainSubstitution) {
  EXPECT_TRUE(CheckInstallTemplates());
  // The replacement is inserted verbatim, with no escaping of characters such as '<' or '&'.
  EXPECT_EQ(
      RenderInstallTemplate("a {{.Coordinator}} b {{.Coordinator}}", "<x&y>"),
      "a <x&y> b <x&y>");
  // The coordinator installer's repository default was filled in at build
  // time.
  EXPECT_THAT(std::string(kInstallCoordinatorTemplate),
              Not(HasSubstr("@KELVO_REPO@")));
}

}  // namespace
}  // namespace kelvo::api
