// One connection's life: read a request, run the handler, send the reply,
// and again while the connection stays alive.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <exception>
#include <string>

#include "base/format.h"
#include "net/conn_writer.h"
#include "net/server_internal.h"

namespace kelvo::net::server_internal {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// After the handler, an unread request body of up to this size is read and
// dropped so the connection can serve its next request.
constexpr size_t kDrainLimit = 256 << 10;

// Beast's SyncReadStream over the socket. Time-outs come from the monitor,
// which shuts the socket down when a deadline passes.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    // Only the first non-empty buffer is read, since read_some may return fewer bytes than asked.
    // A sequence made only of empty buffers returns 0 with no error.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      ssize_t n;
      // Retrying on EINTR keeps a signal from looking like a read failure.
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      // A zero-byte recv means the peer closed, and reporting it as eof lets Beast treat it as end
      // of stream.
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else {
        ec.assign(errno, boost::system::system_category());
      }
      return 0;
    }
    ec = {};
    return 0;
  }

  // This overload throws instead, for Beast calls that take no error_code.
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

using Parser = http::request_parser<http::buffer_body>;

// The request body, straight from the socket through Beast's parser.
class ConnBody final : public BodySource {
 public:
  ConnBody(ServerCore& core, ConnState& c, FdStream& stream,
           beast::flat_buffer& buf, Parser& parser, bool expect_continue)
      : core_(core),
        c_(c),
        stream_(stream),
        buf_(buf),
        parser_(parser),
        expect_continue_(expect_continue) {}

  // Each pass points the buffer_body at the caller's memory and lets the parser fill it, using
  // bytes already in buf_ before the socket. After the first failure, every later call returns
  // that same stored error.
  base::Result<size_t> Read(char* out, size_t n) override {
    if (parser_.is_done()) return 0;
    if (error_) return base::Unexpected(*error_);
    // The interim 100 Continue goes out only when the handler first reads the body, so a handler
    // that never reads never invites the client to send it.
    if (expect_continue_) {
      expect_continue_ = false;
      if (!SendAllNow(c_.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return Failed("write 100 Continue", ErrnoText(errno));
      }
    }
    // The read timeout covers the whole call. If it expires, the monitor shuts the socket, and the
    // resulting error is told apart through c_.expired.
    core_.Arm(c_, core_.opts.read_timeout);
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      error_code ec;
      http::read_some(stream_, buf_, parser_, ec);
      // need_buffer only means the caller's space is full, which is a normal return.
      if (ec == http::error::need_buffer) ec = {};
      // The body size counts down as the parser writes. For example, with n=100 and 40 left, got
      // is 60.
      size_t got = n - parser_.get().body().size;
      if (ec) {
        ServerCore::Disarm(c_);
        return Failed("read request body", c_.expired.load()
                                               ? std::string("i/o timeout")
                                               : ec.message());
      }
      // A pass may consume only framing and yield no body bytes, so the loop reads again until
      // there is data or the body ends.
      if (got > 0 || parser_.is_done()) {
        ServerCore::Disarm(c_);
        // watch_hangup is set here only once the body is complete, matching where the request loop
        // sets it for requests whose body ended early.
        if (parser_.is_done()) c_.watch_hangup.store(true);
        return got;
      }
    }
  }

  // True while the client may still be waiting for "100 Continue".
  bool continue_pending() const { return expect_continue_; }

 private:
  base::Result<size_t> Failed(std::string_view what, const std::string& why) {
    error_ = base::Errorf("%s: %s", what, why);
    return base::Unexpected(*error_);
  }

  ServerCore& core_;
  ConnState& c_;
  FdStream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expect_continue_;
  std::optional<base::Error> error_;
};

// The short replies the server gives by itself before any handler runs.
void ReplyBare(ConnState& c, std::string_view status_and_text) {
  // The status line takes the text up to the first colon, and the body is the whole text. For
  // example, "501 Not Implemented: unsupported transfer encoding" gives the line "HTTP/1.1 501 Not
  // Implemented" with that full string as the body. There is no Content-Length, so the body ends
  // when the connection closes.
  std::string msg = "HTTP/1.1 ";
  msg += status_and_text.substr(0, status_and_text.find(':'));
  msg +=
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n";
  msg += status_and_text;
  SendAllNow(c.fd, msg);
}

}  // namespace

// Serves requests on one connection in turn. It returns false when the connection ended quietly or
// keep-alive stops. It returns true when the stream is left mid-request, either after a bare error
// reply or with request body bytes still unread.
bool ServeConnection(ServerCore& core, ConnState& c) {
  const ServerOptions& opts = core.opts;
  FdStream stream(c.fd);
  beast::flat_buffer buf;
  bool first = true;

  for (;;) {
    // Wait for the first byte of the next request.
    if (buf.size() == 0) {
      // idle is true only while waiting between requests, and a stopping server leaves here
      // instead of starting another request.
      c.idle.store(true);
      if (core.stopping.load()) return false;
      // The first request is under the header timeout from the start. Later ones get the idle
      // timeout until their first byte arrives, then the header timeout again for the rest of the
      // header.
      core.Arm(c, first ? opts.header_timeout : opts.idle_timeout);
      error_code ec;
      size_t n = stream.read_some(buf.prepare(4096), ec);
      ServerCore::Disarm(c);
      c.idle.store(false);
      if (ec || n == 0) return false;
      buf.commit(n);
    }
    first = false;

    Parser parser;
    parser.header_limit(opts.max_header_bytes);
    // The parser gets no body limit because max_body_bytes is enforced on the request body
    // instead.
    parser.body_limit(boost::none);
    core.Arm(c, opts.header_timeout);
    error_code ec;
    http::read_header(stream, buf, parser, ec);
    ServerCore::Disarm(c);
    if (ec) {
      // Time-outs, a closed peer and socket errors end the connection without a reply; only
      // malformed or oversized headers get one.
      if (c.expired.load() || ec == http::error::end_of_stream ||
          ec == boost::asio::error::eof ||
          ec.category() == boost::system::system_category()) {
        return false;
      }
      if (ec == http::error::header_limit) {
        ReplyBare(c, "431 Request Header Fields Too Large");
      } else {
        ReplyBare(c, "400 Bad Request");
      }
      return true;
    }

    auto& msg = parser.get();
    ServerRequest req;
    req.SetMethod(std::string(msg.method_string()));
    req.SetVersion(static_cast<int>(msg.version()));
    if (!req.SetTarget(
            std::string_view(msg.target().data(), msg.target().size()))) {
      ReplyBare(c, "400 Bad Request");
      return true;
    }
    for (const auto& f : msg) {
      req.mutable_headers().Add(
          std::string_view(f.name_string().data(), f.name_string().size()),
          std::string_view(f.value().data(), f.value().size()));
    }
    // Only plain chunking is understood; another coding would leave the
    // body's end unknown and its bytes read as the next request.
    if (req.headers().Has("Transfer-Encoding") &&
        (req.headers().Values("Transfer-Encoding").size() != 1 ||
         !EqualFold(req.Header("Transfer-Encoding"), "chunked"))) {
      ReplyBare(c, "501 Not Implemented: unsupported transfer encoding");
      return true;
    }
    // Beast stores the version as major*10+minor, so 11 is HTTP/1.1, where Host is required.
    if (req.version() >= 11 && !req.headers().Has("Host")) {
      ReplyBare(c, "400 Bad Request: missing required Host header");
      return true;
    }
    req.SetRemoteAddr(c.remote_addr);

    const bool expect_continue =
        req.version() >= 11 && EqualFold(req.Header("Expect"), "100-continue");
    // No Continue is owed when the parser has already finished the body, as for a request without
    // one.
    ConnBody body(core, c, stream, buf, parser,
                  expect_continue && !parser.is_done());
    int64_t length = 0;
    // length is 0 for a finished body, the Content-Length when one is given, and -1 for a chunked
    // body of unknown size.
    if (!parser.is_done()) {
      auto cl = parser.content_length();
      length = cl ? static_cast<int64_t>(*cl) : -1;
    }
    req.body().Reset(&body, length);
    req.body().SetLimit(opts.max_body_bytes);

    // Each request gets its own cancellable context derived from the server's. Storing the cancel
    // on the connection lets ConnWriter::Send cancel the handler when a write fails.
    auto [ctx, cancel] = base::WithCancel(opts.base_context);
    req.SetContext(ctx);
    c.SetCancel(std::move(cancel));
    c.streaming.store(false);
    if (parser.is_done()) c.watch_hangup.store(true);

    ConnWriter w(core, c, req.method() == "HEAD", req.version(),
                 parser.keep_alive());
    // Handler exceptions are logged and turned into a 500 when nothing was sent yet. They never
    // leave the connection loop.
    try {
      core.handler(w, req);
    } catch (const std::exception& e) {
      core.Log(
          base::Sprintf("http: panic serving %s: %s", c.remote_addr, e.what()));
      w.Fail500();
    } catch (...) {
      core.Log(base::Sprintf("http: panic serving %s: unknown exception",
                             c.remote_addr));
      w.Fail500();
    }
    c.watch_hangup.store(false);
    c.ClearCancel();
    c.streaming.store(false);

    // Keep-alive needs a cleanly finished reply, a server that is not stopping and no expired
    // deadline.
    bool keep = w.Finish() && !core.stopping.load() && !c.expired.load();
    if (!parser.is_done()) {
      // An unread body is left alone when the connection closes anyway, or when the client still
      // waits for 100 Continue and may never send the body.
      if (!keep || body.continue_pending()) return true;
      // Read and drop the rest of a small body so the next request can follow.
      char scrap[16384];
      // At most kDrainLimit bytes are drained. For example, a 300 KiB leftover exceeds 256 KiB, so
      // the loop stops with the parser unfinished and the connection ends.
      size_t budget = kDrainLimit;
      while (!parser.is_done() && budget > 0) {
        auto got = body.Read(scrap, std::min(sizeof scrap, budget));
        if (!got) break;
        budget -= *got;
      }
      if (!parser.is_done()) return true;
    }
    if (!keep) return false;
  }
}

}  // namespace kelvo::net::server_internal
