#include "net/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "net/exchange.h"
#include "net/line_splitter.h"

namespace kelvo::net {

const base::Error ErrStop("stop stream");

namespace {

std::once_flag init_once;
std::string* no_proxy = nullptr;

// Loopback is never proxied, whatever the environment says.
std::string BuildNoProxy() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (base::TrimSpace(list) == "*") return "*";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void GlobalInit() {
  std::call_once(init_once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    no_proxy = new std::string(BuildNoProxy());
  });
}

const char* NoProxyList() { return no_proxy != nullptr ? no_proxy->c_str() : nullptr; }

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (base::EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return base::EqualFoldASCII(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

base::Result<BodyReader> FileBody(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  auto file = std::make_shared<FileCloser>(fd);
  return BodyReader([file, path](char* buf, size_t size) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = read(file->get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Unexpected(base::PathError("read", path, errno));
    }
  });
}

Options Options::Streaming(base::Duration connect_timeout, base::Duration stall) {
  Options opts;
  opts.timeout = base::Duration::zero();
  opts.connect_timeout = connect_timeout;
  opts.low_speed_bytes = 1;
  opts.low_speed_time = stall;
  return opts;
}

struct Client::Impl {
  ConnectionCache cache;
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req,
                                  const Options& opts) const {
  return RunExchange(impl_->cache, ctx, req, opts, ExchangeHooks{});
}

base::Result<Response> Client::Stream(
    const base::Context& ctx, const Request& req, const Options& opts,
    const std::function<base::Status(std::string_view)>& on_data) const {
  ExchangeHooks hooks;
  hooks.stream = [](int status) { return status >= 200 && status < 300; };
  hooks.on_data = on_data;
  return RunExchange(impl_->cache, ctx, req, opts, hooks);
}

base::Result<Response> Client::StreamLines(
    const base::Context& ctx, const Request& req, const Options& opts, size_t max_line,
    const std::function<base::Status(std::string_view)>& on_line) const {
  Options whole = opts;
  whole.keep_partial_body = false;
  LineSplitter lines(max_line);
  bool stopped = false;
  auto deliver = [&](std::string_view line) -> base::Status {
    auto ok = on_line(line);
    if (!ok && base::Is(ok.error(), ErrStop)) stopped = true;
    return ok;
  };
  auto resp =
      Stream(ctx, req, whole, [&](std::string_view chunk) { return lines.Feed(chunk, deliver); });
  if (!resp || stopped || resp->status < 200 || resp->status >= 300) return resp;
  if (auto ok = lines.Finish(deliver); !ok && !stopped) return base::Unexpected(ok.error());
  return resp;
}

base::Result<Download> Client::DownloadToFile(const base::Context& ctx, const Request& req,
                                              const Options& opts,
                                              const std::string& path) const {
  Download out;
  base::Sha256Stream hash;
  std::optional<FileCloser> file;
  ExchangeHooks hooks;
  hooks.stream = [](int status) { return status == 200; };
  hooks.on_head = [&](const Response&) -> base::Status {
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty()) {
      if (auto ok = base::MkdirAll(parent, 0755); !ok) return ok;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
    file.emplace(fd);
    return base::Ok();
  };
  hooks.on_data = [&](std::string_view chunk) -> base::Status {
    hash.Update(chunk);
    out.bytes += static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      ssize_t n = write(file->get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::PathError("write", path, errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  };
  Options whole = opts;
  whole.keep_partial_body = false;
  auto resp = RunExchange(impl_->cache, ctx, req, whole, hooks);
  if (!resp) return base::Unexpected(resp.error());
  if (file) {
    // A file that cannot be closed may not hold what was written.
    if (close(file->release()) != 0 && errno != EINTR) {
      return base::Unexpected(base::PathError("close", path, errno));
    }
    out.sha256 = hash.FinalHex();
  }
  out.response = std::move(*resp);
  return out;
}

}  // namespace kelvo::net
