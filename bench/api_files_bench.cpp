// File transfer through the whole coordinator chain against a plain copy
// of the same bytes on the same disk.
//
//   FileTransferVsCopyFloor: a 256 MiB file uploaded over loopback HTTP
//     with authentication on (POST /files, the client streaming it from
//     disk), then downloaded (GET /files/{id}, the client writing it to a
//     file). In the same run, the floors: for the upload, reading the
//     source and writing a copy into the blob directory with the store's
//     buffer size, fsync and rename; for the download, copying the blob to
//     a file. Each of the four is the median of 3 rounds. Counters (MB/s):
//     upload, upload_floor, download, download_floor, sha256, and the
//     ratios upload_ratio and download_ratio. Without SHA instructions the
//     hash bounds the upload, which the sha256 rate shows.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "net/server.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr size_t kStoreBuffer = 64 << 10;  // the blob store's copy buffer
constexpr size_t kClientBuffer = 256 << 10;
constexpr int kRounds = 3;

double MBps(int64_t bytes, double seconds) { return bytes / 1e6 / seconds; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ScratchDir() {
  auto dir = std::filesystem::temp_directory_path() /
             base::Sprintf("kelvo-files-bench-%d", static_cast<int>(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Incompressible bytes from a fixed seed.
bool MakeSource(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> buf(kClientBuffer / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (int64_t done = 0; ok && done < kFileBytes; done += kClientBuffer) {
    for (uint64_t& v : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    ok = WriteAll(fd, reinterpret_cast<const char*>(buf.data()), kClientBuffer);
  }
  ok = fsync(fd) == 0 && ok;
  close(fd);
  return ok;
}

int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads a reply's head; the body bytes read past it stay in `rest`.
// Returns the status and the declared length (-1 when none).
bool ReadHead(int fd, int* status, int64_t* length, std::string* rest) {
  std::string got;
  char buf[4096];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  *status = std::atoi(got.c_str() + 9);
  *length = -1;
  if (auto p = got.find("Content-Length: "); p != std::string::npos && p < end) {
    *length = std::atoll(got.c_str() + p + 16);
  }
  *rest = got.substr(end + 4);
  return true;
}

// Streams the source into POST /files; returns the new file's id.
std::string Upload(uint16_t port, const std::string& token, const std::string& source) {
  int fd = Dial(port);
  int in = open(source.c_str(), O_RDONLY);
  if (fd < 0 || in < 0) return "";
  const std::string head = base::Sprintf(
      "POST /files?name=bench.bin HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer %s\r\n"
      "Content-Length: %d\r\n\r\n",
      token, kFileBytes);
  bool ok = SendAll(fd, head.data(), head.size());
  std::vector<char> buf(kClientBuffer);
  while (ok) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n <= 0) break;
    ok = SendAll(fd, buf.data(), static_cast<size_t>(n));
  }
  close(in);
  int status = 0;
  int64_t length = 0;
  std::string body;
  if (!ok || !ReadHead(fd, &status, &length, &body)) {
    close(fd);
    return "";
  }
  while (static_cast<int64_t>(body.size()) < length) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    body.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  if (status != 200) {
    std::fprintf(stderr, "upload: %d %s\n", status, body.c_str());
    return "";
  }
  auto j = base::ParseJson(body);
  return j ? j->value("id", "") : "";
}

// GET /files/{id} written to `out`; false unless every byte arrived.
bool Download(uint16_t port, const std::string& token, const std::string& id,
              const std::string& out) {
  int fd = Dial(port);
  int dst = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dst < 0) return false;
  const std::string head = base::Sprintf(
      "GET /files/%s HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer %s\r\n\r\n", id, token);
  int status = 0;
  int64_t length = 0;
  std::string rest;
  bool ok = SendAll(fd, head.data(), head.size()) && ReadHead(fd, &status, &length, &rest) &&
            status == 200 && WriteAll(dst, rest.data(), rest.size());
  int64_t got = static_cast<int64_t>(rest.size());
  std::vector<char> buf(kClientBuffer);
  while (ok && got < length) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    ok = WriteAll(dst, buf.data(), static_cast<size_t>(n));
    got += n;
  }
  close(fd);
  close(dst);
  return ok && got == kFileBytes;
}

// Reads `src` and writes it to `dst` through a buffer of `buffer` bytes;
// with `durable`, through a temporary name, fsync and rename as the blob
// store does.
bool CopyFile(const std::string& src, const std::string& dst, size_t buffer, bool durable) {
  const std::string tmp = durable ? dst + ".tmp" : dst;
  int in = open(src.c_str(), O_RDONLY);
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return false;
  std::unique_ptr<char[]> buf(new char[buffer]);
  bool ok = true;
  while (ok) {
    ssize_t n = read(in, buf.get(), buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = WriteAll(out, buf.get(), static_cast<size_t>(n));
  }
  if (durable) ok = fsync(out) == 0 && ok;
  close(in);
  ok = close(out) == 0 && ok;
  if (durable) ok = rename(tmp.c_str(), dst.c_str()) == 0 && ok;
  return ok;
}

template <typename F>
double Seconds(F&& f, bool* ok) {
  const auto start = Clock::now();
  *ok = f() && *ok;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void FileTransferVsCopyFloor(benchmark::State& state) {
  const std::string dir = ScratchDir();
  const std::string source = dir + "/source.bin";
  if (!MakeSource(source)) {
    state.SkipWithError("make source file");
    return;
  }
  auto st = store::Open(dir + "/kelvo.db");
  if (!st || !(*st)->SetBlobDir(dir + "/blobs")) {
    state.SkipWithError("open store");
    return;
  }
  std::shared_ptr<store::Store> store = std::move(*st);
  auto token = store->CreateToken(base::Context{}, "bench-runner", "runner", "");
  if (!token) {
    state.SkipWithError("token");
    return;
  }
  auto api = NewServer(store);
  api->SetAuth(true);
  net::Server http(api->Handler());
  if (!http.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen");
    return;
  }
  http.Start();
  const std::string address = http.Address();
  const uint16_t port = static_cast<uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1));

  std::string digest;
  {
    auto f = std::fopen(source.c_str(), "rb");
    digest.resize(kFileBytes);
    const bool read_ok = f != nullptr && std::fread(digest.data(), 1, kFileBytes, f) ==
                                             static_cast<size_t>(kFileBytes);
    if (f != nullptr) std::fclose(f);
    if (!read_ok) {
      state.SkipWithError("read source");
      return;
    }
  }
  for (auto _ : state) {
    std::vector<double> up, up_floor, down, down_floor, sha;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
      std::string id;
      up.push_back(MBps(kFileBytes, Seconds([&] {
                          id = Upload(port, token->token, source);
                          return !id.empty();
                        },
                                            &ok)));
      up_floor.push_back(MBps(
          kFileBytes,
          Seconds([&] { return CopyFile(source, dir + "/blobs/floor", kStoreBuffer, true); },
                  &ok)));
      down.push_back(MBps(
          kFileBytes,
          Seconds([&] { return Download(port, token->token, id, dir + "/download.bin"); }, &ok)));
      down_floor.push_back(MBps(
          kFileBytes, Seconds([&] {
                        return CopyFile(dir + "/blobs/floor", dir + "/copy.bin", kClientBuffer,
                                        false);
                      },
                                      &ok)));
      sha.push_back(MBps(kFileBytes, Seconds([&] {
                           base::Sha256Stream h;
                           for (int64_t i = 0; i < kFileBytes; i += kStoreBuffer) {
                             h.Update(std::string_view(digest).substr(i, kStoreBuffer));
                           }
                           return h.FinalHex().size() == 64;
                         },
                                             &ok)));
    }
    if (!ok) {
      state.SkipWithError("a transfer or copy failed");
      break;
    }
    const double u = Median(up), uf = Median(up_floor), d = Median(down), df = Median(down_floor);
    state.counters["upload_MBps"] = u;
    state.counters["upload_floor_MBps"] = uf;
    state.counters["download_MBps"] = d;
    state.counters["download_floor_MBps"] = df;
    state.counters["sha256_MBps"] = Median(sha);
    state.counters["upload_ratio"] = u / uf;
    state.counters["download_ratio"] = d / df;
    std::printf(
        "upload %.0f MB/s (floor %.0f, ratio %.2f; target >= 0.5), download %.0f MB/s (floor "
        "%.0f, ratio %.2f; target >= 0.6), sha256 %.0f MB/s\n",
        u, uf, u / uf, d, df, d / df, Median(sha));
  }
  http.Shutdown();
  std::filesystem::remove_all(dir);
}

BENCHMARK(FileTransferVsCopyFloor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvo::api

BENCHMARK_MAIN();
