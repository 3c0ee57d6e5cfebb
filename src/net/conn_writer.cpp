/*
 * Implements the reply side of a connection. ConnWriter keeps the status, headers and body bytes
 * in memory, and Commit sends the status line and header together with the buffer when the handler
 * finishes, flushes, or fills kReplyBuffer. If the length is unknown at an early commit, HTTP/1.1
 * bodies continue as chunks and HTTP/1.0 bodies end by closing. All writer output passes through
 * Send, which arms the write timeout and, on failure, marks the writer broken and cancels the
 * request.
 */
#include "net/conn_writer.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "net/http_date.h"

namespace kelvo::net::server_internal {
namespace {

// Replies that fit this many bytes go out in one write with a
// Content-Length; beyond it the reply is sent as it grows.
constexpr size_t kReplyBuffer = 64 << 10;

// The iovec only views the string, so the string must outlive the send. The const_cast exists
// because iovec holds a non-const pointer.
iovec Vec(std::string_view s) {
  return {const_cast<char*>(s.data()), s.size()};
}

// The Date header changes once a second; every reply thread keeps its own.
const std::string& DateNow() {
  // thread_local avoids any locking, and each thread reformats the date only when the second
  // changes.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

bool BodyAllowed(int status) {
  // 1xx, 204 and 304 replies carry no body.
  return !(status < 200 || status == 204 || status == 304);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Control bytes, space, non-ASCII bytes and colon are refused so a name cannot break the
    // header line.
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void AppendHeaderValue(std::string& out, std::string_view v) {
  // CR and LF become spaces, so a value cannot start a new header line.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::string ErrnoText(int err) { return std::strerror(err); }

bool SendVec(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // This skips buffers that were fully sent and moves into the partly sent one. For example,
    // with buffers of 10 and 20 bytes and 15 bytes sent, the second buffer resumes 5 bytes in with
    // 15 bytes left.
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

bool SendAllNow(int fd, std::string_view data) {
  iovec v[1] = {Vec(data)};
  return SendVec(fd, v, 1);
}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0 || status < 200 || status > 999) {
    // Informational codes are not sent on their own; a second status is
    // a handler bug and the first one stands.
    if (status_ == 0 && status > 999) status_ = 500;
    return;
  }
  status_ = status;
  // Only a Content-Length of 1 to 18 digits, present when WriteHeader runs, becomes the declared
  // length; 18 digits cannot overflow int64. Anything else leaves -1, meaning unknown.
  declared_ = -1;
  std::string_view cl = headers_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    bool ok = cl.size() <= 18;
    for (char ch : cl)
      ok = ok && ch >= '0' && ch <= '9' && ((v = v * 10 + (ch - '0')), true);
    if (ok) declared_ = v;
  }
}

base::Status ConnWriter::Write(std::string_view data) {
  if (broken_) return base::Unexpected(*error_);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed(status_)) return base::Unexpected(ErrBodyNotAllowed);
  // A write that would pass the declared length is refused in full. For example, with 10 declared
  // and 8 written, a 3-byte write fails.
  if (declared_ >= 0 &&
      written_ + static_cast<int64_t>(data.size()) > declared_) {
    return base::Unexpected(ErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  // HEAD replies count bytes toward the length but buffer none.
  if (head_ || data.empty()) return base::Ok();
  buf_.append(data);
  if (buf_.size() < kReplyBuffer) return base::Ok();
  return Push(false);
}

base::Status ConnWriter::Flush() {
  if (broken_) return base::Unexpected(*error_);
  if (status_ == 0) WriteHeader(200);
  // Flush commits even with an empty buffer, so the header goes out and, with no declared length,
  // later bytes are chunked on HTTP/1.1.
  c_.streaming.store(true);
  return Push(false);
}

bool ConnWriter::Finish() {
  if (broken_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    // A reply shorter than its declared length can only end with the
    // connection: kept open, the client would wait for the missing bytes.
    if (declared_ >= 0 && !head_ && BodyAllowed(status_) && written_ != declared_) {
      close_ = true;
    }
    if (!Commit(true)) return false;
  } else {
    if (!Push(true)) return false;
    // After an early commit the header already stated the length, so a mismatch can only be
    // handled by closing.
    if (declared_ >= 0 && !head_ && written_ != declared_) close_ = true;
  }
  return !close_;
}

void ConnWriter::Fail500() {
  close_ = true;
  // Once bytes are on the wire the reply cannot be replaced, and marking the writer broken makes
  // Finish report that the connection must close.
  if (committed_) {
    broken_ = true;
    error_ = base::Error("handler failed");
    return;
  }
  // Everything the handler set is dropped so the 500 is built from a clean start.
  headers_.Clear();
  buf_.clear();
  status_ = 0;
  written_ = 0;
  declared_ = -1;
  WriteError(*this, 500, "Internal Server Error");
}

base::Status ConnWriter::Push(bool last) {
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
  // Chunk sizes are written in hex; for example, 300 bytes gives "12c\r\n".
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", buf_.size());
  iovec v[4];
  int count = 0;
  if (!buf_.empty()) {
    v[count++] = {size_line, static_cast<size_t>(n)};
    v[count++] = Vec(buf_);
    v[count++] = Vec("\r\n");
  }
  // The last push appends the zero-size chunk and the empty trailer that end the body.
  if (last) v[count++] = Vec("0\r\n\r\n");
  bool ok = count == 0 || Send(v, count);
  buf_.clear();
  return ok ? base::Ok() : base::Status(base::Unexpected(*error_));
}

bool ConnWriter::Commit(bool final) {
  committed_ = true;
  const bool body_ok = BodyAllowed(status_);
  int64_t length = -1;
  if (body_ok) {
    // A declared length always wins. At the final commit, the bytes written become the length; for
    // HEAD this applies only when the handler wrote some, since nothing was buffered. An early
    // commit of unknown length chunks on HTTP/1.1 or closes on HTTP/1.0.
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
    // Content-Type is derived from the buffered bytes only when the handler set none and bytes
    // exist.
    if (!headers_.Has("Content-Type") && !buf_.empty()) {
      headers_.Set("Content-Type", DetectContentType(buf_));
    }
  }
  if (!keep_alive_ || core_.stopping.load() ||
      HasToken(headers_.Get("Connection"), "close")) {
    close_ = true;
  }

  std::string head;
  head.reserve(256);
  head += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status_);
  head += ' ';
  head += StatusText(status_);
  head += "\r\n";
  // Framing headers from the handler are skipped here and written below from the writer's own
  // state, so the sent framing follows how the body is actually sent.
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
  // A 204 reply gets no Content-Length even when one was declared.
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
      int n =
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", buf_.size());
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

bool ConnWriter::Send(iovec* v, int count) {
  core_.Arm(c_, core_.opts.write_timeout);
  bool ok = SendVec(c_.fd, v, count);
  // errno is saved before Disarm runs, because later calls could overwrite it.
  int err = errno;
  ServerCore::Disarm(c_);
  if (!ok) {
    broken_ = true;
    close_ = true;
    error_ = base::Errorf("write response: %s", c_.expired.load()
                                                    ? std::string("i/o timeout")
                                                    : ErrnoText(err));
    // Cancelling the request's context lets the handler notice that the reply can no longer be
    // delivered.
    c_.CancelRequest();
  }
  return ok;
}

}  // namespace kelvo::net::server_internal
