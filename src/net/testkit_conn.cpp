// The plain socket client of the test kit.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>

#include "base/format.h"
#include "net/testkit.h"

namespace kelvo::net::testkit {
namespace {

namespace http = boost::beast::http;

// Reads errno at the moment of the call, so callers must take the text before any other call that
// can change errno.
std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

// Splits at the last colon so an IPv6 "[::1]:8080" keeps its inner colons. AI_NUMERICHOST means a
// name such as "localhost" is not resolved and fails in getaddrinfo. Only the first address
// returned is tried.
base::Result<TestConn> TestConn::Dial(std::string_view address,
                                      base::Duration timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail("dial %s: missing port", address);
  std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  // "[::1]" becomes "::1"; only the first character is checked before both ends are cut off.
  if (host.size() >= 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return base::Fail("dial %s: %s", address, ::gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return base::Fail("dial %s: %s", address, ErrnoText());
  }
  // `secs` counts microseconds: 2.5 s gives 2500000, which splits into tv{2, 500000}. The limit
  // applies to each send and recv call, not to the whole exchange.
  auto secs =
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(secs / 1000000),
             static_cast<suseconds_t>(secs % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // TCP_NODELAY sends a small request at once instead of waiting to coalesce it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The addrinfo list is freed only after connect, because connect still reads res->ai_addr.
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    // errno is copied before close, which could overwrite it.
    std::string why = ErrnoText();
    ::close(fd);
    return base::Fail("dial %s: %s", address, why);
  }
  return TestConn(fd);
}

// The moved-from object is left holding -1, so its destructor's Close does nothing.
TestConn::TestConn(TestConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

TestConn& TestConn::operator=(TestConn&& other) noexcept {
  // Without the self-check, Close would shut this fd and then take back -1 from itself.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

TestConn::~TestConn() { Close(); }

// Loops because send may write only part of the buffer; EINTR retries. MSG_NOSIGNAL makes a write
// to a peer that has gone fail with an error instead of raising SIGPIPE.
base::Status TestConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("send: %s", ErrnoText());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Bytes already buffered by ReadResponse or PeekClosed come out first, before the socket is read
// again; an empty result means the peer closed.
base::Result<std::string> TestConn::ReadSome() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  return Recv();
}

base::Result<std::string> TestConn::Recv() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero bytes is returned as an empty string, which callers treat as EOF.
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows up as EAGAIN; WaitClosed matches this exact text.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return base::Fail("read: timed out");
    return base::Fail("read: %s", ErrnoText());
  }
}

// Feeds pending_ into a Beast parser and reads more whenever it asks for more. Bytes after the end
// of this response stay in pending_ for the next read.
base::Result<ClientResponse> TestConn::ReadResponse(bool head) {
  http::response_parser<http::string_body> p;
  // No body limit and a 1 MiB header limit; eager parsing reads the body in the same put call as
  // the header.
  p.body_limit(boost::none);
  p.header_limit(1 << 20);
  p.eager(true);
  // For HEAD the parser expects no body even when Content-Length is present.
  if (head) p.skip(true);
  while (!p.is_done()) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      size_t used =
          p.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      // need_more only means the parser has used what it could; any other code fails.
      if (ec && ec != http::error::need_more)
        return base::Fail("parse reply: %s", ec.message());
      if (p.is_done()) break;
      // Keep feeding while the parser makes progress and bytes remain; with need_more, or nothing
      // used, go back to the socket.
      if (used > 0 && !ec && !pending_.empty()) continue;
    }
    auto got = Recv();
    if (!got) return base::Unexpected(got.error());
    // On EOF, put_eof ends a body that is delimited by the close and reports an error if the
    // message was cut short.
    if (got->empty()) {
      boost::system::error_code ec;
      p.put_eof(ec);
      if (ec) return base::Fail("parse reply: %s", ec.message());
      break;
    }
    pending_ += *got;
  }
  ClientResponse out;
  auto& msg = p.get();
  out.status = static_cast<int>(msg.result_int());
  // Every field is added in order, so repeated headers keep each value.
  for (const auto& f : msg) {
    out.headers.Add(
        std::string_view(f.name_string().data(), f.name_string().size()),
        std::string_view(f.value().data(), f.value().size()));
  }
  out.body = std::move(msg.body());
  return out;
}

// Buffered bytes are dropped, then reads continue until EOF; a timeout gives false, while any
// other read error also counts as closed.
bool TestConn::WaitClosed() {
  pending_.clear();
  for (;;) {
    auto got = ReadSome();
    if (!got) return got.error().text() != "read: timed out";
    if (got->empty()) return true;
  }
}

// Drains what is readable now without blocking and keeps it in pending_; true on EOF or a hard
// error, false once nothing is waiting.
bool TestConn::PeekClosed() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void TestConn::CloseWrite() {
  // A half-close: the peer sees EOF while this side can still read the reply.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TestConn::Close() {
  // Sets -1 afterwards, so later calls and the destructor do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One request per connection, made with Dial's default timeout and sent with "Connection: close".
// A Host header taken from `address` is added unless the caller gave one, and a Content-Length
// only for a non-empty body when the caller set neither length header.
base::Result<ClientResponse> Do(std::string_view address,
                                std::string_view method,
                                std::string_view target, std::string_view body,
                                const HeaderMap& headers) {
  auto conn = TestConn::Dial(address);
  if (!conn) return base::Unexpected(conn.error());
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\n";
  if (!headers.Has("Host")) req += "Host: " + std::string(address) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() && !headers.Has("Content-Length") &&
      !headers.Has("Transfer-Encoding")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  if (auto st = conn->Send(req); !st) return base::Unexpected(st.error());
  // HEAD tells the parser to expect no body.
  return conn->ReadResponse(method == "HEAD");
}

}  // namespace kelvo::net::testkit
