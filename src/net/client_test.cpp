#include "net/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "net/client_test_server.h"
#include "net/line_splitter.h"
#include "testsupport/wait.h"
#include "version/version.h"

namespace kelvo::net::client_test {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::SeenRequest;
using testing::TestServer;

// A port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::set<std::string> HeaderNames(const SeenRequest& req) {
  std::set<std::string> names;
  for (const auto& h : req.headers) names.insert(base::ToLower(h.name));
  return names;
}

TEST(ClientTest, SendsOnlyWhatWasAskedFor) {
  TestServer server([](const SeenRequest&, Conn& c) { c.Reply(200, {}, "ok"); });
  std::string big(2 << 20, 'x');  // large enough that libcurl would ask to Expect
  std::string streamed = "streamed body";
  struct Case {
    const char* name;
    Request req;
    std::set<std::string> want_headers;
    std::string want_body;
  };
  Request get("GET", server.URL("/g"));
  Request post("POST", server.URL("/p"));
  Request put("PUT", server.URL("/p"));
  Request patch("PATCH", server.URL("/p"));
  Request del("DELETE", server.URL("/d"));
  Request big_post("POST", server.URL("/p"));
  big_post.body = big;
  Request chunked("POST", server.URL("/p"));
  size_t offset = 0;
  chunked.body_reader = [&](char* buf, size_t size) -> base::Result<size_t> {
    size_t n = std::min(size, streamed.size() - offset);
    std::copy_n(streamed.data() + offset, n, buf);
    offset += n;
    return n;
  };
  Request custom("POST", server.URL("/p"));
  custom.headers = {{"Accept", "application/json"},
                    {"Content-Type", "application/json"},
                    {"User-Agent", "probe/1"},
                    {"X-Empty", ""}};
  custom.body = "{}";
  const Case cases[] = {
      {"get", get, {"host", "user-agent"}, ""},
      {"post without body", post, {"host", "user-agent", "content-length"}, ""},
      {"put without body", put, {"host", "user-agent", "content-length"}, ""},
      {"patch without body", patch, {"host", "user-agent", "content-length"}, ""},
      {"delete", del, {"host", "user-agent"}, ""},
      {"big post", big_post, {"host", "user-agent", "content-length"}, big},
      {"streamed", chunked, {"host", "user-agent", "transfer-encoding"}, streamed},
      {"caller headers",
       custom,
       {"host", "user-agent", "accept", "content-type", "x-empty", "content-length"},
       "{}"},
  };
  Client client;
  for (const auto& c : cases) {
    size_t before = server.requests().size();
    auto resp = client.Do(base::Context(), c.req);
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200) << c.name;
    EXPECT_EQ(resp->body, "ok") << c.name;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, c.req.method) << c.name;
    EXPECT_EQ(HeaderNames(got), c.want_headers) << c.name;
    EXPECT_EQ(got.body, c.want_body) << c.name;
    if (got.Has("Content-Length")) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.want_body.size())) << c.name;
    }
    std::string want_agent = c.req.headers.empty() ? "kelvo/" + version::String() : "probe/1";
    EXPECT_EQ(got.Header("User-Agent"), want_agent) << c.name;
  }
  // All of it over one connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(ClientTest, RefusesHeaderInjectionBeforeSending) {
  TestServer server([](const SeenRequest&, Conn& c) { c.Reply(200, {}, ""); });
  Client client;
  Request req("GET", server.URL("/x"));
  req.headers = {{"X-Token", "abc\r\nX-Evil: 1"}};
  auto resp = client.Do(base::Context(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(),
            "Get \"" + server.URL("/x") + "\": net/http: invalid header field value for \"X-Token\"");
  EXPECT_TRUE(server.requests().empty());
}

struct FailureCase {
  const char* name;
  std::string method, url;
  Options opts;
  std::string want_prefix, want_suffix;  // the whole text when suffix is empty
  bool network, timeout;
};

void ExpectFailure(const Client& client, const FailureCase& c, const base::Context& ctx) {
  auto resp = client.Do(ctx, Request(c.method, c.url), c.opts);
  ASSERT_FALSE(resp.has_value()) << c.name << ": status " << resp->status;
  const std::string& text = resp.error().text();
  if (c.want_suffix.empty()) {
    EXPECT_EQ(text, c.want_prefix) << c.name;
  } else {
    EXPECT_TRUE(base::HasPrefix(text, c.want_prefix) && base::HasSuffix(text, c.want_suffix))
        << c.name << ": " << text;
  }
  EXPECT_EQ(IsNetworkError(resp.error()), c.network) << c.name;
  EXPECT_EQ(IsNetworkTimeout(resp.error()), c.timeout) << c.name;
}

TEST(ClientTest, FailuresReadLikeGo) {
  TestServer server([](const SeenRequest& req, Conn& c) {
    if (req.target == "/reset") c.Reset();
    if (req.target == "/close") c.Close();
    if (req.target == "/hang") c.Hang();
    if (req.target == "/half") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      if (req.method == "GET") c.Close(); else c.Hang();
    }
  });
  Client client;
  int closed = ClosedPort();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  std::string secret = "http://bot:s3cret@127.0.0.1:" + std::to_string(closed) + "/x";
  std::string addr = "127.0.0.1:" + std::to_string(server.port());
  // Time enough for the head of /half to come first on a busy machine.
  Options short_timeout;
  short_timeout.timeout = 2s;
  const FailureCase cases[] = {
      {"refused", "POST", refused, {},
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused", "", true, false},
      {"password masked", "GET", secret, {},
       "Get \"http://bot:***@127.0.0.1:" + std::to_string(closed) + "/x\": dial tcp", "connection refused",
       true, false},
      {"reset", "GET", server.URL("/reset"), {},
       "Get \"" + server.URL("/reset") + "\": read tcp 127.0.0.1:",
       "->" + addr + ": read: connection reset by peer", true, false},
      {"closed without answer", "GET", server.URL("/close"), {},
       "Get \"" + server.URL("/close") + "\": EOF", "", true, false},
      {"answer cut short", "GET", server.URL("/half"), {},
       "Get \"" + server.URL("/half") + "\": unexpected EOF", "", true, false},
      {"timeout awaiting headers", "GET", server.URL("/hang"), short_timeout,
       "Get \"" + server.URL("/hang") +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       "", true, true},
      {"timeout reading body", "PUT", server.URL("/half"), short_timeout,
       "Put \"" + server.URL("/half") +
           "\": context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       "", true, true},
      {"stalled stream", "GET", server.URL("/hang"), Options::Streaming(5s, 1s),
       "Get \"" + server.URL("/hang") + "\": read tcp 127.0.0.1:", "->" + addr + ": i/o timeout",
       true, true},
      {"scheme", "GET", "ftp://127.0.0.1/x", {},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"", "", false, false},
      {"no scheme", "GET", "127.0.0.1/x", {},
       "Get \"127.0.0.1/x\": unsupported protocol scheme \"\"", "", false, false},
  };
  for (const auto& c : cases) ExpectFailure(client, c, base::Context());

  auto resp = client.Do(base::Context(), Request("GET", server.URL("/hang")), short_timeout);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
}

// Whether a failed call's request never left, the one failure after which
// a call that must not act twice may be sent again. libcurl retries a
// request whose reused keep-alive connection died without an answer on a
// fresh connection, on its own: when that one is refused, the server may
// still have acted on the first. So "unsent" needs a failed connect and
// no byte of the request written on any connection of the call.
TEST(ClientTest, UnsentOnlyWhenNoByteOfTheRequestLeft) {
  Client client;
  // Refused from the start: the port is bound, nothing listens.
  {
    TestServer server([](const SeenRequest&, Conn& c) { c.Reply(204, {}, ""); },
                      /*listening=*/false);
    Request req("POST", server.URL("/ledger"));
    req.body = "{\"row\":1}";
    auto resp = client.Do(base::Context(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::HasSuffix(resp.error().text(), "connect: connection refused"))
        << resp.error().text();
    EXPECT_TRUE(IsUnsentRequest(resp.error()));
    EXPECT_TRUE(IsUnsentRequest(base::Errorf("do POST /ledger: %w", resp.error())));
    const NetworkError* detail = base::As<NetworkError>(resp.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->request_bytes(), 0);
  }
  // The server reads the request on a kept-alive connection and dies
  // before answering: the connection closes, the port refuses from then
  // on. A claim poll (GET) and a ledger row (POST) alike.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    TestServer* self = nullptr;
    TestServer server([&](const SeenRequest& req, Conn& c) {
      if (req.target == "/first") {
        c.Reply(204, {}, "");
        return;
      }
      self->StopListening();
      c.Close();
    });
    self = &server;
    ASSERT_TRUE(client.Do(base::Context(), Request("GET", server.URL("/first"))).has_value());
    Request req(method, server.URL("/second"));
    if (req.method == "POST") req.body = "{\"row\":1}";
    auto resp = client.Do(base::Context(), req);
    ASSERT_FALSE(resp.has_value());
    // The retry on a fresh connection met the refusal.
    EXPECT_TRUE(base::HasSuffix(resp.error().text(), "connect: connection refused"))
        << resp.error().text();
    EXPECT_TRUE(IsNetworkError(resp.error()));
    EXPECT_FALSE(IsUnsentRequest(resp.error()));
    EXPECT_FALSE(IsUnsentRequest(base::Errorf("do %s /second: %w", method, resp.error())));
    const NetworkError* detail = base::As<NetworkError>(resp.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_GT(detail->request_bytes(), static_cast<int64_t>(req.body.size()));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, method);
    EXPECT_EQ(seen[1].body, req.body);
    EXPECT_EQ(server.connections(), 1);
  }
  // A redirect's first hop carried the request as well.
  {
    TestServer gone([](const SeenRequest&, Conn& c) { c.Reply(204, {}, ""); },
                    /*listening=*/false);
    TestServer server([&](const SeenRequest&, Conn& c) {
      c.Reply(307, {{"Location", gone.URL("/ledger")}}, "");
    });
    Request req("POST", server.URL("/ledger"));
    req.body = "{\"row\":1}";
    auto resp = client.Do(base::Context(), req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(base::HasSuffix(resp.error().text(), "connect: connection refused"))
        << resp.error().text();
    EXPECT_FALSE(IsUnsentRequest(resp.error()));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ClientTest, ContextEndsTheCall) {
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  TestServer server([&](const SeenRequest&, Conn& c) {
    if (!once.exchange(true)) arrived.set_value();
    c.Hang();
  });
  Client client;
  std::string url = server.URL("/wait");

  // Cancelled while waiting for the answer: noticed at once.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Options no_timeout;
  no_timeout.timeout = base::Duration::zero();
  std::chrono::steady_clock::time_point cancelled_at;
  auto call = std::async(std::launch::async, [&, &ctx = ctx] {
    auto r = client.Do(ctx, Request("GET", url), no_timeout);
    return std::make_pair(std::move(r), std::chrono::steady_clock::now());
  });
  arrived.get_future().wait();
  cancelled_at = std::chrono::steady_clock::now();
  cancel();
  auto [resp, returned_at] = call.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_LT(returned_at - cancelled_at, testsupport::kArrivalDeadline);
  EXPECT_EQ(resp.error().text(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_FALSE(IsNetworkError(resp.error()));

  // The caller's deadline keeps its identity and counts as a network timeout.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context(), 200ms);
  FailureCase deadline{"deadline", "GET", url, no_timeout,
                       "Get \"" + url + "\": context deadline exceeded", "", true, true};
  ExpectFailure(client, deadline, short_ctx);

  // Already cancelled: nothing is sent.
  size_t before = server.requests().size();
  auto [done_ctx, done_cancel] = base::WithCancel(base::Context());
  done_cancel();
  auto r = client.Do(done_ctx, Request("GET", url));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(server.requests().size(), before);
}

TEST(ClientTest, BodyCap) {
  std::string body(1000, 'b');
  TestServer server([&](const SeenRequest&, Conn& c) { c.Reply(500, {}, body); });
  Client client;
  Options opts;
  opts.max_body_bytes = 100;
  auto resp = client.Do(base::Context(), Request("GET", server.URL("/big")), opts);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrBodyTooLarge));
  EXPECT_EQ(resp.error().text(),
            "Get \"" + server.URL("/big") + "\": http: response body too large");

  opts.truncate_body = true;
  resp = client.Do(base::Context(), Request("GET", server.URL("/big")), opts);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, body.substr(0, 100));
  EXPECT_TRUE(resp->truncated);

  opts.max_body_bytes = 1000;
  opts.truncate_body = false;
  resp = client.Do(base::Context(), Request("GET", server.URL("/big")), opts);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, body);
  EXPECT_FALSE(resp->truncated);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "net_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// With keep_partial_body, an answer whose head arrived comes back with the
// part of its body that did, whatever cut the body short; by default the
// same exchanges fail, and in both modes a failure before the head fails.
TEST(ClientTest, KeepPartialBody) {
  const std::string head_201 = "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n";
  TestServer server([&](const SeenRequest& req, Conn& c) {
    if (req.target == "/closed") {
      c.Send(head_201 + "{\"id\":");
      c.Close();
    } else if (req.target == "/chunked") {
      c.Send(
          "HTTP/1.1 201 Created\r\nTransfer-Encoding: "
          "chunked\r\n\r\n6\r\n{\"id\":\r\n");
      c.Close();
    } else if (req.target == "/refused") {
      c.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nupstream");
      c.Close();
    } else if (req.target == "/stall") {
      c.Send(head_201 + "{\"id\":");
      c.Hang();
    } else if (req.target == "/download") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      c.Close();
    } else if (req.target == "/no-answer") {
      c.Close();
    } else if (req.target == "/hang") {
      c.Hang();
    }
  });
  Client client;
  Options keep;
  keep.keep_partial_body = true;
  // Time enough for the head of /stall to come first on a busy machine.
  Options keep_short = keep;
  keep_short.timeout = 2s;

  struct Case {
    const char* path;
    Options opts;
    int want_status;
    std::string want_body;
  };
  const Case cut[] = {
      {"/closed", keep, 201, "{\"id\":"},
      {"/chunked", keep, 201, "{\"id\":"},
      {"/refused", keep, 502, "upstream"},
      {"/stall", keep_short, 201, "{\"id\":"},
  };
  for (const auto& c : cut) {
    Request req("POST", server.URL(c.path));
    req.body = "{\"body\":\"done\"}";
    Options plain = c.opts;
    plain.keep_partial_body = false;
    auto failed = client.Do(base::Context(), req, plain);
    ASSERT_FALSE(failed.has_value()) << c.path << ": status " << failed->status;
    EXPECT_TRUE(IsNetworkError(failed.error())) << c.path << ": " << failed.error().text();

    auto resp = client.Do(base::Context(), req, c.opts);
    ASSERT_TRUE(resp.has_value()) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.want_status) << c.path;
    EXPECT_EQ(resp->body, c.want_body) << c.path;
    ASSERT_TRUE(resp->body_error.has_value()) << c.path;
    EXPECT_EQ(resp->body_error->text(), failed.error().text()) << c.path;
  }
  auto resp = client.Do(base::Context(), Request("GET", server.URL("/closed")), keep);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body_error->text(), "Get \"" + server.URL("/closed") + "\": unexpected EOF");
  resp = client.Do(base::Context(), Request("GET", server.URL("/stall")), keep_short);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_TRUE(IsNetworkTimeout(*resp->body_error)) << resp->body_error->text();

  // A whole body leaves body_error unset.
  TestServer whole([](const SeenRequest&, Conn& c) { c.Reply(201, {}, "{\"id\":1}"); });
  resp = client.Do(base::Context(), Request("POST", whole.URL("/x")), keep);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "{\"id\":1}");
  EXPECT_FALSE(resp->body_error.has_value());

  // No head, no answer: these fail in either mode.
  std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  const FailureCase before_head[] = {
      {"refused", "POST", refused, keep, "Post \"" + refused + "\": dial tcp", "connection refused",
       true, false},
      {"closed without answer", "POST", server.URL("/no-answer"), keep,
       "Post \"" + server.URL("/no-answer") + "\": EOF", "", true, false},
      {"timeout awaiting headers", "POST", server.URL("/hang"), keep_short,
       "Post \"" + server.URL("/hang") +
           "\": context deadline exceeded (Client.Timeout exceeded while "
           "awaiting headers)",
       "", true, true},
  };
  for (const auto& c : before_head) ExpectFailure(client, c, base::Context());

  // The caller's cancellation while the body arrives: the streamed part
  // was delivered and the answer stands.
  for (bool keep_it : {true, false}) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Options opts;
    opts.timeout = base::Duration::zero();
    opts.keep_partial_body = keep_it;
    std::string got;
    auto streamed = client.Stream(ctx, Request("GET", server.URL("/stall")), opts,
                                  [&, &cancel = cancel](std::string_view chunk) -> base::Status {
                                    got.append(chunk);
                                    cancel();
                                    return base::Ok();
                                  });
    EXPECT_EQ(got, "{\"id\":") << keep_it;
    if (!keep_it) {
      ASSERT_FALSE(streamed.has_value());
      EXPECT_TRUE(base::Is(streamed.error(), base::ErrCanceled)) << streamed.error().text();
      continue;
    }
    ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
    EXPECT_EQ(streamed->status, 201);
    ASSERT_TRUE(streamed->body_error.has_value());
    EXPECT_TRUE(base::Is(*streamed->body_error, base::ErrCanceled));
  }

  // A file cut short is no download, whatever the option says.
  TempDir dir;
  auto download = client.DownloadToFile(base::Context(), Request("GET", server.URL("/download")),
                                        keep, dir.path() + "/f");
  ASSERT_FALSE(download.has_value());
  EXPECT_TRUE(IsNetworkError(download.error())) << download.error().text();
}

TEST(ClientTest, DownloadToFile) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 251);
  TestServer server([&](const SeenRequest& req, Conn& c) {
    if (req.target == "/bin") {
      c.Reply(200, {}, content);
    } else {
      c.Reply(404, {}, "not found\n");
    }
  });
  Client client;
  TempDir dir;
  std::string path = dir.path() + "/a/b/kelvo.new";

  auto got = client.DownloadToFile(base::Context(), Request("GET", server.URL("/bin")), {}, path);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->response.status, 200);
  EXPECT_EQ(got->bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(got->sha256, base::Sha256Hex(content));
  EXPECT_TRUE(got->response.body.empty());
  auto on_disk = base::ReadFile(path);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(*on_disk == content);

  std::string missing = dir.path() + "/c/d/none";
  got = client.DownloadToFile(base::Context(), Request("GET", server.URL("/gone")), {}, missing);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->response.status, 404);
  EXPECT_EQ(got->response.body, "not found\n");
  EXPECT_TRUE(got->sha256.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/c"));
}

TEST(ClientTest, Redirects) {
  TestServer other([](const SeenRequest& req, Conn& c) { c.Reply(200, {}, "other " + req.method); });
  std::string other_localhost = "http://localhost:" + std::to_string(other.port()) + "/end";
  TestServer server([&](const SeenRequest& req, Conn& c) {
    if (req.target == "/302") c.Reply(302, {{"Location", "/end"}}, "moved");
    if (req.target == "/307") c.Reply(307, {{"Location", "/end"}}, "");
    if (req.target == "/away") c.Reply(302, {{"Location", other.URL("/end")}}, "");
    if (req.target == "/away-host") c.Reply(302, {{"Location", other_localhost}}, "");
    if (req.target == "/loop") c.Reply(302, {{"Location", "/loop"}}, "");
    if (req.target == "/end") c.Reply(200, {}, req.method + " " + req.body);
  });
  Client client;
  struct Case {
    const char* name;
    Redirects mode;
    std::string method, path, body;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"none", Redirects::kNone, "GET", "/302", "", 302, "moved"},
      {"follow", Redirects::kFollow, "GET", "/302", "", 200, "GET "},
      {"302 turns a POST into GET", Redirects::kFollow, "POST", "/302", "data", 200, "GET "},
      {"307 keeps method and body", Redirects::kFollow, "POST", "/307", "data", 200, "POST data"},
      {"follow to other origin", Redirects::kFollow, "GET", "/away", "", 200, "other GET"},
      {"same origin follows within", Redirects::kSameOrigin, "GET", "/302", "", 200, "GET "},
      {"same origin stops at other port", Redirects::kSameOrigin, "GET", "/away", "", 302, ""},
      {"same method follows a GET", Redirects::kSameOriginSameMethod, "GET", "/302", "", 200,
       "GET "},
      {"same method keeps a 307 POST", Redirects::kSameOriginSameMethod, "POST", "/307", "data",
       200, "POST data"},
      {"same method returns a 302 POST", Redirects::kSameOriginSameMethod, "POST", "/302",
       "data", 302, "moved"},
      {"same method stops at other port", Redirects::kSameOriginSameMethod, "POST", "/away", "d",
       302, ""},
  };
  for (const auto& c : cases) {
    Options opts;
    opts.redirects = c.mode;
    Request req(c.method, server.URL(c.path));
    req.body = c.body;
    auto resp = client.Do(base::Context(), req, opts);
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.want_status) << c.name;
    EXPECT_EQ(resp->body, c.want_body) << c.name;
  }

  // Standard credentials stay behind when the host changes; custom ones go
  // along, which is what kSameOrigin is for.
  Request creds("GET", server.URL("/away-host"));
  creds.headers = {{"Authorization", "Bearer t"}, {"X-Api-Key", "k"}};
  auto resp = client.Do(base::Context(), creds);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  ASSERT_EQ(resp->body, "other GET");
  auto seen = other.requests();
  EXPECT_FALSE(seen.back().Has("Authorization"));
  EXPECT_EQ(seen.back().Header("X-Api-Key"), "k");

  size_t before = server.requests().size();
  resp = client.Do(base::Context(), Request("GET", server.URL("/loop")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().text(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size() - before, 10u);
}

TEST(ClientTest, ShownURLStandsForTheURLInFailures) {
  TestServer server([](const SeenRequest& req, Conn& c) {
    if (req.target == "/loop/SECRET") c.Reply(302, {{"Location", "/loop/SECRET"}}, "");
    if (req.target == "/bad/SECRET") c.Reply(302, {{"Location", "http://[::1/SECRET"}}, "");
    if (req.target == "/slow/SECRET") c.Hang();
  });
  Client client;
  std::string closed = "http://u:SECRET@127.0.0.1:" + std::to_string(ClosedPort()) + "/SECRET";
  struct Case {
    const char* name;
    std::string url;
    Options opts;
    bool network;
  };
  Options quick;
  quick.timeout = 50ms;
  const Case cases[] = {
      {"refused", closed, {}, true},
      {"malformed", "http://[::1/SECRET?SECRET", {}, false},
      {"bad scheme", "ftp://h/SECRET", {}, false},
      {"redirect loop", server.URL("/loop/SECRET"), {}, false},
      {"bad location", server.URL("/bad/SECRET"), {}, false},
      {"time-out", server.URL("/slow/SECRET"), quick, true},
  };
  for (const auto& c : cases) {
    Request req("GET", c.url);
    req.shown_url = "http://shown";
    auto resp = client.Do(base::Context(), req, c.opts);
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_EQ(resp.error().text().find("SECRET"), std::string::npos)
        << c.name << ": " << resp.error().text();
    EXPECT_NE(resp.error().text().find("shown"), std::string::npos)
        << c.name << ": " << resp.error().text();
    EXPECT_EQ(IsNetworkError(resp.error()), c.network) << c.name;
  }
}

TEST(ClientTest, SetHeaderReplacesEveryCase) {
  Headers headers = {{"content-type", "a"}, {"Accept", "b"}, {"CONTENT-TYPE", "c"}};
  SetHeader(headers, "Content-Type", "d");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "Accept");
  EXPECT_EQ(HeaderValue(headers, "content-type"), "d");
}

TEST(ClientErrorsTest, URLForms) {
  struct Case {
    std::string url, stripped, origin;
  };
  const Case cases[] = {
      {"https://bot:tok@h:8/x?q#f", "https://h:8/x?q#f", "https://h:8"},
      {"http://tok@h/p@q", "http://h/p@q", "http://h"},
      {"http://h", "http://h", "http://h"},
      {"no scheme/x", "no scheme/x", ""},
      {"http://bad host/x", "http://bad host/x", ""},
      {"http:///x", "http:///x", ""},
      {"http://[::1]:80/x", "http://[::1]:80/x", "http://[::1]:80"},
      {"http://[SECRET/x", "http://[SECRET/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripUserinfo(c.url), c.stripped) << c.url;
    EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
  }
}

TEST(ClientTest, StreamLines) {
  TestServer server([](const SeenRequest& req, Conn& c) {
    if (req.target == "/events") {
      c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::string piece : {"data: a\r", "\n\r\ndata: b", "\nlast"}) {
        c.Send(base::Sprintf("%x\r\n%s\r\n", piece.size(), piece));
      }
      c.Send("0\r\n\r\n");
    } else if (req.target == "/long") {
      c.Reply(200, {}, std::string(100, 'x') + "\n");
    } else {
      c.Reply(503, {}, "busy\n");
    }
  });
  Client client;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) -> base::Status {
    lines.emplace_back(line);
    return base::Ok();
  };
  auto resp =
      client.StreamLines(base::Context(), Request("GET", server.URL("/events")),
                         Options::Streaming(testsupport::kArrivalDeadline,
                                            testsupport::kArrivalDeadline),
                         64, collect);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", "data: b", "last"}));
  EXPECT_TRUE(resp->body.empty());

  lines.clear();
  resp = client.StreamLines(base::Context(), Request("GET", server.URL("/events")), {}, 64,
                            [&](std::string_view line) -> base::Status {
                              lines.emplace_back(line);
                              return base::Unexpected(ErrStop);
                            });
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a"}));

  lines.clear();
  resp = client.StreamLines(base::Context(), Request("GET", server.URL("/busy")), {}, 64, collect);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "busy\n");
  EXPECT_TRUE(lines.empty());

  resp = client.StreamLines(base::Context(), Request("GET", server.URL("/long")), {}, 64, collect);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrLineTooLong)) << resp.error().text();
}

TEST(ClientTest, FileBodyStreamsAFile) {
  TestServer server([](const SeenRequest& req, Conn& c) { c.Reply(200, {}, req.body); });
  TempDir dir;
  std::string path = dir.path() + "/upload";
  std::string content(200000, 'u');
  ASSERT_TRUE(base::WriteFile(path, content, 0644).has_value());
  auto body = FileBody(path);
  ASSERT_TRUE(body.has_value());
  Request req("POST", server.URL("/files"));
  req.body_reader = *body;
  Client client;
  auto resp = client.Do(base::Context(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_TRUE(resp->body == content);

  auto missing = FileBody(dir.path() + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/none: no such file or directory");
}

}  // namespace
}  // namespace kelvo::net::client_test
