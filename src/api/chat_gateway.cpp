/*
 * Routes OpenAI-style chat requests to an available Ollama endpoint and books the tokens they
 * spend. ChooseChatEndpoint keeps only available Ollama endpoints whose address names neither
 * localhost nor 127.0.0.1. It returns an exact model match, and otherwise ranks candidates by
 * capability score or, for "kelvo-fast", by output price; RouteChatEndpoint feeds it from the
 * store. ParseUsageLine reads the token counts from a streamed "data:" line, and LedgerChat prices
 * them from the endpoint and from frontier reference prices. ChatUpstreamURL checks an endpoint
 * address with libcurl's URL parser before appending the fixed chat path.
 */
#include "api/chat_gateway.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "record/cost.h"
#include "record/ledger.h"

namespace kelvo::api {
namespace {

// The path is appended to the address after its trailing slashes are trimmed.
constexpr std::string_view kChatPath = "/v1/chat/completions";
// Long enough for a busy database, short enough that a request thread
// does not hang on a booking.
constexpr auto kLedgerTimeout = std::chrono::seconds(10);
// Reference prices of the frontier tier, US dollars per million tokens.
constexpr double kFrontierInPerMtok = 3;
// These prices feed only frontier_equiv_cost; the booked cost uses the endpoint's own prices.
constexpr double kFrontierOutPerMtok = 15;

// Lets a unique_ptr release the libcurl URL handle on each of ChatUpstreamURL's early returns.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Whether the parsed URL has `part` set (an empty value counts as set).
bool HasPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(u, part, &value, 0);
  // The value is released whenever libcurl handed one back, whatever the return code.
  if (value != nullptr) curl_free(value);
  return rc == CURLUE_OK;
}

std::string Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // A missing part and a parse error both come back as "".
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr)
    return "";
  std::string out = value;
  curl_free(value);
  return out;
}

}  // namespace

bool CoordinatorReachable(std::string_view address) {
  return address.find("localhost") == std::string_view::npos &&
         address.find("127.0.0.1") == std::string_view::npos;
}

bool IsRouteAlias(std::string_view model) {
  // An empty model name is treated like "auto" and goes to scoring.
  return model.empty() || model == "auto" || model == "kelvo-smart" ||
         model == "kelvo-fast";
}

bool IsPoolCandidate(const record::Endpoint& e) {
  // The provider is compared without regard to ASCII case, so "Ollama" qualifies.
  return base::EqualFoldASCII(e.provider, "ollama") && e.available &&
         CoordinatorReachable(e.address);
}

std::optional<record::Endpoint> ChooseChatEndpoint(
    const std::vector<record::Endpoint>& endpoints, std::string_view model,
    const std::function<double(std::string_view model)>& score) {
  std::vector<const record::Endpoint*> candidates;
  for (const record::Endpoint& e : endpoints) {
    if (IsPoolCandidate(e)) candidates.push_back(&e);
  }
  if (candidates.empty()) return std::nullopt;
  // An exact name wins at the first match in input order; an unknown name falls through to scoring
  // like an alias.
  if (!IsRouteAlias(model)) {
    for (const record::Endpoint* e : candidates) {
      if (e->model == model) return *e;
    }
  }
  const bool fast = model == "kelvo-fast";
  const record::Endpoint* best = candidates.front();
  // The score callback runs once for each candidate, so a store-backed score costs one query per
  // endpoint.
  double best_score = score(best->model);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const record::Endpoint* e = candidates[i];
    const double s = score(e->model);
    const double price = e->cost_out_per_mtok;
    const double best_price = best->cost_out_per_mtok;
    // Comparisons are strict, so a full tie keeps the earlier endpoint. Example: A scores 0.8 at
    // price 10 and B scores 0.8 at price 5, so by default B wins on price. For "kelvo-fast", A at
    // price 5 with score 0.5 loses to B at price 5 with score 0.7.
    const bool better =
        fast ? (price < best_price || (price == best_price && s > best_score))
             : (s > best_score || (s == best_score && price < best_price));
    if (better) {
      best = e;
      best_score = s;
    }
  }
  return *best;
}

std::optional<record::Endpoint> RouteChatEndpoint(const base::Context& ctx,
                                                  store::Store& st,
                                                  std::string_view model) {
  auto endpoints = st.ListEndpoints(ctx);
  // A store error returns nullopt, the same as having no candidate.
  if (!endpoints) return std::nullopt;
  return ChooseChatEndpoint(*endpoints, model, [&](std::string_view m) {
    return st.ModelCapabilityScore(ctx, m);
  });
}

std::optional<ChatUsage> ParseUsageLine(std::string_view line) {
  line = base::TrimSpace(line);
  // Only server-sent "data:" lines carry usage; other lines such as "event:" are ignored.
  if (!base::HasPrefix(line, "data:")) return std::nullopt;
  line = base::TrimSpace(line.substr(5));
  // "[DONE]" marks the end of the stream and carries no JSON.
  if (line.empty() || line == "[DONE]") return std::nullopt;
  auto j = base::ParseJson(line);
  if (!j) return std::nullopt;
  base::Json usage;
  base::JsonReader reader(*j);
  reader.Get("usage", &usage);
  // Most stream chunks have no usage object, or a null one, and yield nullopt here.
  if (!reader.ok() || usage.is_null()) return std::nullopt;
  ChatUsage out;
  if (!base::JsonReader(usage)
           .Get("prompt_tokens", &out.prompt_tokens)
           .Get("completion_tokens", &out.completion_tokens)
           .ok()) {
    return std::nullopt;
  }
  // One positive count is enough; a line reporting 0 and 0 is treated as carrying no usage.
  if (out.prompt_tokens <= 0 && out.completion_tokens <= 0) return std::nullopt;
  return out;
}

void LedgerChat(store::Store& st, int64_t prompt_tokens,
                int64_t completion_tokens, const record::Endpoint& endpoint) {
  // Example of the cost below: 2000 prompt and 500 completion tokens at 1 and 2 dollars per
  // million give 0.002 + 0.001 = 0.003.
  if (prompt_tokens == 0 && completion_tokens == 0) return;
  record::LedgerEntry entry;
  entry.stage = "api-chat";
  entry.endpoint_id = endpoint.id;
  entry.tokens_in = prompt_tokens;
  entry.tokens_out = completion_tokens;
  entry.cost =
      static_cast<double>(prompt_tokens) / 1e6 * endpoint.cost_in_per_mtok +
      static_cast<double>(completion_tokens) / 1e6 * endpoint.cost_out_per_mtok;
  entry.frontier_equiv_cost =
      record::FrontierEquivCost(prompt_tokens, completion_tokens,
                                kFrontierInPerMtok, kFrontierOutPerMtok);
  // The caller may have gone (its context is cancelled) but the tokens
  // were spent: book them on a context of our own.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kLedgerTimeout);
  // A failed booking is only logged; the caller learns nothing of it.
  if (auto st_added = st.AddLedger(ctx, entry); !st_added) {
    base::Logf("chat gateway: book %d+%d tokens on endpoint %s: %v",
               prompt_tokens, completion_tokens, endpoint.id, st_added.error());
  }
}

std::string ResolveOllamaAddress(const std::vector<record::Endpoint>& endpoints,
                                 std::string_view model) {
  std::string fallback;
  for (const record::Endpoint& e : endpoints) {
    if (!base::EqualFoldASCII(e.provider, "ollama") || e.model != model ||
        !e.available) {
      continue;
    }
    // The first reachable address wins; otherwise the last matching address is returned, and ""
    // when no endpoint serves the model.
    if (CoordinatorReachable(e.address)) return e.address;
    fallback = e.address;
  }
  return fallback;
}

std::string ResolveOllama(const base::Context& ctx, store::Store& st,
                          std::string_view model) {
  auto endpoints = st.ListEndpoints(ctx);
  // A store error is reported the same way as an unknown model: "".
  if (!endpoints) return "";
  return ResolveOllamaAddress(*endpoints, model);
}

base::Result<std::string> ChatUpstreamURL(std::string_view address) {
  std::string url(base::TrimRight(address, "/"));
  // A "?" or "#" anywhere would move the fixed route out of the path, even
  // one the parser reads as empty.
  if (url.find_first_of("?#") != std::string::npos) {
    return base::Unexpected(
        base::Error("upstream address must not carry a query or fragment"));
  }
  // The parser would read "http:/host" or a bare "http:" as a host name.
  if (url.find("://") == std::string::npos) {
    return base::Unexpected(
        base::Error("upstream address is not an absolute http or https URL"));
  }
  // curl_url returns null only when it cannot allocate.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u)
    return base::Unexpected(base::Error("upstream address: out of memory"));
  // CURLU_NON_SUPPORT_SCHEME lets libcurl parse any scheme, so a wrong one reaches the scheme
  // check below and gets that check's own message.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Unexpected(
        base::Errorf("bad upstream address: %s", curl_url_strerror(rc)));
  }
  const std::string scheme = base::ToLower(Part(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(base::Errorf(
        "upstream address scheme %q is not http or https", scheme));
  }
  if (Part(u.get(), CURLUPART_HOST).empty()) {
    return base::Unexpected(base::Error("upstream address has no host"));
  }
  // Any user, password or login options are refused, even empty ones, because HasPart counts an
  // empty part as set.
  if (HasPart(u.get(), CURLUPART_USER) ||
      HasPart(u.get(), CURLUPART_PASSWORD) ||
      HasPart(u.get(), CURLUPART_OPTIONS)) {
    return base::Unexpected(
        base::Error("upstream address must not carry user information"));
  }
  if (HasPart(u.get(), CURLUPART_QUERY) ||
      HasPart(u.get(), CURLUPART_FRAGMENT)) {
    return base::Unexpected(
        base::Error("upstream address must not carry a query or fragment"));
  }
  // The trimmed input is returned, not libcurl's normalised form of it.
  return url + std::string(kChatPath);
}

net::Options ChatUpstreamOptions() {
  net::Options opts;
  opts.timeout = base::Duration::zero();
  opts.redirects = net::Redirects::kNone;
  return opts;
}

const net::Client& ChatClient() {
  // Built once and never deleted, so it outlives static destruction; C++ guarantees that this
  // function-local static is initialised only once, even when several threads call it.
  static const net::Client* client = new net::Client();
  return *client;
}

void WriteUpstreamAnswer(net::ResponseWriter& w, const net::Response& resp) {
  // The content type is fixed to JSON and the upstream status is passed through unchanged.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(resp.status);
  (void)w.Write(resp.body);
}

}  // namespace kelvo::api
