/*
 * Carries one request through libcurl hop by hop, following redirects itself rather than letting
 * libcurl do it. Run checks the caller's headers, then loops over RunHop. Each RunHop builds a
 * fresh easy and multi handle, configures them against the shared ConnectionCache, and lets Drive
 * pump the multi handle until the transfer ends, the context ends or the deadline passes.
 * libcurl's callbacks reach the Exchange through its this pointer and write into the Hop that hop_
 * points at. When a followed redirect is found, the transfer is cut off and its HopRequest becomes
 * the next round's request.
 */
#include "net/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "net/curl_failure.h"
#include "net/redirect.h"
#include "net/url_parts.h"
#include "version/version.h"

namespace kelvo::net {
namespace {

using base::Error;
using Clock = std::chrono::steady_clock;

// libcurl calls this around every use of a shared kind of data, and each kind maps to its own
// mutex in the cache. The access mode is ignored, so two readers of the same kind also wait for
// one another.
void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* cache) {
  static_cast<ConnectionCache*>(cache)->LockFor(data).lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* cache) {
  static_cast<ConnectionCache*>(cache)->LockFor(data).unlock();
}

}  // namespace

// One share handle pools live connections, DNS answers and TLS sessions across every transfer of a
// Client. Its user data is this object, which the lock callbacks cast back, so the cache must stay
// at one address; copying is deleted for that reason.
ConnectionCache::ConnectionCache() : share_(curl_share_init()) {
  GlobalInit();
  CURLSH* sh = static_cast<CURLSH*>(share_);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &LockShared);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &UnlockShared);
}

ConnectionCache::~ConnectionCache() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

namespace {

// These deleters let RunHop release its handles through unique_ptr on every return path.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Accepts only token characters: printable ASCII without space and without the separators listed.
// For example, "X-Id" passes, while "X Id", "X:Id" and an empty name do not.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' &&
           c != ';' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' &&
           c != '=' && c != '{' && c != '}' && c != '\\' && c != '<' && c != '>' && c != '@';
  });
}

// Rejects control bytes and DEL but keeps tab, so a value cannot carry CR or LF and split into a
// second header line. An empty value passes.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// The match ignores case, so a caller's "content-type" counts as Content-Type.
bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::EqualFoldASCII(h.name, name); });
}

// One exchange, possibly over several hops.
class Exchange {
 public:
  Exchange(const ConnectionCache& cache, const base::Context& ctx, const Request& req,
           const Options& opts, const ExchangeHooks& hooks)
      : cache_(cache), ctx_(ctx), req_(req), opts_(opts), hooks_(hooks) {
    // The deadline is fixed once here and spans every hop, redirects included. A timeout of zero
    // or less leaves it unset, so only the context can end a wait.
    if (opts.timeout > base::Duration::zero()) deadline_ = Clock::now() + opts.timeout;
  }

  base::Result<Response> Run();

 private:
  // State of the hop in flight.
  struct Hop {
    UrlParts parts;
    int status = 0;
    Headers headers;
    bool final_head = false;   // the answer's head was taken as the final one
    bool follow = false;       // the answer is a redirect being followed
    // Set by HeadEnd from hooks_.stream. When set, body chunks go to on_data instead of into body.
    bool streaming = false;
    std::string body;
    // The body reached max_body_bytes and was cut, with truncate_body on.
    bool truncated = false;
    bool stopped = false;      // ended early on purpose
    // The body went past max_body_bytes with truncate_body off, so the hop fails with
    // ErrBodyTooLarge.
    bool too_large = false;
    // Callbacks can only tell libcurl to abort, so they record their errors here and RunHop turns
    // them into results after the transfer.
    std::optional<Error> hook_error;
    std::optional<Error> reader_error;
    std::optional<Error> redirect_error;
    // The next hop's request, filled by DecideRedirect when follow is set.
    HopRequest next;
  };

  // Why Drive returned. kDone means libcurl finished, with or without an error; the other two mean
  // the exchange gave up waiting.
  enum class Ended { kDone, kContext, kTimeout };

  base::Result<Response> RunHop(const HopRequest& hop_req, Hop& hop);
  // Runs the transfer on `m` until it ends, the context ends or the
  // deadline passes; sets `code` to libcurl's result when it ended.
  Ended Drive(CURLM* m, CURLcode& code, char* errbuf);
  curl_slist* BuildHeaders(const HopRequest& hop_req);
  void Configure(CURL* easy, const HopRequest& hop_req, curl_slist* headers, char* errbuf);

  // libcurl callbacks; `self` is the Exchange.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* buf, size_t size, size_t n, void* self);
  static int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* self);
  size_t HeaderLine(std::string_view line);
  void HeadEnd();
  void DecideRedirect();
  size_t Body(std::string_view chunk);
  // The text failures name for `url`.
  std::string_view Shown(std::string_view url) const {
    return req_.shown_url ? std::string_view(*req_.shown_url) : url;
  }

  const ConnectionCache& cache_;
  const base::Context& ctx_;
  const Request& req_;
  const Options& opts_;
  const ExchangeHooks& hooks_;
  std::optional<Clock::time_point> deadline_;
  // The number of hops finished before the current one. It is passed to PlanRedirect together with
  // opts_.redirects.
  int hops_done_ = 0;
  // Bytes of the request written so far, over every hop and every
  // connection libcurl tried.
  int64_t request_bytes_ = 0;
  // The request of the hop in flight. HeadEnd and DecideRedirect read it, and Run replaces it with
  // hop.next on each redirect.
  HopRequest current_;
  // Points at RunHop's local Hop only while its transfer runs, and the callbacks dereference it.
  Hop* hop_ = nullptr;
};

// An empty method means GET. Header names and values are checked once, before any connection is
// made, so a bad one fails the call without sending anything.
base::Result<Response> Exchange::Run() {
  current_.method = req_.method.empty() ? "GET" : req_.method;
  current_.url = req_.url;
  current_.headers = req_.headers;
  current_.has_body = !req_.body.empty() || static_cast<bool>(req_.body_reader);
  // A string body can be sent again on a later hop, but a reader cannot be rewound.
  current_.body_replayable = !req_.body_reader;
  for (const Header& h : current_.headers) {
    if (!ValidHeaderName(h.name)) {
      return base::Unexpected(
          RequestError(req_.method, Shown(req_.url),
                       base::Errorf("net/http: invalid header field name %q", h.name)));
    }
    if (!ValidHeaderValue(h.value)) {
      return base::Unexpected(RequestError(
          req_.method, Shown(req_.url),
          base::Errorf("net/http: invalid header field value for %q", h.name)));
    }
  }
  for (;;) {
    Hop hop;
    auto resp = RunHop(current_, hop);
    ++hops_done_;
    // Both a failed hop and a final answer end the loop. hops_done_ counts the failed hop as well.
    if (!resp || !hop.follow) return resp;
    current_ = std::move(hop.next);
  }
}

// Each caller header becomes one line. If an append runs out of memory, that line is dropped and
// the list built so far is kept.
curl_slist* Exchange::BuildHeaders(const HopRequest& hop_req) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* longer = curl_slist_append(list, line.c_str())) list = longer;
  };
  for (const Header& h : hop_req.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Headers libcurl would add on its own; "Name:" suppresses them.
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    if (!HasHeader(hop_req.headers, name)) add(std::string(name) + ":");
  }
  return list;
}

// Sets up one easy handle for one hop. libcurl keeps the errbuf and header list pointers, so both
// must outlive the transfer. Redirects are off because Run follows them itself.
void Exchange::Configure(CURL* easy, const HopRequest& hop_req, curl_slist* headers,
                         char* errbuf) {
  // Built once per process, on first use.
  static const std::string user_agent = "kelvo/" + version::String();
  curl_easy_setopt(easy, CURLOPT_URL, hop_req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // No signals are used for timeouts, which is what lets several threads run exchanges at once.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A cancelled call must not wait for a slow name lookup to finish.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Sharing the cache is what lets a later hop or call reuse a connection, a DNS answer or a TLS
  // session.
  curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(cache_.handle()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // libcurl tells how much of the request it wrote only through its debug
  // stream, which it feeds only when verbose; the callback keeps that
  // stream off stderr. Whether a failed call may be sent again depends on
  // it: a reused keep-alive connection that dies after taking the request
  // is retried on a fresh connection without a word, and that one may
  // well be refused.
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Exchange::OnDebug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
  // A null list leaves the option unset.
  if (const char* noproxy = NoProxyList(); noproxy != nullptr) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noproxy);
  }
  if (opts_.connect_timeout > base::Duration::zero()) {
    // The value is rounded up, so a positive timeout under a millisecond becomes 1 ms rather than
    // 0, which libcurl would read as its default.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts_.connect_timeout).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  // Both values must be set for the low-speed abort to apply. libcurl takes whole seconds, so 1.2
  // s becomes 2.
  if (opts_.low_speed_bytes > 0 && opts_.low_speed_time > base::Duration::zero()) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(opts_.low_speed_time).count();
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opts_.low_speed_bytes));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs));
  }

  const std::string& m = hop_req.method;
  bool body_method = m == "POST" || m == "PUT" || m == "PATCH";
  // Without a body, GET, HEAD and other methods map to libcurl's own modes. HEAD uses NOBODY so
  // that libcurl does not wait for a body.
  if (!hop_req.has_body && !body_method) {
    if (m == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    return;
  }
  // POST mode carries every body. For PUT, PATCH or any other method that has a body,
  // CUSTOMREQUEST then replaces the method in the request line.
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  // A body method with nothing to send posts a zero-length body, so Content-Length: 0 goes out.
  if (!hop_req.has_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else if (req_.body_reader) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    // A negative body_length gives -1, an unknown size, and libcurl then sends the body chunked.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req_.body_length >= 0 ? req_.body_length : -1));
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req_.body.size()));
    // libcurl reads the caller's buffer in place, so req_.body must live until the exchange ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req_.body.data());
  }
}

// Runs one hop, from the URL check to a Response. Handles are created per hop, so reuse across
// hops comes only through the shared cache. Errors are taken in this order: context end, deadline,
// then hook error, reader error, redirect error, too-large body, and last libcurl's own code.
base::Result<Response> Exchange::RunHop(const HopRequest& hop_req, Hop& hop) {
  auto parts = ParseRequestURL(req_.method, hop_req.url, req_.shown_url);
  if (!parts) return base::Unexpected(parts.error());
  hop.parts = *parts;
  // hop_ is set before any callback can run and cleared right after the handle is detached, so no
  // callback sees a finished Hop.
  hop_ = &hop;

  std::unique_ptr<curl_slist, ListDeleter> headers(BuildHeaders(hop_req));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return base::Unexpected(
        RequestError(req_.method, Shown(hop_req.url), Error("curl: out of memory")));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Configure(easy.get(), hop_req, headers.get(), errbuf);
  curl_multi_add_handle(multi.get(), easy.get());

  CURLcode code = CURLE_OK;
  Ended ended = Drive(multi.get(), code, errbuf);
  // The handle is detached here. The unique_ptrs then free the multi handle, the easy handle and
  // the header list, in that order.
  curl_multi_remove_handle(multi.get(), easy.get());
  hop_ = nullptr;

  const std::string_view url = Shown(hop_req.url);
  // The failure of the transfer itself, if any.
  std::optional<Error> failure;
  if (ended == Ended::kContext) {
    // A deadline from the context is worded as a network timeout. A cancellation stays a plain
    // request error.
    Error cause = *ctx_.Err();
    failure = base::Is(cause, base::ErrDeadlineExceeded)
                  ? NetworkFailure(req_.method, url, cause, true)
                  : RequestError(req_.method, url, cause);
  } else if (ended == Ended::kTimeout) {
    // The wording depends on whether the final head had arrived: before it, time ran out awaiting
    // headers; after it, time ran out while reading the body.
    const char* stage = hop.final_head
                            ? "(Client.Timeout or context cancellation while reading body)"
                            : "(Client.Timeout exceeded while awaiting headers)";
    failure = NetworkFailure(req_.method, url,
                             base::Errorf("%w %s", base::ErrDeadlineExceeded, stage), true);
  } else {
    // Hook and redirect errors come back unchanged, while a reader's error is wrapped with the
    // method and URL.
    if (hop.hook_error) return base::Unexpected(*hop.hook_error);
    if (hop.reader_error) {
      return base::Unexpected(RequestError(req_.method, url, *hop.reader_error));
    }
    if (hop.redirect_error) return base::Unexpected(*hop.redirect_error);
    if (hop.too_large) return base::Unexpected(RequestError(req_.method, url, ErrBodyTooLarge));
    // libcurl reports a write error when a callback returns 0. Body does that on purpose for a
    // stopped stream, a truncated body or a followed redirect, so those ends are not failures.
    bool ended_on_purpose = hop.stopped || (hop.follow && code == CURLE_WRITE_ERROR);
    if (code != CURLE_OK && !ended_on_purpose) {
      failure = CurlFailure(easy.get(), code, errbuf, req_.method, url, hop.parts,
                            request_bytes_);
    }
  }
  if (failure) {
    // Only a body cut short is kept: the final answer's head arrived and
    // nothing of the caller's own ended the transfer.
    bool keep = opts_.keep_partial_body && hop.final_head && !hop.follow && !hop.hook_error &&
                !hop.reader_error && !hop.too_large;
    if (!keep) return base::Unexpected(*failure);
  }
  // When a partial body is kept, body_error carries the failure alongside the status and headers.
  Response resp;
  resp.status = hop.status;
  resp.headers = std::move(hop.headers);
  // This is the last hop's URL, so after redirects it differs from the request's.
  resp.url = hop_req.url;
  resp.body = std::move(hop.body);
  resp.truncated = hop.truncated;
  resp.body_error = std::move(failure);
  return resp;
}

Exchange::Ended Exchange::Drive(CURLM* m, CURLcode& code, char* errbuf) {
  // The context's callback wakes a blocked poll, so a cancellation is seen within one turn of the
  // loop instead of after a full wait.
  base::Context::Callback wake = ctx_.OnDone([m] { curl_multi_wakeup(m); });
  for (;;) {
    if (ctx_.Done()) return Ended::kContext;
    if (deadline_ && Clock::now() >= *deadline_) return Ended::kTimeout;
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    // A multi-level failure is folded into CURLE_FAILED_INIT, and its text goes into errbuf so the
    // failure message shows it.
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      return Ended::kDone;
    }
    // With a single handle, running reaching 0 means the transfer ended, and its result comes from
    // the done message.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      return Ended::kDone;
    }
    // Woken early by data, by the context's callback, or at the deadline.
    int wait_ms = 1000;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
}

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  return static_cast<Exchange*>(self)->HeaderLine(std::string_view(data, size * n));
}

// Builds the hop's status and headers one line at a time. A status line starts a new head, so
// heads of interim answers are dropped. The blank line ends a head, and for a status of 200 or
// more it triggers HeadEnd. Returning 0 makes libcurl abort the transfer.
size_t Exchange::HeaderLine(std::string_view raw) {
  Hop& hop = *hop_;
  if (hop.final_head || hop.follow) return raw.size();  // trailers
  std::string_view line = base::TrimRight(raw, "\r\n");
  if (base::HasPrefix(line, "HTTP/")) {
    hop.headers.clear();
    size_t sp = line.find(' ');
    // For example, "HTTP/1.1 204 No Content" gives 204, and a line without a space gives 0.
    hop.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return raw.size();
  }
  if (!line.empty()) {
    std::string_view name, value;
    // A line without a colon is dropped.
    if (base::Cut(line, ":", &name, &value)) {
      hop.headers.push_back({std::string(base::TrimSpace(name)), std::string(base::TrimSpace(value))});
    }
    return raw.size();
  }
  // For example, a 100 Continue head ends here, and the next status line starts over.
  if (hop.status < 200) return raw.size();  // an interim answer ends
  HeadEnd();
  return hop.hook_error || hop.redirect_error ? 0 : raw.size();
}

// A redirect to follow, or a redirect error, leaves final_head unset, so that head is neither
// streamed nor returned. For a streamed answer, on_head gets a copy of the head before any chunk,
// and its error stops the transfer through HeaderLine's return value.
void Exchange::HeadEnd() {
  Hop& hop = *hop_;
  DecideRedirect();
  if (hop.follow || hop.redirect_error) return;
  hop.final_head = true;
  // A missing stream hook means the answer is never streamed.
  hop.streaming = hooks_.stream && hooks_.stream(hop.status);
  if (hop.streaming && hooks_.on_head) {
    Response head;
    head.status = hop.status;
    head.headers = hop.headers;
    head.url = current_.url;
    if (auto ok = hooks_.on_head(head); !ok) hop.hook_error = ok.error();
  }
}

// Hands the hop's status and headers to PlanRedirect. redirect_error is overwritten with the
// plan's error, whether it is set or empty, and a plan with a next request turns follow on.
void Exchange::DecideRedirect() {
  Hop& hop = *hop_;
  RedirectPlan plan = PlanRedirect(current_, hop.parts, hop.status, hop.headers,
                                   opts_.redirects, hops_done_, req_.method, req_.shown_url);
  hop.redirect_error = std::move(plan.error);
  if (plan.next) {
    hop.next = std::move(*plan.next);
    hop.follow = true;
  }
}

size_t Exchange::OnBody(char* data, size_t size, size_t n, void* self) {
  return static_cast<Exchange*>(self)->Body(std::string_view(data, size * n));
}

// A body that is not streamed collects in memory up to max_body_bytes, with a negative limit
// counting as 0. For example, with a cap of 10, 8 bytes held and a 5-byte chunk, room is 2: with
// truncate_body, those 2 bytes are kept and the transfer stops; without it, the hop fails as too
// large.
size_t Exchange::Body(std::string_view chunk) {
  Hop& hop = *hop_;
  if (hop.follow) return 0;  // the redirect's own body is of no use
  if (hop.streaming) {
    if (auto ok = hooks_.on_data(chunk); !ok) {
      // ErrStop ends the stream on purpose and the exchange succeeds. Any other error counts as
      // the caller's failure.
      if (base::Is(ok.error(), ErrStop)) {
        hop.stopped = true;
      } else {
        hop.hook_error = ok.error();
      }
      return 0;
    }
    return chunk.size();
  }
  size_t cap = static_cast<size_t>(std::max<int64_t>(opts_.max_body_bytes, 0));
  // The std::min keeps the subtraction from wrapping below zero.
  size_t room = cap - std::min(cap, hop.body.size());
  if (chunk.size() <= room) {
    hop.body.append(chunk);
    return chunk.size();
  }
  if (!opts_.truncate_body) {
    hop.too_large = true;
    return 0;
  }
  hop.body.append(chunk.substr(0, room));
  hop.truncated = true;
  hop.stopped = true;
  return 0;
}

// Pulls the request body from the caller's reader, and libcurl reads a count of 0 as the end of
// the body. A reader error aborts the transfer, and RunHop reports it with the method and URL.
size_t Exchange::OnRead(char* buf, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  auto got = ex->req_.body_reader(buf, size * n);
  if (!got) {
    ex->hop_->reader_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  // A count larger than the buffer is clamped to the buffer's size.
  return std::min(*got, size * n);
}

int Exchange::OnDebug(CURL*, curl_infotype type, char*, size_t size, void* self) {
  // What went out on the wire: the head, then the body. A proxy's CONNECT
  // counts too, which errs on the side of "sent".
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
    // The count is never reset, so it covers every hop and every connection tried.
    static_cast<Exchange*>(self)->request_bytes_ += static_cast<int64_t>(size);
  }
  return 0;
}

}  // namespace

base::Result<Response> RunExchange(const ConnectionCache& cache, const base::Context& ctx,
                                   const Request& req, const Options& opts,
                                   const ExchangeHooks& hooks) {
  // The Exchange lives on the caller's stack for exactly this call, so its references need only
  // outlive it.
  Exchange ex(cache, ctx, req, opts, hooks);
  return ex.Run();
}

}  // namespace kelvo::net
