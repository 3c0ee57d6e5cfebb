#include "net/testkit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/format.h"
#include "net/router.h"

namespace kelvo::net::testkit {
namespace {

namespace http = boost::beast::http;

class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t got = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, got);
    pos_ += got;
    return got;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Plays a scripted reply. Returns early when the request's context ends.
void Play(const Reply& rep, ResponseWriter& w, Request& r) {
  const base::Context& ctx = r.context();
  if (rep.delay > base::Duration::zero() && !ctx.SleepFor(rep.delay)) return;
  for (const auto& [k, v] : rep.headers) w.header().Add(k, v);
  w.WriteHeader(rep.status);
  if (rep.chunks.empty()) {
    (void)w.Write(rep.body);
  } else {
    for (size_t i = 0; i < rep.chunks.size(); ++i) {
      if (i > 0 && rep.chunk_delay > base::Duration::zero() && !ctx.SleepFor(rep.chunk_delay)) {
        return;
      }
      if (!w.Write(rep.chunks[i]) || !w.Flush()) return;
    }
  }
  if (rep.hold_open) {
    (void)w.Flush();
    ctx.WaitUntil(base::SteadyTime::max());
  }
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

void Recorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

base::Status Recorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return base::Ok();
}

base::Status Recorder::Flush() {
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return base::Ok();
}

std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target,
                                    std::string_view body, Headers headers) {
  auto r = std::make_unique<Request>();
  r->SetMethod(std::string(method));
  if (auto st = r->SetTarget(target); !st) {
    std::fprintf(stderr, "testkit: NewRequest: %s\n", st.error().text().c_str());
    std::abort();
  }
  if (!headers.Has("Host")) headers.Set("Host", "example.com");
  if (!body.empty()) headers.Set("Content-Length", std::to_string(body.size()));
  r->mutable_headers() = std::move(headers);
  r->SetRemoteAddr("192.0.2.1:1234");
  r->body().Reset(std::make_unique<StringSource>(std::string(body)),
                  static_cast<int64_t>(body.size()));
  return r;
}

// ---------------------------------------------------------------------------

struct FakeServer::State {
  struct Rule {
    std::vector<Reply> replies;
    Handler handler;
    size_t next = 0;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::shared_ptr<Rule>> rules;
  Reply fallback = NotFoundReply();

  static Reply NotFoundReply() {
    Reply r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.body = "404 page not found\n";
    return r;
  }
  std::shared_ptr<const Router> router;

  // Called with mu held.
  void Rebuild(const std::shared_ptr<State>& self) {
    auto r = std::make_shared<Router>();
    std::weak_ptr<State> weak = self;
    for (const auto& [pattern, rule] : rules) {
      r->Handle(pattern, [weak, rule](ResponseWriter& w, Request& req) {
        auto st = weak.lock();
        if (!st) return;
        Reply reply;
        Handler handler;
        {
          std::lock_guard lock(st->mu);
          if (rule->handler) {
            handler = rule->handler;
          } else if (!rule->replies.empty()) {
            size_t i = std::min(rule->next, rule->replies.size() - 1);
            reply = rule->replies[i];
            if (rule->next < rule->replies.size()) ++rule->next;
          }
        }
        if (handler) {
          handler(w, req);
        } else {
          Play(reply, w, req);
        }
      });
    }
    if (!rules.contains("/")) {
      r->Handle("/", [weak](ResponseWriter& w, Request& req) {
        auto st = weak.lock();
        if (!st) return;
        Reply reply;
        {
          std::lock_guard lock(st->mu);
          reply = st->fallback;
        }
        Play(reply, w, req);
      });
    }
    router = std::move(r);
  }

  void Serve(ResponseWriter& w, Request& r) {
    RecordedRequest rec;
    rec.method = r.method();
    rec.target = r.target();
    rec.path = r.path();
    rec.headers = r.headers();
    rec.remote_addr = r.remote_addr();
    r.body().SetLimit(Body::kUnlimited);
    auto body = r.ReadBody();
    if (!body) {
      WriteError(w, 400, body.error().text());
      return;
    }
    rec.body = *body;
    r.body().Reset(std::make_unique<StringSource>(std::move(*body)),
                   static_cast<int64_t>(rec.body.size()));
    std::shared_ptr<const Router> current;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(rec));
      current = router;
    }
    cv.notify_all();
    current->Serve(w, r);
  }
};

FakeServer::FakeServer(ServerOptions opts) : state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(state_->mu);
    state_->Rebuild(state_);
  }
  std::weak_ptr<State> weak = state_;
  server_ = std::make_unique<Server>(
      [weak](ResponseWriter& w, Request& r) {
        if (auto st = weak.lock()) st->Serve(w, r);
      },
      std::move(opts));
  if (auto st = server_->Listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "testkit: FakeServer: %s\n", st.error().text().c_str());
    std::abort();
  }
  server_->Start();
}

FakeServer::~FakeServer() { Stop(); }

std::string FakeServer::URL() const { return "http://" + server_->Address(); }
std::string FakeServer::Address() const { return server_->Address(); }

void FakeServer::On(std::string_view pattern, Reply reply) {
  OnSequence(pattern, {std::move(reply)});
}

void FakeServer::OnSequence(std::string_view pattern, std::vector<Reply> replies) {
  auto rule = std::make_shared<State::Rule>();
  rule->replies = std::move(replies);
  std::lock_guard lock(state_->mu);
  state_->rules[std::string(pattern)] = std::move(rule);
  state_->Rebuild(state_);
}

void FakeServer::OnHandler(std::string_view pattern, Handler handler) {
  auto rule = std::make_shared<State::Rule>();
  rule->handler = std::move(handler);
  std::lock_guard lock(state_->mu);
  state_->rules[std::string(pattern)] = std::move(rule);
  state_->Rebuild(state_);
}

void FakeServer::SetDefault(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

bool FakeServer::WaitForRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

void FakeServer::Stop() {
  if (server_) server_->Shutdown(base::Duration::zero());
}

// ---------------------------------------------------------------------------

base::Result<TestConn> TestConn::Dial(std::string_view address, base::Duration timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("dial %s: missing port", address);
  std::string host(address.substr(0, colon)), port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail("dial %s: %s", address, ::gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return base::Fail("dial %s: %s", address, ErrnoText());
  }
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(secs / 1000000), static_cast<suseconds_t>(secs % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    std::string why = ErrnoText();
    ::close(fd);
    return base::Fail("dial %s: %s", address, why);
  }
  return TestConn(fd);
}

TestConn::TestConn(TestConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

TestConn& TestConn::operator=(TestConn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

TestConn::~TestConn() { Close(); }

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

base::Result<std::string> TestConn::ReadSome() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  return Recv();
}

base::Result<std::string> TestConn::Recv() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail("read: timed out");
    return base::Fail("read: %s", ErrnoText());
  }
}

base::Result<ClientResponse> TestConn::ReadResponse(bool head) {
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  p.header_limit(1 << 20);
  p.eager(true);
  if (head) p.skip(true);
  while (!p.is_done()) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      size_t used = p.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) return base::Fail("parse reply: %s", ec.message());
      if (p.is_done()) break;
      if (used > 0 && !ec && !pending_.empty()) continue;
    }
    auto got = Recv();
    if (!got) return base::Unexpected(got.error());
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
  for (const auto& f : msg) {
    out.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
  }
  out.body = std::move(msg.body());
  return out;
}

bool TestConn::WaitClosed() {
  pending_.clear();
  for (;;) {
    auto got = ReadSome();
    if (!got) return got.error().text() != "read: timed out";
    if (got->empty()) return true;
  }
}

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
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TestConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<ClientResponse> Do(std::string_view address, std::string_view method,
                                std::string_view target, std::string_view body,
                                const Headers& headers) {
  auto conn = TestConn::Dial(address);
  if (!conn) return base::Unexpected(conn.error());
  std::string req;
  req += method;
  req += ' ';
  req += target;
  req += " HTTP/1.1\r\n";
  if (!headers.Has("Host")) req += "Host: " + std::string(address) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() && !headers.Has("Content-Length") && !headers.Has("Transfer-Encoding")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  if (auto st = conn->Send(req); !st) return base::Unexpected(st.error());
  return conn->ReadResponse(method == "HEAD");
}

}  // namespace kelvo::net::testkit
