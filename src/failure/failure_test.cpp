/*
 * Tests Classify against a table of hand-written reasons and against the error texts the net
 * client really produces. ExpectClass runs each Case through Classify and names the reason in any
 * mismatch. The RealFailureTexts fixture makes genuinely failing POSTs and checks the label each
 * resulting text receives. The four calls go to a closed loopback port, to a FakeServer that
 * answers only after an hour, under a context deadline, and under a context cancelled mid-request.
 */
#include "failure/failure.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "net/client.h"
#include "net/response.h"
#include "net/testkit.h"

namespace kelvo::failure {
namespace {

using namespace std::chrono_literals;

// One expected outcome; label stays empty for the kWork and kUnclassified rows.
struct Case {
  std::string reason;
  Class cls;
  std::string label;
};

void ExpectClass(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Classification got = Classify(c.reason);
    // Both sides are compared as ints, since Class is an enum class, and the reason is streamed so
    // a failure names its row.
    EXPECT_EQ(static_cast<int>(got.cls), static_cast<int>(c.cls)) << c.reason;
    EXPECT_EQ(got.label, c.label) << c.reason;
  }
}

TEST(ClassifyTest, ReasonsOfTheWritersAndTheEdgeCases) {
  // Each row is checked on its own, so row order matters only for reading; mixed-case rows show
  // that matching happens after lower-casing.
  ExpectClass({
      // The work itself gave up; first hit wins, whatever else it says.
      {"agent: Hit Max Iterations (40)", Class::kWork, ""},
      {"review rejected after max attempts", Class::kWork, ""},
      {"execute stage failed after max attempts", Class::kWork, ""},
      {"no change produced; model: status 500", Class::kWork, ""},
      {"branch mismatch: want kelvo/a got kelvo/b", Class::kWork, ""},
      {"pipeline stalled: no stage left to run", Class::kWork, ""},
      {"a subtask failed", Class::kWork, ""},
      {"planner produced no usable subtasks", Class::kWork, ""},
      {"review: no execute branch in context", Class::kWork, ""},
      {"Cancelled by operator", Class::kWork, ""},
      // Operational, in rule order.
      {"anthropic: http: Post \"http://m/v1/messages\": context deadline "
       "exceeded",
       Class::kOperational, "provider timeout"},
      {"(Client.Timeout exceeded while awaiting headers)", Class::kOperational,
       "provider timeout"},
      {"openai: http: Post \"http://m/v1\": context canceled",
       Class::kOperational, "provider connection lost"},
      {"Get \"x\": context canceled", Class::kOperational,
       "provider connection lost"},
      // "context canceled" with no request named before it.
      {"context canceled", Class::kUnclassified, ""},
      {"post \"x\": Context Canceled", Class::kUnclassified, ""},
      {"dial tcp 127.0.0.1:1: connect: connection refused",
       Class::kOperational, "provider connection lost"},
      {"dial tcp: lookup m: no such host", Class::kUnclassified, ""},
      // The executor's fetch of the project's base, whatever it is named.
      {"execute: fetch origin/main failed: exit status 128",
       Class::kOperational, "git fetch failed"},
      {"execute: fetch origin/develop failed: exit status 128",
       Class::kOperational, "git fetch failed"},
      {"fetch origin/ failed", Class::kUnclassified, ""},
      {"Your CREDIT BALANCE is too low", Class::kOperational,
       "provider credit exhausted"},
      {"model: STATUS 500: upstream", Class::kOperational,
       "provider server error"},
      {"model: status 502: bad gateway", Class::kUnclassified, ""},
      {"", Class::kUnclassified, ""},
      {"tests failed", Class::kUnclassified, ""},
  });
}

TEST(ClassifyTest, HTTPMarkersAreMatchedAsWritten) {
  EXPECT_TRUE(hasHTTPMarker("http: Post"));
  EXPECT_TRUE(hasHTTPMarker("Post \"u\""));
  EXPECT_TRUE(hasHTTPMarker("Get \"u\""));
  // Lower-casing would make this match, but hasHTTPMarker never lower-cases, so upper-case "HTTP:"
  // and "POST" are not markers.
  EXPECT_FALSE(hasHTTPMarker("HTTP: POST \"u\""));
  EXPECT_FALSE(hasHTTPMarker("get \"u\""));
}

// The texts the HTTP client really produces, wrapped the way a model
// client wraps them: if they are ever reworded, the labels must follow.
class RealFailureTexts : public ::testing::Test {
 protected:
  // The reason a model client would record for POSTing to `url`.
  std::string Reason(const base::Context& ctx, const std::string& url,
                     base::Duration timeout = 10s) {
    // The body is a placeholder; each call here is meant to fail before any answer is read.
    net::Request req("POST", url);
    req.body = "{}";
    net::Options opts;
    opts.timeout = timeout;
    auto resp = client_.Do(ctx, req, opts);
    // A success leaves no error text to classify, so the row is marked failed and an empty reason
    // comes back.
    EXPECT_FALSE(resp) << "the call was meant to fail";
    if (resp) return "";
    // Wrapped as a model client would do it, so "http:" precedes the client's own text; the
    // connection-lost rule needs such a marker alongside "context canceled".
    return base::Errorf("model: http: %w", resp.error()).text();
  }

  net::Client client_;
};

TEST_F(RealFailureTexts, RefusedTimedOutCancelledAndPastTheDeadline) {
  // A port nothing listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a port; getsockname reads it back, and closing the
  // socket leaves nothing listening there, so the connect below is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  std::string refused = Reason(
      base::Context{},
      base::Sprintf("http://127.0.0.1:%d/v1", static_cast<int>(ntohs(sa.sin_port))));
  // The client's text for a refused connect must satisfy one of the two connection-lost rules.
  EXPECT_EQ(Classify(refused).label, "provider connection lost") << refused;

  net::testkit::FakeServer slow;
  // Answers long after any deadline below, which ends each call first.
  slow.On("POST /v1", {.status = 200, .body = "{}", .delay = 1h});
  // The per-request timeout of 100ms ends this call, while the context has no deadline.
  std::string timed_out = Reason(base::Context{}, slow.URL() + "/v1", 100ms);
  EXPECT_EQ(Classify(timed_out).label, "provider timeout") << timed_out;

  // The context's 100ms deadline ends this call, while the per-request timeout stays at its
  // default of 10s; both routes must yield "provider timeout".
  auto [deadline_ctx, cancel_deadline] =
      base::WithTimeout(base::Context{}, 100ms);
  std::string past_deadline = Reason(deadline_ctx, slow.URL() + "/v1");
  EXPECT_EQ(Classify(past_deadline).label, "provider timeout")
      << past_deadline;

  // Cancelled while the server holds the request.
  auto [ctx, cancel] = base::WithCancel(base::Context{});
  net::testkit::FakeServer holding;
  // The handler cancels the client's context while the request is still open, so the client gives
  // up mid-request rather than before sending.
  holding.OnHandler("POST /v1",
                    [&cancel = cancel](net::ResponseWriter& w,
                                       net::ServerRequest& r) {
                      cancel();
                      // Answer only once the client has gone away.
                      (void)r.context().WaitUntil(
                          std::chrono::steady_clock::now() + 10s);
                      // The reply comes after the client has gone or after ten seconds, whichever
                      // is first, so it never reaches the cancelled call.
                      net::WriteText(w, 200, "late");
                    });
  std::string cancelled = Reason(ctx, holding.URL() + "/v1");
  EXPECT_EQ(Classify(cancelled).label, "provider connection lost")
      << cancelled;
}

}  // namespace
}  // namespace kelvo::failure
