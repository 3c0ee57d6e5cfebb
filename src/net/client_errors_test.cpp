#include "net/client_errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "net/transport_failure.h"

namespace kelvo::net {
namespace {

TEST(RedactURLTest, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://bot:s3cret@git.example/x?y=1", "https://bot:***@git.example/x?y=1"},
      {"http://bot:@h/", "http://bot:***@h/"},
      {"http://bot@h/", "http://bot@h/"},  // no password
      {"http://h:80/a@b", "http://h:80/a@b"},  // "@" in the path
      {"http://u:p@ss@h/", "http://u:***@h/"},  // the last "@" ends the user part
      {"http://u:p@h", "http://u:***@h"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RequestErrorTest, GoShape) {
  EXPECT_EQ(MethodOp("POST"), "Post");
  EXPECT_EQ(MethodOp("DELETE"), "Delete");
  EXPECT_EQ(MethodOp(""), "Get");
  base::Error err = NetworkFailure("PATCH", "http://a:b@h/x", base::ErrCanceled, false);
  EXPECT_EQ(err.text(), "Patch \"http://a:***@h/x\": context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(IsNetworkError(base::Errorf("do POST /x: %w", err)));
  EXPECT_FALSE(IsNetworkTimeout(err));
  EXPECT_FALSE(IsNetworkError(RequestError("GET", "http://h/", base::ErrCanceled)));
}

// The kinds the loopback tests cannot produce: name resolution, connect
// time-outs and TLS need a network or a certificate.
TEST(TransportCauseTest, Texts) {
  struct Case {
    FailureKind kind;
    int os_errno;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {FailureKind::kResolve, 0, "", "dial tcp: lookup nohost.invalid: no such host"},
      {FailureKind::kConnect, ENETUNREACH, "", "dial tcp 10.0.0.5:443: connect: network is unreachable"},
      {FailureKind::kConnect, 0, "", "dial tcp 10.0.0.5:443: connect: connection refused"},
      {FailureKind::kConnectTimeout, 0, "", "dial tcp 10.0.0.5:443: i/o timeout"},
      {FailureKind::kTLSTimeout, 0, "", "net/http: TLS handshake timeout"},
      {FailureKind::kTLSVerify, 0, "SSL certificate problem: self-signed certificate",
       "tls: failed to verify certificate: SSL certificate problem: self-signed certificate"},
      {FailureKind::kWrite, EPIPE, "", "write tcp 10.0.0.1:5000->10.0.0.5:443: write: broken pipe"},
      {FailureKind::kOther, 0, "Weird server reply", "weird server reply"},
  };
  for (const auto& c : cases) {
    TransportFacts f;
    f.kind = c.kind;
    f.os_errno = c.os_errno;
    f.host = "nohost.invalid";
    f.remote = "10.0.0.5:443";
    f.local = "10.0.0.1:5000";
    f.message = c.message;
    EXPECT_EQ(TransportCause(f).text(), c.want);
  }
}

}  // namespace
}  // namespace kelvo::net
