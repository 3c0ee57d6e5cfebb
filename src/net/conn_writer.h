// The reply side of a server connection. Internal to net/.
#ifndef KELVO_NET_CONN_WRITER_H_
#define KELVO_NET_CONN_WRITER_H_

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/response.h"
#include "net/server_internal.h"

namespace kelvo::net::server_internal {

// The ResponseWriter of a connection: buffers a reply and sends it with its
// length, or as chunks once the handler flushes or the reply outgrows the
// buffer. Belongs to the connection's thread.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(ServerCore& core, ConnState& c, bool head, int version,
             bool keep_alive)
      : core_(core),
        c_(c),
        head_(head),
        version_(version),
        keep_alive_(keep_alive) {}

  HeaderMap& header() override { return headers_; }

  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;

  int status() const override { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const override { return status_ != 0; }
  int64_t bytes_written() const override { return written_; }

  bool committed() const { return committed_; }

  // Completes the reply. False when the connection has to close after it.
  bool Finish();

  // Replaces a reply that was not sent yet with a bare 500.
  void Fail500();

 private:
  // Sends the buffered bytes (and the header first when due). `last` ends a
  // chunked body.
  base::Status Push(bool last);

  // Sends the status line and header, with what is buffered. `final` means
  // the handler is done, so the length of the whole body is known.
  bool Commit(bool final);

  bool Send(iovec* v, int count);

  ServerCore& core_;
  ConnState& c_;
  const bool head_;
  const int version_;
  const bool keep_alive_;
  HeaderMap headers_;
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

// Sends every byte of the buffers; false on an error (errno tells which).
bool SendVec(int fd, iovec* iov, int count);

}  // namespace kelvo::net::server_internal

#endif  // KELVO_NET_CONN_WRITER_H_
