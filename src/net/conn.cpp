// One connection's life: read a request, run the handler, send the reply,
// and again while the connection stays alive.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/format.h"
#include "net/http_date.h"
#include "net/server_internal.h"

namespace kelvo::net::server_internal {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Replies that fit this many bytes go out in one write with a
// Content-Length; beyond it the reply is sent as it grows.
constexpr size_t kReplyBuffer = 64 << 10;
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
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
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

bool SendVec(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

iovec Vec(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// The Date header changes once a second; every reply thread keeps its own.
const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void AppendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string ErrnoText(int err) { return std::strerror(err); }

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(ServerCore& core, ConnState& c, bool head, int version, bool keep_alive)
      : core_(core), c_(c), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || status < 200 || status > 999) {
      // Informational codes are not sent on their own; a second status is
      // a handler bug and the first one stands.
      if (status_ == 0 && status > 999) status_ = 500;
      return;
    }
    status_ = status;
    declared_ = -1;
    std::string_view cl = headers_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char ch : cl) ok = ok && ch >= '0' && ch <= '9' && ((v = v * 10 + (ch - '0')), true);
      if (ok) declared_ = v;
    }
  }

  base::Status Write(std::string_view data) override {
    if (broken_) return base::Unexpected(*error_);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return base::Unexpected(ErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return base::Unexpected(ErrContentLength);
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_ || data.empty()) return base::Ok();
    buf_.append(data);
    if (buf_.size() < kReplyBuffer) return base::Ok();
    return Push(false);
  }

  base::Status Flush() override {
    if (broken_) return base::Unexpected(*error_);
    if (status_ == 0) WriteHeader(200);
    c_.streaming.store(true);
    return Push(false);
  }

  int status() const override { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const override { return status_ != 0; }
  int64_t bytes_written() const override { return written_; }

  bool committed() const { return committed_; }

  // Completes the reply. False when the connection has to close after it.
  bool Finish() {
    if (broken_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      if (!Commit(true)) return false;
    } else {
      if (!Push(true)) return false;
      if (declared_ >= 0 && !head_ && written_ != declared_) close_ = true;
    }
    return !close_;
  }

  // Replaces a reply that was not sent yet with a bare 500.
  void Fail500() {
    close_ = true;
    if (committed_) {
      broken_ = true;
      error_ = base::Error("handler failed");
      return;
    }
    headers_.Clear();
    buf_.clear();
    status_ = 0;
    written_ = 0;
    declared_ = -1;
    WriteError(*this, 500, "Internal Server Error");
  }

 private:
  // Sends the buffered bytes (and the header first when due). `last` ends a
  // chunked body.
  base::Status Push(bool last) {
    if (!committed_) {
      if (!Commit(false)) return base::Unexpected(*error_);
      return base::Ok();
    }
    if (!chunked_) {
      if (buf_.empty()) return base::Ok();
      iovec v[1] = {Vec(buf_)};
      bool ok = Send(v, 1);
      buf_.clear();
      return ok ? base::Ok() : base::Status(base::Unexpected(*error_));
    }
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", buf_.size());
    iovec v[4];
    int count = 0;
    if (!buf_.empty()) {
      v[count++] = {size_line, static_cast<size_t>(n)};
      v[count++] = Vec(buf_);
      v[count++] = Vec("\r\n");
    }
    if (last) v[count++] = Vec("0\r\n\r\n");
    bool ok = count == 0 || Send(v, count);
    buf_.clear();
    return ok ? base::Ok() : base::Status(base::Unexpected(*error_));
  }

  // Sends the status line and header, with what is buffered. `final` means
  // the handler is done, so the length of the whole body is known.
  bool Commit(bool final) {
    committed_ = true;
    const bool body_ok = BodyAllowed(status_);
    int64_t length = -1;
    if (body_ok) {
      if (declared_ >= 0) {
        length = declared_;
      } else if (final) {
        if (!head_ || written_ > 0) length = written_;
      } else if (!head_) {
        if (version_ >= 11) {
          chunked_ = true;
        } else {
          close_ = true;  // an HTTP/1.0 body of unknown length ends at close
        }
      }
      if (!headers_.Has("Content-Type") && !buf_.empty()) {
        headers_.Set("Content-Type", DetectContentType(buf_));
      }
    }
    if (!keep_alive_ || core_.stopping.load() || HasToken(headers_.Get("Connection"), "close")) {
      close_ = true;
    }

    std::string head;
    head.reserve(256);
    head += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    head += ' ';
    head += StatusText(status_);
    head += "\r\n";
    for (const auto& [k, v] : headers_) {
      if (!ValidHeaderName(k) || EqualFold(k, "Content-Length") ||
          EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) {
        continue;
      }
      head += k;
      head += ": ";
      AppendHeaderValue(head, v);
      head += "\r\n";
    }
    if (!headers_.Has("Date")) {
      head += "Date: ";
      head += DateNow();
      head += "\r\n";
    }
    if (length >= 0 && status_ != 204) {
      head += "Content-Length: ";
      head += std::to_string(length);
      head += "\r\n";
    }
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (close_) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";

    iovec v[4];
    int count = 0;
    v[count++] = Vec(head);
    char size_line[24];
    if (!buf_.empty() && body_ok && !head_) {
      if (chunked_) {
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", buf_.size());
        v[count++] = {size_line, static_cast<size_t>(n)};
        v[count++] = Vec(buf_);
        v[count++] = Vec("\r\n");
      } else {
        v[count++] = Vec(buf_);
      }
    }
    bool ok = Send(v, count);
    buf_.clear();
    return ok;
  }

  bool Send(iovec* v, int count) {
    core_.Arm(c_, core_.opts.write_timeout);
    bool ok = SendVec(c_.fd, v, count);
    int err = errno;
    ServerCore::Disarm(c_);
    if (!ok) {
      broken_ = true;
      close_ = true;
      error_ = base::Errorf("write response: %s",
                            c_.expired.load() ? std::string("i/o timeout") : ErrnoText(err));
      c_.CancelRequest();
    }
    return ok;
  }

  ServerCore& core_;
  ConnState& c_;
  const bool head_;
  const int version_;
  const bool keep_alive_;
  Headers headers_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool broken_ = false;
  std::optional<base::Error> error_;
};

using Parser = http::request_parser<http::buffer_body>;

// The request body, straight from the socket through Beast's parser.
class ConnBody final : public BodySource {
 public:
  ConnBody(ServerCore& core, ConnState& c, FdStream& stream, beast::flat_buffer& buf,
           Parser& parser, bool expect_continue)
      : core_(core),
        c_(c),
        stream_(stream),
        buf_(buf),
        parser_(parser),
        expect_continue_(expect_continue) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    if (parser_.is_done()) return 0;
    if (error_) return base::Unexpected(*error_);
    if (expect_continue_) {
      expect_continue_ = false;
      if (!SendAllNow(c_.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return Failed("write 100 Continue", ErrnoText(errno));
      }
    }
    core_.Arm(c_, core_.opts.read_timeout);
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      error_code ec;
      http::read_some(stream_, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - parser_.get().body().size;
      if (ec) {
        ServerCore::Disarm(c_);
        return Failed("read request body",
                      c_.expired.load() ? std::string("i/o timeout") : ec.message());
      }
      if (got > 0 || parser_.is_done()) {
        ServerCore::Disarm(c_);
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
  std::string msg = "HTTP/1.1 ";
  msg += status_and_text.substr(0, status_and_text.find(':'));
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += status_and_text;
  SendAllNow(c.fd, msg);
}

}  // namespace

bool SendAllNow(int fd, std::string_view data) {
  iovec v[1] = {Vec(data)};
  return SendVec(fd, v, 1);
}

bool ServeConnection(ServerCore& core, ConnState& c) {
  const ServerOptions& opts = core.opts;
  FdStream stream(c.fd);
  beast::flat_buffer buf;
  bool first = true;

  for (;;) {
    // Wait for the first byte of the next request.
    if (buf.size() == 0) {
      c.idle.store(true);
      if (core.stopping.load()) return false;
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
    parser.body_limit(boost::none);
    core.Arm(c, opts.header_timeout);
    error_code ec;
    http::read_header(stream, buf, parser, ec);
    ServerCore::Disarm(c);
    if (ec) {
      if (c.expired.load() || ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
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
    Request req;
    req.SetMethod(std::string(msg.method_string()));
    req.SetVersion(static_cast<int>(msg.version()));
    if (!req.SetTarget(std::string_view(msg.target().data(), msg.target().size()))) {
      ReplyBare(c, "400 Bad Request");
      return true;
    }
    for (const auto& f : msg) {
      req.mutable_headers().Add(std::string_view(f.name_string().data(), f.name_string().size()),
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
    if (req.version() >= 11 && !req.headers().Has("Host")) {
      ReplyBare(c, "400 Bad Request: missing required Host header");
      return true;
    }
    req.SetRemoteAddr(c.remote_addr);

    const bool expect_continue =
        req.version() >= 11 && EqualFold(req.Header("Expect"), "100-continue");
    ConnBody body(core, c, stream, buf, parser, expect_continue && !parser.is_done());
    int64_t length = 0;
    if (!parser.is_done()) {
      auto cl = parser.content_length();
      length = cl ? static_cast<int64_t>(*cl) : -1;
    }
    req.body().Reset(&body, length);
    req.body().SetLimit(opts.max_body_bytes);

    auto [ctx, cancel] = base::WithCancel(opts.base_context);
    req.SetContext(ctx);
    c.SetCancel(std::move(cancel));
    c.streaming.store(false);
    if (parser.is_done()) c.watch_hangup.store(true);

    ConnWriter w(core, c, req.method() == "HEAD", req.version(), parser.keep_alive());
    try {
      core.handler(w, req);
    } catch (const std::exception& e) {
      core.Log(base::Sprintf("http: panic serving %s: %s", c.remote_addr, e.what()));
      w.Fail500();
    } catch (...) {
      core.Log(base::Sprintf("http: panic serving %s: unknown exception", c.remote_addr));
      w.Fail500();
    }
    c.watch_hangup.store(false);
    c.ClearCancel();
    c.streaming.store(false);

    bool keep = w.Finish() && !core.stopping.load() && !c.expired.load();
    if (!parser.is_done()) {
      if (!keep || body.continue_pending()) return true;
      // Read and drop the rest of a small body so the next request can follow.
      char scrap[16384];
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
