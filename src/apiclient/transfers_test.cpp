// The raw transfers: file upload, file download, runner-binary download.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "apiclient/client.h"
#include "base/crypto.h"
#include "base/files.h"
#include "net/testkit.h"

namespace kelvo::apiclient {
namespace {

using namespace std::chrono_literals;
using base::Context;
using net::testkit::FakeServer;

// Holds a unique directory under the test temp dir and deletes it with all its contents when it
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "/apiclient_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl holds the created name only when
    // the call succeeds; on failure path_ is empty and the destructor removes nothing.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string File(std::string_view name, std::string_view data) const {
    std::string p = path_ + "/" + std::string(name);
    // A failed write is recorded as a non-fatal test failure, and the path is returned anyway.
    EXPECT_TRUE(base::WriteFile(p, data, 0644));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A writer that keeps what it is given.
Writer Into(std::string* out) {
  // Appends every chunk in order and never fails, so a transfer is never stopped from the writer's
  // side. The string behind `out` must outlive the writer.
  return [out](std::string_view chunk) -> base::Status {
    out->append(chunk);
    return base::Ok();
  };
}

// Destroying the server right after reading its URL leaves an address where nothing listens, and
// the tests below expect calls to it to fail.
std::string ClosedURL() {
  auto server = std::make_unique<FakeServer>();
  std::string url = server->URL();
  server.reset();
  return url;
}

TEST(UploadTest, StreamsTheFileWithItsQuery) {
  TempDir dir;
  std::string path = dir.File("notes.txt", "file body\n");
  struct Case {
    const char* name;
    std::string task, fname, kind, src;
    std::string want_target;
  };
  // The first case shows the keys sorted by byte order and values escaped form-style, with space
  // as "+", ':' as %3A and '/' as %2F. The second shows empty task and kind still sent while an
  // empty source leaves out src.
  const Case cases[] = {
      {"every key, escaped, in key order", "t1", "my notes.txt", "input",
       "host:/tmp/a b",
       "/files?kind=input&name=my+notes.txt&src=host%3A%2Ftmp%2Fa+b&task=t1"},
      {"empty values still sent; no source, no src", "", "n", "", "",
       "/files?kind=&name=n&task="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault(
        {.status = 200,
         .body =
             R"({"id":"f1","taskId":"t1","name":"n","size":10,"mode":"inline"})"});
    // Arguments go in the order task, file name, kind, local path, source.
    auto file =
        NewClient(server.URL(), "tok")
            .UploadInlineFile(Context(), c.task, c.fname, c.kind, path, c.src);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->id, "f1");
    EXPECT_EQ(file->size, 10);
    // at(0) throws if no request arrived, and gtest reports that as a failure.
    auto req = server.Requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.want_target);
    EXPECT_EQ(req.body, "file body\n");
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");
    // Chunked with no Content-Length means the body is sent without its size being stated first.
    EXPECT_EQ(req.headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(req.headers.Has("Content-Length"));
  }
}

TEST(UploadTest, Failures) {
  TempDir dir;
  std::string path = dir.File("a", "x");
  FakeServer server;
  Client client = NewClient(server.URL(), "");

  // The open error comes back before anything is sent, so the server sees no request.
  auto missing = client.UploadInlineFile(Context(), "t", "n", "",
                                         dir.path() + "/nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + dir.path() + "/nope: no such file or directory");
  EXPECT_EQ(server.RequestCount(), 0u);

  // The coordinator's reason is not read.
  server.SetDefault({.status = 400, .body = "name is required"});
  auto refused = client.UploadInlineFile(Context(), "t", "", "", path, "");
  ASSERT_FALSE(refused);
  // Only the status appears; the reply body is not in the text.
  EXPECT_EQ(refused.error().text(), "upload file: status 400");

  server.SetDefault({.status = 200, .body = "not json"});
  auto garbled = client.UploadInlineFile(Context(), "t", "n", "", path, "");
  ASSERT_FALSE(garbled);
  // With a 200, the JSON decoder's own message is returned without the "upload file:" prefix.
  EXPECT_EQ(garbled.error().text(),
            "invalid character 'o' in literal null (expecting 'u')");

  auto refused_conn = NewClient(ClosedURL(), "")
                          .UploadInlineFile(Context(), "t", "n", "", path, "");
  ASSERT_FALSE(refused_conn);
  // Only the prefix is fixed; the rest is the transport's text for the failed connection.
  EXPECT_TRUE(refused_conn.error().text().starts_with("upload file: Post "))
      << refused_conn.error().text();
}

// An HTTP/1.1 server on a plain socket that reads one chunked request and
// throws the body away as it arrives, so the test process holds none of it.
class SinkServer {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
  // The backlog is 1 because only one request is served. port_ is set before the thread starts.
  SinkServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SinkServer() {
    // Shutting down the listening socket is meant to end an accept that is still waiting, so the
    // join can return even if no client connected.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  int64_t received() const { return received_; }

 private:
  // Collects bytes only until the header's blank line is found. After that it counts body bytes
  // and keeps just the last few to spot the chunked terminator. received_ includes the chunk
  // framing bytes too, so it is at least the file size.
  void Serve() {
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string tail;
    char buf[1 << 16];
    bool head_done = false;
    while (true) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      std::string_view got(buf, static_cast<size_t>(n));
      if (!head_done) {
        tail += got;
        size_t end = tail.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_done = true;
        received_ += static_cast<int64_t>(tail.size() - end - 4);
        tail = tail.substr(end + 4);
      } else {
        received_ += n;
        tail += got;
      }
      // Keeping 8 bytes is enough to hold the 5-byte "0\r\n\r\n" when it is split across two
      // reads.
      if (tail.size() > 8) tail = tail.substr(tail.size() - 8);
      if (tail.ends_with("0\r\n\r\n")) break;
    }
    // The reply is fixed whatever was sent; its size matches kSize in the test below.
    std::string body = R"({"id":"big","size":209715200})";
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(conn, reply.data(), reply.size());
    close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int64_t> received_{0};
};

// ru_maxrss is in kilobytes here, hence × 1024. It is a peak that never falls, so a difference
// shows how far the peak grew.
int64_t PeakRSSBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

TEST(UploadTest, LargeFileIsStreamedNotHeld) {
  // 200 << 20 = 209715200 bytes, or 200 MiB.
  constexpr int64_t kSize = int64_t{200} << 20;
  TempDir dir;
  std::string path = dir.path() + "/big.bin";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file to kSize without writing data.
  ASSERT_EQ(ftruncate(fd, kSize), 0);  // sparse: reads as zeros, costs no disk
  close(fd);

  SinkServer sink;
  int64_t peak_before = PeakRSSBytes();
  auto file = NewClient(sink.URL(), "tok")
                  .UploadInlineFile(Context(), "t", "big.bin", "", path, "");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->id, "big");
  EXPECT_GE(sink.received(), kSize);
  // A peak rise under 48 MiB for a 200 MiB file shows the upload never held the whole file.
  EXPECT_LT(PeakRSSBytes() - peak_before, int64_t{48} << 20);
}

TEST(DownloadTest, RoundTripOfRandomBytes) {
  std::string data(3 << 20, '\0');
  // The fixed seed makes the 3 MiB of bytes the same on every run.
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  FakeServer server;
  // Several pieces, so the writer sees the body as it arrives.
  server.SetDefault(
      {.status = 200,
       .headers = {{"X-File-Name", "report v2.bin"},
                   {"X-File-Sha256", base::Sha256Hex(data)}},
       .chunks = {data.substr(0, 1 << 20), data.substr(1 << 20)}});
  std::string got;
  int writes = 0;
  auto name = NewClient(server.URL(), "tok")
                  .DownloadFile(Context(), "f 1/2",
                                [&](std::string_view chunk) -> base::Status {
                                  ++writes;
                                  got.append(chunk);
                                  return base::Ok();
                                });
  ASSERT_TRUE(name) << name.error().text();
  // The returned name comes from X-File-Name.
  EXPECT_EQ(*name, "report v2.bin");
  EXPECT_TRUE(got == data);
  EXPECT_GT(writes, 1);
  auto req = server.Requests().at(0);
  // The id is escaped as one path segment: space becomes %20 and '/' becomes %2F, so it cannot
  // split the path.
  EXPECT_EQ(req.target, "/files/f%201%2F2");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");
}

TEST(DownloadTest, Failures) {
  FakeServer server;
  std::string got;
  server.SetDefault({.status = 404, .body = "file not found"});
  auto missing =
      NewClient(server.URL(), "").DownloadFile(Context(), "f1", Into(&got));
  ASSERT_FALSE(missing);
  // On an error status the writer is never called, so `got` stays empty.
  EXPECT_EQ(missing.error().text(), "download file: status 404");
  EXPECT_EQ(got, "");

  auto refused =
      NewClient(ClosedURL(), "").DownloadFile(Context(), "f1", Into(&got));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("download file: Get "))
      << refused.error().text();

  auto bad_base =
      NewClient("ftp://h", "").DownloadFile(Context(), "f1", Into(&got));
  ASSERT_FALSE(bad_base);
  // The bad scheme fails before any connection, and this text has no "download file:" prefix,
  // unlike the refused connection.
  EXPECT_EQ(bad_base.error().text(),
            R"(Get "ftp://h/files/f1": unsupported protocol scheme "ftp")");

  server.SetDefault({.status = 200, .body = "data"});
  auto disk_full = NewClient(server.URL(), "")
                       .DownloadFile(Context(), "f1", [](std::string_view) {
                         return base::Status(base::Unexpected(base::Error(
                             "write out: no space left on device")));
                       });
  ASSERT_FALSE(disk_full);
  // The writer's error comes back exactly as the writer made it.
  EXPECT_EQ(disk_full.error().text(), "write out: no space left on device");
}

// The time-out bounds the whole transfer: a download still running when it
// passes fails with the transport's own text, after part was written.
TEST(DownloadTest, TimeOutCutsATransferShort) {
  FakeServer server;
  server.SetDefault(
      {.status = 200, .chunks = {"first part"}, .hold_open = true});
  std::string got;
  auto name = NewClient(server.URL(), "", ClientOptions{.timeout = 300ms})
                  .DownloadFile(Context(), "f1", Into(&got));
  ASSERT_FALSE(name);
  EXPECT_EQ(got, "first part");
  EXPECT_TRUE(name.error().text().starts_with("Get \"" + server.URL() +
                                              "/files/f1\": "))
      << name.error().text();
  EXPECT_NE(name.error().text().find("Client.Timeout"), std::string::npos)
      << name.error().text();
}

TEST(RunnerBinaryTest, Outcomes) {
  struct Case {
    const char* name;
    net::testkit::Reply reply;
    bool writer_fails;
    std::string want;  // the digest, or the error text
    bool ok;
  };
  // The digest comes from X-Runner-Sha256, and a missing header gives "" while the call still
  // succeeds. A refusal with a body shows that body without its trailing newline, one without a
  // body shows "unexpected status", and a failing writer is prefixed "stream runner binary:".
  const Case cases[] = {
      {"served",
       {.status = 200,
        .headers = {{"X-Runner-Sha256", "ab12"}},
        .body = "ELF..."},
       false,
       "ab12",
       true},
      {"served without a digest",
       {.status = 200, .body = "ELF..."},
       false,
       "",
       true},
      {"refused with a reason",
       {.status = 404, .body = "no runner binary configured\n"},
       false,
       "download runner binary: 404: no runner binary configured",
       false},
      {"refused without one",
       {.status = 503},
       false,
       "download runner binary: unexpected status 503",
       false},
      {"the copy fails",
       {.status = 200, .body = "ELF..."},
       true,
       "stream runner binary: write out: disk full",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault(c.reply);
    std::string got;
    Writer out = Into(&got);
    if (c.writer_fails) {
      // This writer replaces the collecting one, so `got` stays empty; it is checked only in the
      // cases that succeed.
      out = [](std::string_view) {
        return base::Status(
            base::Unexpected(base::Error("write out: disk full")));
      };
    }
    auto sha =
        NewClient(server.URL(), "tok").DownloadRunnerBinary(Context(), out);
    // Checked before the outcome, so every case verifies the path and the auth header.
    EXPECT_EQ(server.Requests().at(0).target, "/runner/binary");
    EXPECT_EQ(server.Requests().at(0).headers.Get("Authorization"),
              "Bearer tok");
    if (c.ok) {
      ASSERT_TRUE(sha) << sha.error().text();
      EXPECT_EQ(*sha, c.want);
      EXPECT_EQ(got, "ELF...");
    } else {
      ASSERT_FALSE(sha);
      EXPECT_EQ(sha.error().text(), c.want);
    }
  }
  auto refused = NewClient(ClosedURL(), "")
                     .DownloadRunnerBinary(Context(), [](std::string_view) {
                       return base::Ok();
                     });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("download runner binary: Get "))
      << refused.error().text();
}

}  // namespace
}  // namespace kelvo::apiclient
