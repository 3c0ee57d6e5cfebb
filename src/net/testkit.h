// Test helpers for HTTP code: in-memory requests and replies, fake servers
// that stand in for every outside service, and a plain socket client.
//
// A FakeServer listens on 127.0.0.1 at a free port, records every request
// (method, raw target, headers, body) and answers from a script:
//
//   testkit::FakeServer tracker;
//   tracker.On("POST /rest/api/2/issue", {.status = 201, .body =
//   R"({"key":"K-1"})"}); client.BaseURL(tracker.URL());
//   ...
//   auto reqs = tracker.Requests();
//   EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer t");
//
// Patterns are router patterns (router.h); requests that no pattern serves
// get the default reply (404 "404 page not found" unless SetDefault).
// Replies can be delayed, streamed chunk by chunk with a flush after each,
// or held open until the client goes away. Delays end early when the client
// goes away or the fake stops.
//
// Thread-safe: scripts may change while requests arrive.
#ifndef KELVO_NET_TESTKIT_H_
#define KELVO_NET_TESTKIT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/handler.h"
#include "net/header_map.h"
#include "net/response.h"
#include "net/server.h"
#include "net/server_request.h"
#include "testsupport/wait.h"

namespace kelvo::net::testkit {

// A ResponseWriter that keeps the reply in memory.
class Recorder final : public ResponseWriter {
 public:
  HeaderMap& header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const override { return status_ != 0; }
  int64_t bytes_written() const override {
    return static_cast<int64_t>(body_.size());
  }

  const HeaderMap& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  HeaderMap headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request as the server would hand it over, with `body` as its body (sent
// with a Content-Length) and a remote address of 192.0.2.1:1234.
std::unique_ptr<ServerRequest> NewRequest(std::string_view method,
                                          std::string_view target,
                                          std::string_view body = "",
                                          HeaderMap headers = {});

struct RecordedRequest {
  std::string method{};
  std::string target{};  // raw, as sent
  std::string path{};    // decoded
  HeaderMap headers{};
  std::string body{};
  std::string remote_addr{};
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Wait this long before answering.
  base::Duration delay{};
  // When not empty, the body is sent as these pieces, each flushed, with
  // chunk_delay between them (and `body` is ignored).
  std::vector<std::string> chunks{};
  base::Duration chunk_delay{};
  // After the body, keep the reply open until the client goes away.
  bool hold_open = false;
};

class FakeServer {
 public:
  // Listens on `address`; the default picks a free port. A fake that goes
  // down and comes back passes the address it had before.
  explicit FakeServer(ServerOptions opts = {},
                      std::string_view address = "127.0.0.1:0");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // "127.0.0.1:<port>"
  std::string Address() const;

  // Answers requests matching `pattern` with `reply`; a later call for the
  // same pattern replaces the script.
  void On(std::string_view pattern, Reply reply);
  // Answers with the replies in turn; the last one repeats.
  void OnSequence(std::string_view pattern, std::vector<Reply> replies);
  // Answers with a handler of the test's own (which sees the recorded body).
  void OnHandler(std::string_view pattern, Handler handler);
  // The reply for requests that no pattern serves.
  void SetDefault(Reply reply);
  // Answers every request, whatever its method and target, with the
  // replies in turn (the last repeats), bypassing the patterns, the default
  // and the router's own answers: a target the router would redirect (a
  // doubled slash, a "." segment) is answered as sent. For callers that
  // check the targets they sent from Requests().
  void AnswerInTurn(std::vector<Reply> replies);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Blocks until `n` requests have arrived; false when `timeout` passed first.
  bool WaitForRequests(
      size_t n, base::Duration timeout = testsupport::kArrivalDeadline) const;
  void ClearRequests();

  // Stops serving; open replies are cut off. Also done by the destructor.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

// A parsed HTTP reply.
struct ClientResponse {
  int status = 0;
  HeaderMap headers{};
  std::string body{};
};

// A plain TCP connection for tests that need to control the bytes: partial
// headers, pipelining, dropping the connection mid-stream. Every read gives
// up after the connection's time-out, by default the minutes of
// testsupport::kArrivalDeadline: a reply that must come is waited for.
class TestConn {
 public:
  static base::Result<TestConn> Dial(
      std::string_view address,
      base::Duration timeout = testsupport::kArrivalDeadline);
  TestConn(TestConn&& other) noexcept;
  TestConn& operator=(TestConn&& other) noexcept;
  ~TestConn();

  base::Status Send(std::string_view bytes);
  // Reads one reply (by Content-Length, chunks or the connection's end).
  // For a reply to HEAD pass head = true.
  base::Result<ClientResponse> ReadResponse(bool head = false);
  // Whatever bytes arrive next (at least one); "" when the server closed.
  base::Result<std::string> ReadSome();
  // True when the server closes the connection (or resets it) before the
  // time-out, dropping any bytes that arrive first.
  bool WaitClosed();
  // True when the server has closed the connection, looking without
  // waiting; bytes that arrived meanwhile are kept for the next read.
  bool PeekClosed();
  // Ends our sending side (the server reads end of stream).
  void CloseWrite();
  void Close();

 private:
  explicit TestConn(int fd) : fd_(fd) {}
  base::Result<std::string> Recv();
  int fd_ = -1;
  std::string pending_;  // read but not yet consumed
};

// One request on a new connection: "GET /x HTTP/1.1" with Host and
// Content-Length (when a body is given), then the reply.
base::Result<ClientResponse> Do(std::string_view address,
                                std::string_view method,
                                std::string_view target,
                                std::string_view body = "",
                                const HeaderMap& headers = {});

}  // namespace kelvo::net::testkit

#endif  // KELVO_NET_TESTKIT_H_
