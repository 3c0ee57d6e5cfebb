/*
 * Implements the test helpers: a response writer that keeps the reply in memory, a builder for
 * synthetic server requests, and a fake HTTP server that records requests and answers from
 * scripts. All script and log data live in one shared State guarded by a single mutex. Each script
 * change rebuilds an immutable Router whose handlers hold only weak references to that State, so
 * they do nothing once it is gone. Every incoming request is first recorded with its fully read
 * body, then answered by the in-turn list when one is set, otherwise by the current router.
 */
#include "net/testkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "net/router.h"

namespace kelvo::net::testkit {
namespace {

// Serves a fixed string as a request body by advancing a cursor; once the data is used up, each
// Read returns 0.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap: 10 bytes read 4 at a time
    // give 4, 4, 2, then 0.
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
void Play(const Reply& rep, ResponseWriter& w, ServerRequest& r) {
  const base::Context& ctx = r.context();
  // SleepFor returning false means the context ended first, so nothing at all is written.
  if (rep.delay > base::Duration::zero() && !ctx.SleepFor(rep.delay)) return;
  for (const auto& [k, v] : rep.headers) w.header().Add(k, v);
  w.WriteHeader(rep.status);
  if (rep.chunks.empty()) {
    (void)w.Write(rep.body);
  } else {
    for (size_t i = 0; i < rep.chunks.size(); ++i) {
      // The pause comes only between chunks, never before the first one.
      if (i > 0 && rep.chunk_delay > base::Duration::zero() &&
          !ctx.SleepFor(rep.chunk_delay)) {
        return;
      }
      // A failed write or flush means the client is gone, so the remaining chunks are dropped.
      if (!w.Write(rep.chunks[i]) || !w.Flush()) return;
    }
  }
  if (rep.hold_open) {
    (void)w.Flush();
    // A deadline of max never arrives, so this returns only when the request's context ends.
    ctx.WaitUntil(base::SteadyTime::max());
  }
}

}  // namespace

void Recorder::WriteHeader(int status) {
  // The first status wins and later calls are ignored, matching a real writer whose header is
  // already sent.
  if (status_ == 0) status_ = status;
}

base::Status Recorder::Write(std::string_view data) {
  // Writing before WriteHeader commits an implicit 200, the same value status() reports.
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return base::Ok();
}

base::Status Recorder::Flush() {
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return base::Ok();
}

std::unique_ptr<ServerRequest> NewRequest(std::string_view method,
                                          std::string_view target,
                                          std::string_view body,
                                          HeaderMap headers) {
  auto r = std::make_unique<ServerRequest>();
  r->SetMethod(std::string(method));
  // A bad target is a broken test, so the process aborts rather than returning an error.
  if (auto st = r->SetTarget(target); !st) {
    std::fprintf(stderr, "testkit: NewRequest: %s\n",
                 st.error().text().c_str());
    std::abort();
  }
  if (!headers.Has("Host")) headers.Set("Host", "example.com");
  // With an empty body, no Content-Length is added and any the caller passed is kept.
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
    // Index of the next reply; it stops at replies.size(), so the last reply repeats.
    size_t next = 0;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::shared_ptr<Rule>> rules;
  Reply fallback = NotFoundReply();
  std::vector<Reply> in_turn;  // when not empty, answers every request
  size_t in_turn_next = 0;

  static Reply NotFoundReply() {
    Reply r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.body = "404 page not found\n";
    return r;
  }
  // Replaced whole on each rebuild; Serve copies it under mu, so a request in flight keeps using
  // the router it started with.
  std::shared_ptr<const Router> router;

  // Called with mu held.
  void Rebuild(const std::shared_ptr<State>& self) {
    auto r = std::make_shared<Router>();
    std::weak_ptr<State> weak = self;
    for (const auto& [pattern, rule] : rules) {
      // The rule is captured by shared_ptr, so a replaced rule still finishes requests already
      // routed to it. The reply is copied under the lock and played outside it, so delays never
      // block other requests.
      r->Handle(pattern, [weak, rule](ResponseWriter& w, ServerRequest& req) {
        auto st = weak.lock();
        if (!st) return;
        Reply reply;
        Handler handler;
        {
          std::lock_guard lock(st->mu);
          // A rule with no handler and an empty sequence leaves a default Reply: 200 with an empty
          // body.
          if (rule->handler) {
            handler = rule->handler;
          } else if (!rule->replies.empty()) {
            // With 3 replies, next runs 0, 1, 2, 3 and then stays at 3; min(3, 2) picks index 2
            // each time after that.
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
    // The catch-all is added only when no rule owns "/". It reads fallback per request, so
    // SetDefault needs no rebuild.
    if (!rules.contains("/")) {
      r->Handle("/", [weak](ResponseWriter& w, ServerRequest& req) {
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

  void Serve(ResponseWriter& w, ServerRequest& r) {
    RecordedRequest rec;
    rec.method = r.method();
    rec.target = r.target();
    rec.path = r.path();
    rec.headers = r.headers();
    rec.remote_addr = r.remote_addr();
    // The whole body is read without a limit and then reinstalled as a fresh source, so a test
    // handler can read it again.
    r.body().SetLimit(Body::kUnlimited);
    auto body = r.ReadBody();
    // A body that fails to read gets a 400 and is not recorded.
    if (!body) {
      WriteError(w, 400, body.error().text());
      return;
    }
    rec.body = *body;
    r.body().Reset(std::make_unique<StringSource>(std::move(*body)),
                   static_cast<int64_t>(rec.body.size()));
    std::shared_ptr<const Router> current;
    std::optional<Reply> scripted;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(rec));
      current = router;
      if (!in_turn.empty()) {
        scripted = in_turn[std::min(in_turn_next, in_turn.size() - 1)];
        if (in_turn_next < in_turn.size()) ++in_turn_next;
      }
    }
    // Wakes WaitForRequests after the lock is released; the notify sits outside the locked block.
    cv.notify_all();
    if (scripted) {
      Play(*scripted, w, r);
      return;
    }
    current->Serve(w, r);
  }
};

FakeServer::FakeServer(ServerOptions opts, std::string_view address)
    : state_(std::make_shared<State>()) {
  {
    std::lock_guard lock(state_->mu);
    // The first build has no rules, only the "/" fallback.
    state_->Rebuild(state_);
  }
  std::weak_ptr<State> weak = state_;
  server_ = std::make_unique<Server>(
      [weak](ResponseWriter& w, ServerRequest& r) {
        if (auto st = weak.lock()) st->Serve(w, r);
      },
      std::move(opts));
  // A port that cannot be bound aborts the test process.
  if (auto st = server_->Listen(address); !st) {
    std::fprintf(stderr, "testkit: FakeServer: %s\n",
                 st.error().text().c_str());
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

void FakeServer::OnSequence(std::string_view pattern,
                            std::vector<Reply> replies) {
  auto rule = std::make_shared<State::Rule>();
  rule->replies = std::move(replies);
  std::lock_guard lock(state_->mu);
  // A second call for the same pattern replaces the rule; requests already routed to the old one
  // keep it.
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
  // No rebuild is needed because the catch-all reads fallback at request time.
  state_->fallback = std::move(reply);
}

void FakeServer::AnswerInTurn(std::vector<Reply> replies) {
  std::lock_guard lock(state_->mu);
  state_->in_turn = std::move(replies);
  // Restarts at the first reply; an empty vector turns in-turn answering off.
  state_->in_turn_next = 0;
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
  // The predicate guards against spurious wakeups and returns at once when n requests are already
  // recorded.
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->requests.size() >= n; });
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(state_->mu);
  // Only the log is cleared; sequence and in-turn positions keep advancing.
  state_->requests.clear();
}

void FakeServer::Stop() {
  // A zero grace period cuts off delayed and held-open replies at once.
  if (server_) server_->Shutdown(base::Duration::zero());
}

}  // namespace kelvo::net::testkit
