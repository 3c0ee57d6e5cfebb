#include "net/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "net/router.h"
#include "net/testkit.h"
#include "testsupport/wait.h"

namespace kelvo::net {
namespace {

using namespace std::chrono_literals;
using testkit::TestConn;

// A steady clock that moves only when told; counts how often it is read so
// a test can wait for the server's monitor to have looked at it.
class TestClock {
 public:
  // Each read is counted and wakes WaitReads; this is how a test learns the server has consulted
  // the clock since the last advance.
  base::SteadyTime Now() {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return start_ + offset_;
  }
  // The server sees the jump only on its next read.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  // Waits until the clock has been read `n` more times.
  void WaitReads(int n) {
    std::unique_lock lock(mu_);
    // The target counts from the reads made so far, so reads that happened before this call do not
    // satisfy the wait.
    uint64_t target = reads_ + static_cast<uint64_t>(n);
    cv_.wait(lock, [&] { return reads_ >= target; });
  }
  std::function<base::SteadyTime()> Fn() {
    // Captures this, so the TestClock must outlive any server that calls it; in TimeoutTest the
    // server is a local of each test and is destroyed first.
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  base::SteadyTime start_ = std::chrono::steady_clock::now();
  base::Duration offset_{};
  uint64_t reads_ = 0;
};

class TestServer {
 public:
  // router_ is declared before server_, so it is initialised before AsHandler is called on it.
  // Port 0 picks a free port, and Start serves on the server's own thread.
  explicit TestServer(Router router, ServerOptions opts = {})
      : router_(std::move(router)),
        server_(router_.AsHandler(), std::move(opts)) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().text();
    server_.Start();
  }
  std::string addr() const { return server_.Address(); }
  Server& server() { return server_; }
  TestConn Dial() {
    auto c = TestConn::Dial(addr());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

 private:
  Router router_;
  Server server_;
};

// Builds one HTTP/1.1 GET with a Host header. `extra` must hold whole header lines ending in CRLF;
// the final CRLF ends the header block.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

// /healthz answers a fixed 11-byte JSON body. /who/{id} echoes the decoded path value, the first q
// and the peer address. POST /echo returns the body or the text of the read error.
Router EchoRouter() {
  Router r;
  r.Handle("GET /healthz", [](ResponseWriter& w, ServerRequest&) {
    WriteJSONBody(w, 200, R"({"ok":true})");
  });
  r.Handle("GET /who/{id}", [](ResponseWriter& w, ServerRequest& req) {
    WriteText(w, 200,
              std::string(req.PathValue("id")) + " " +
                  std::string(req.QueryValue("q")) + " " + req.remote_addr());
  });
  r.Handle("POST /echo", [](ResponseWriter& w, ServerRequest& req) {
    auto body = req.ReadBody();
    WriteText(w, 200, body ? *body : "error: " + body.error().text());
  });
  return r;
}

TEST(ServerTest, KeepAlivePipeliningAndRequestFields) {
  TestServer ts(EchoRouter());
  TestConn c = ts.Dial();
  // Two requests in one write: both are answered, in order, on one connection.
  ASSERT_TRUE(c.Send(Get("/who/a%20b?q=1&q=2") + Get("/healthz")));
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->status, 200);
  EXPECT_TRUE(r1->body.starts_with("a b 1 127.0.0.1:")) << r1->body;
  EXPECT_FALSE(r1->headers.Get("Date").empty());
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, R"({"ok":true})");
  // 11 is the byte length of {"ok":true}.
  EXPECT_EQ(r2->headers.Get("Content-Length"), "11");
  EXPECT_EQ(r2->headers.Get("Content-Type"), "application/json");
}

TEST(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer ts(EchoRouter());
  TestConn once = ts.Dial();
  ASSERT_TRUE(once.Send("GET /healthz HTTP/1.0\r\n\r\n"));
  auto r1 = once.ReadResponse();
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->body, R"({"ok":true})");
  // Without Connection: keep-alive, an HTTP/1.0 request gets one reply and then the server closes.
  EXPECT_TRUE(once.WaitClosed());

  TestConn kept = ts.Dial();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        kept.Send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = kept.ReadResponse();
    ASSERT_TRUE(r) << r.error().text();
    // A 1.0 client that asks for keep-alive gets it echoed back, and the same connection serves
    // the second request.
    EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
  }
}

TEST(ServerTest, ABodyShorterThanItsLengthEndsTheConnection) {
  Router r;
  for (int size : {10, 100 * 1024}) {
    // Each handler declares five bytes more than it writes; a small and a large size are both
    // tried.
    r.Handle("GET /short/" + std::to_string(size), [size](ResponseWriter& w, ServerRequest&) {
      w.header().Set("Content-Length", std::to_string(size + 5));
      (void)w.Write(std::string(static_cast<size_t>(size), 'x'));
    });
  }
  TestServer ts(std::move(r));
  for (int size : {10, 100 * 1024}) {
    TestConn c = ts.Dial();
    ASSERT_TRUE(c.Send(Get("/short/" + std::to_string(size))));
    std::string got;
    bool closed = false;
    // Reads until the server closes (an empty read) or a read times out (an error), and the
    // timeout case fails below.
    for (;;) {
      auto part = c.ReadSome();
      if (!part) break;  // the read timed out
      if (part->empty()) {
        closed = true;
        break;
      }
      got += *part;
    }
    EXPECT_TRUE(closed) << size;
    // Everything written arrived, and the server closed rather than leave
    // the client waiting for five bytes that never come.
    EXPECT_TRUE(got.ends_with(std::string(static_cast<size_t>(size), 'x'))) << size;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(size + 5)), std::string::npos);
  }
}

TEST(ServerTest, HeadGetsHeadersWithoutBody) {
  TestServer ts(EchoRouter());
  TestConn c = ts.Dial();
  ASSERT_TRUE(c.Send("HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  // head=true tells ReadResponse to expect no body bytes despite Content-Length 11.
  auto head = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "11");
  EXPECT_EQ(head->headers.Get("Content-Type"), "application/json");
  // Had a body been sent, it would now be read as the start of this reply.
  ASSERT_TRUE(c.Send(Get("/healthz")));
  // Reading this reply cleanly shows that no body bytes followed the HEAD reply.
  auto next = c.ReadResponse();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"ok":true})");
}

TEST(ServerTest, BodyLimitsHoldForEveryFraming) {
  Router r;
  r.Handle(
      "POST /limited",
      [](ResponseWriter& w, ServerRequest& req) {
        auto body = req.ReadBody();
        if (!body) {
          WriteError(w,
                     base::Is(body.error(), ErrRequestBodyTooLarge) ? 413 : 400,
                     body.error().text());
          return;
        }
        WriteText(w, 200, std::to_string(body->size()) + ":" + *body);
      },
      RouteOptions{.max_body_bytes = 10});
  TestServer ts(std::move(r));
  struct Case {
    const char* name;
    std::string framing_and_body;
    int status;
    const char* body;
  };
  // The route limit is 10, so 10 bytes pass and 11 fail with 413. That holds whether the size is
  // declared by Content-Length or only discovered across chunks (6 + 5). The handler maps
  // ErrRequestBodyTooLarge to 413 and any other error to 400.
  const Case cases[] = {
      {"at limit", "Content-Length: 10\r\n\r\n0123456789", 200,
       "10:0123456789"},
      {"over limit", "Content-Length: 11\r\n\r\n0123456789A", 413,
       "http: request body too large\n"},
      {"chunked at limit",
       "Transfer-Encoding: "
       "chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       200, "10:0123456789"},
      {"chunked over limit",
       "Transfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n",
       413, "http: request body too large\n"},
      {"no body, no length", "\r\n", 200, "0:"},
      {"no body, length 0", "Content-Length: 0\r\n\r\n", 200, "0:"},
  };
  for (const auto& c : cases) {
    // A fresh connection per case keeps one case's leftover bytes out of the next.
    TestConn conn = ts.Dial();
    ASSERT_TRUE(conn.Send("POST /limited HTTP/1.1\r\nHost: t\r\n" +
                          c.framing_and_body));
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body, c.body) << c.name;
  }
}

TEST(ServerTest, StreamsAnUploadOfAnySize) {
  Router r;
  r.Handle(
      "PUT /upload",
      [](ResponseWriter& w, ServerRequest& req) {
        char buf[4096];
        int64_t total = 0;
        uint64_t sum = 0;
        for (;;) {
          auto got = req.body().Read(buf, sizeof buf);
          if (!got) return WriteError(w, 400, got.error().text());
          if (*got == 0) break;
          // Summing byte values lets the reply check content as well as length without holding the
          // whole body.
          for (size_t i = 0; i < *got; ++i)
            sum += static_cast<unsigned char>(buf[i]);
          total += static_cast<int64_t>(*got);
        }
        WriteText(w, 200, std::to_string(total) + " " + std::to_string(sum));
      },
      RouteOptions{.max_body_bytes = Body::kUnlimited});
  ServerOptions opts;
  opts.max_body_bytes = 1024;  // the route's own limit overrides this
  TestServer ts(std::move(r), opts);

  // 48 chunks of 64 KiB make 3 MiB, far beyond the server-wide 1024-byte limit; only the route's
  // kUnlimited lets it through.
  const size_t chunk = 64 << 10, chunks = 48;  // 3 MiB, chunked
  std::string piece(chunk, 'x');
  TestConn c = ts.Dial();
  ASSERT_TRUE(c.Send(
      "PUT /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  char size_line[32];
  // Chunk sizes are written in hex, so 64 KiB becomes "10000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
  for (size_t i = 0; i < chunks; ++i) {
    ASSERT_TRUE(c.Send(size_line + piece + "\r\n"));
  }
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp) << resp.error().text();
  // Every byte is 'x', so the expected sum is 'x' times the byte count.
  EXPECT_EQ(resp->body, std::to_string(chunk * chunks) + " " +
                            std::to_string(uint64_t{'x'} * chunk * chunks));
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  TestServer ts(EchoRouter());
  TestConn c = ts.Dial();
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: "
             "100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client sends the body only after it has seen the 100 interim reply.
  auto cont = c.ReadResponse();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "hello");
}

TEST(ServerTest, HandlerExceptionBecomesGeneric500) {
  Router r;
  r.Handle("GET /boom", [](ResponseWriter& w, ServerRequest&) {
    // The header and partial body written before the throw must not reach the client: the reply is
    // a plain 500 without X-Leak.
    w.header().Set("X-Leak", "partial");
    (void)w.Write("half a reply");
    throw std::runtime_error("open /var/secret.db: permission denied");
  });
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.error_log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    logged.push_back(line);
  };
  TestServer ts(std::move(r), opts);
  auto resp = testkit::Do(ts.addr(), "GET", "/boom");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "Internal Server Error\n");
  EXPECT_FALSE(resp->headers.Has("X-Leak"));
  std::lock_guard lock(mu);
  // The exception text goes only to error_log, exactly once.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("/var/secret.db"), std::string::npos);
}

TEST(ServerTest, BadRequestsAreRefused) {
  ServerOptions opts;
  opts.max_header_bytes = 512;
  TestServer ts(EchoRouter(), opts);
  struct Case {
    std::string raw;
    int status;
    const char* body;
  };
  // The cases are: a garbage request line, a missing Host, a malformed %zz escape, and both
  // Content-Length and chunked framing. They continue with two differing Content-Lengths, an
  // unsupported transfer encoding whose "body" is a second request, and a 600-byte header over the
  // 512-byte max_header_bytes. Each reply must carry Connection: close.
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"GET /healthz HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      // Framings that could hide a second request inside the body.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: "
       "5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       400, "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: "
       "6\r\n\r\nhello!",
       400, "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET "
       "/x HTTP/1.1\r\n\r\n",
       501, "501 Not Implemented: unsupported transfer encoding"},
      {Get("/healthz", "X-Big: " + std::string(600, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    TestConn conn = ts.Dial();
    ASSERT_TRUE(conn.Send(c.raw));
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp) << c.raw << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.raw;
    EXPECT_EQ(resp->body, c.body) << c.raw;
    EXPECT_EQ(resp->headers.Get("Connection"), "close");
  }
}

TEST(ServerTest, FlushSendsEachChunkAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router r;
  r.Handle("GET /stream", [released](ResponseWriter& w, ServerRequest&) {
    w.header().Set("Content-Type", "text/event-stream");
    (void)w.Write(": connected\n\n");
    (void)w.Flush();
    // Blocks after the first flush, so the client can see the first chunk arrive while the second
    // is not yet written.
    released.wait();
    (void)w.Write("data: 1\n\n");
    (void)w.Flush();
  });
  TestServer ts(std::move(r));
  TestConn c = ts.Dial();
  ASSERT_TRUE(c.Send(Get("/stream")));
  std::string seen;
  while (seen.find(": connected") == std::string::npos) {
    auto got = c.ReadSome();
    ASSERT_TRUE(got && !got->empty()) << "stream ended before its first chunk";
    seen += *got;
  }
  // Flushing before the length is known makes the reply chunked.
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(seen.find("data: 1"), std::string::npos);
  release.set_value();
  // "0\r\n\r\n" is the final chunk, which ends the chunked body once the handler returns.
  while (seen.find("0\r\n\r\n") == std::string::npos) {
    auto got = c.ReadSome();
    ASSERT_TRUE(got && !got->empty());
    seen += *got;
  }
  EXPECT_NE(seen.find("data: 1\n\n"), std::string::npos);
}

TEST(ServerTest, ClientLeavingAnIdleStreamCancelsTheHandler) {
  std::promise<std::string> ended;
  Router r;
  r.Handle("GET /events", [&ended](ResponseWriter& w, ServerRequest& req) {
    (void)w.Write(": connected\n\n");
    (void)w.Flush();
    // An event stream with nothing to send: only the context can end it.
    req.context().WaitUntil(base::SteadyTime::max());
    ended.set_value(req.context().Err() ? req.context().Err()->text()
                                        : "not ended");
  });
  ServerOptions opts;
  // A 20 ms monitor interval keeps the time needed to notice the hang-up short.
  opts.monitor_interval = 20ms;
  TestServer ts(std::move(r), opts);
  TestConn c = ts.Dial();
  ASSERT_TRUE(c.Send(Get("/events")));
  auto first = c.ReadSome();
  ASSERT_TRUE(first && !first->empty());
  // The handler sends nothing after this, so only the monitor's hang-up watch can notice the close
  // and cancel the context.
  c.Close();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready)
      << "handler never noticed";
  EXPECT_EQ(fut.get(), "context canceled");
}

class TimeoutTest : public ::testing::Test {
 protected:
  // The time-outs are set to distinct values (10 s, 60 s, 30 s), and each test moves the fake
  // clock past the one it checks.
  TimeoutTest() {
    opts_.now = clock_.Fn();
    opts_.monitor_interval = 5ms;
    opts_.header_timeout = 10s;
    opts_.idle_timeout = 60s;
    opts_.read_timeout = 30s;
    opts_.write_timeout = 30s;
  }

  // Moves the clock past `d` until `done` holds. A time-out is armed from
  // the clock's reading when the server starts to wait, which the test
  // cannot observe, so the clock moves again after each look of the monitor.
  bool ExpireUntil(base::Duration d, const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      // Moves one second past the time-out, then waits for two clock reads before checking. A
      // deadline armed after the previous advance is passed on a later round, for at most 100
      // rounds.
      clock_.Advance(d + 1s);
      clock_.WaitReads(2);
      if (done()) return true;
    }
    return false;
  }

  TestClock clock_;
  ServerOptions opts_;
};

TEST_F(TimeoutTest, HeaderAndIdleTimeoutsCloseTheConnection) {
  TestServer ts(EchoRouter(), opts_);
  TestConn partial = ts.Dial();
  // The header stops mid-line, so only header_timeout can close this connection.
  ASSERT_TRUE(partial.Send("GET /healthz HTTP/1.1\r\nHo"));
  EXPECT_TRUE(
      ExpireUntil(opts_.header_timeout, [&] { return partial.PeekClosed(); }));

  TestConn idle = ts.Dial();
  ASSERT_TRUE(idle.Send(Get("/healthz")));
  ASSERT_TRUE(idle.ReadResponse());
  // After a full reply the connection waits for its next request, under idle_timeout.
  EXPECT_TRUE(
      ExpireUntil(opts_.idle_timeout, [&] { return idle.PeekClosed(); }));
}

TEST_F(TimeoutTest, SlowHandlersAndQuietStreamsAreNotCutOff) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Router r;
  r.Handle("GET /slow",
           [&entered, released](ResponseWriter& w, ServerRequest&) {
             (void)w.Write("first\n");
             (void)w.Flush();
             entered.set_value();
             released.wait();
             (void)w.Write("second\n");
           });
  TestServer ts(std::move(r), opts_);
  TestConn c = ts.Dial();
  ASSERT_TRUE(c.Send(Get("/slow")));
  entered.get_future().wait();
  // Ten hours is past every time-out. The handler has flushed and then blocks, and the connection
  // must stay open because no time-out runs while a handler works or a stream sits between writes.
  clock_.Advance(std::chrono::hours(10));
  clock_.WaitReads(3);  // the monitor has looked after the jump
  EXPECT_FALSE(c.PeekClosed());
  release.set_value();
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "first\nsecond\n");
}

TEST_F(TimeoutTest, StalledBodyAndStalledReaderFailTheHandlersIO) {
  std::promise<std::string> read_error, write_error;
  Router r;
  r.Handle("POST /upload", [&read_error](ResponseWriter&, ServerRequest& req) {
    auto body = req.ReadBody();
    read_error.set_value(body ? "read everything" : body.error().text());
  });
  r.Handle("GET /huge", [&write_error](ResponseWriter& w, ServerRequest&) {
    std::string block(1 << 20, 'z');
    // 4096 blocks of 1 MiB make 4 GiB. Against a client that never reads, Write eventually stalls,
    // and write_timeout fails it.
    for (int i = 0; i < 4096; ++i) {
      if (auto st = w.Write(block); !st) {
        write_error.set_value(st.error().text());
        return;
      }
    }
    write_error.set_value("wrote everything");
  });
  TestServer ts(std::move(r), opts_);

  TestConn uploader = ts.Dial();
  ASSERT_TRUE(uploader.Send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"));
  auto read_done = read_error.get_future();
  EXPECT_TRUE(ExpireUntil(opts_.read_timeout, [&] {
    return read_done.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(read_done.get(), "read request body: i/o timeout");

  TestConn reader = ts.Dial();  // asks for 4 GiB and never reads it
  ASSERT_TRUE(reader.Send(Get("/huge")));
  auto write_done = write_error.get_future();
  EXPECT_TRUE(ExpireUntil(opts_.write_timeout, [&] {
    return write_done.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(write_done.get(), "write response: i/o timeout");
}

TEST(ServerTest, ConnectionsBeyondTheCapGet503) {
  ServerOptions opts;
  opts.max_connections = 1;
  TestServer ts(EchoRouter(), opts);
  {
    TestConn first = ts.Dial();
    ASSERT_TRUE(first.Send(Get("/healthz")));
    ASSERT_TRUE(first.ReadResponse());  // accepted and counted; stays open

    // With max_connections 1 and the first connection still open, this one gets 503 and is closed.
    TestConn second = ts.Dial();
    ASSERT_TRUE(second.Send(Get("/healthz")));
    auto resp = second.ReadResponse();
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 503);
    EXPECT_EQ(resp->body, "Service Unavailable\n");
    EXPECT_TRUE(second.WaitClosed());
  }
  // Once the first connection has gone its slot is free again.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return ts.server().OpenConnections() == 0; }));
  auto resp = testkit::Do(ts.addr(), "GET", "/healthz");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndEndsStreams) {
  std::promise<void> streaming;
  std::promise<std::string> stream_end;
  Router r = EchoRouter();
  r.Handle("GET /events", [&](ResponseWriter& w, ServerRequest& req) {
    (void)w.Flush();
    streaming.set_value();
    req.context().WaitUntil(base::SteadyTime::max());
    stream_end.set_value(req.context().Err() ? req.context().Err()->text()
                                             : "");
  });
  TestServer ts(std::move(r));
  TestConn idle = ts.Dial();
  ASSERT_TRUE(idle.Send(Get("/healthz")));
  ASSERT_TRUE(idle.ReadResponse());
  TestConn stream = ts.Dial();
  ASSERT_TRUE(stream.Send(Get("/events")));
  streaming.get_future().wait();

  // A generous grace: Shutdown must not need it, as neither connection
  // would ever end by itself.
  auto done = std::async(std::launch::async,
                         [&] { ts.server().Shutdown(std::chrono::hours(1)); });
  ASSERT_EQ(done.wait_for(testsupport::kArrivalDeadline),
            std::future_status::ready);
  // The streaming handler ends by cancellation long before the hour of grace runs out.
  EXPECT_EQ(stream_end.get_future().get(), "context canceled");
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(ts.server().OpenConnections(), 0u);
  // Dialing fails because Shutdown closed the listener.
  EXPECT_FALSE(TestConn::Dial(ts.addr()));
}

TEST(ServerTest, SocketsAreCloseOnExec) {
  TestServer ts(EchoRouter());
  TestConn c = ts.Dial();
  ASSERT_TRUE(c.Send(Get("/healthz")));
  ASSERT_TRUE(c.ReadResponse());  // the accepted socket exists now
  int sockets = 0;
  // Walks /proc/self/fd and checks FD_CLOEXEC on every socket in the process, including the test's
  // own client socket.
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    struct stat st {};
    // Skips "." and "..", the directory's own descriptor, and anything that is not a socket.
    if (e->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      continue;
    }
    ++sockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket fd " << fd;
  }
  closedir(dir);
  EXPECT_GE(sockets, 3);  // listener, accepted, ours
}

TEST(ServerTest, ListenReportsAddressAndErrors) {
  Server a([](ResponseWriter&, ServerRequest&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  EXPECT_TRUE(a.Address().starts_with("127.0.0.1:"));
  Server b([](ResponseWriter&, ServerRequest&) {});
  // Binding to a's address fails because a still holds it.
  auto st = b.Listen(a.Address());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("Address already in use"),
            std::string::npos);
  // An address without a port is rejected.
  EXPECT_FALSE(b.Listen("no-port"));
}

}  // namespace
}  // namespace kelvo::net
