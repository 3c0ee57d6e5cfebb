/*
 * Talks to a Jira site's REST API version 3. Every request goes through Client::Do, which joins
 * the trimmed base URL and path, adds Basic authorization and JSON headers, sends on one
 * process-wide net::Client, and turns any non-2xx status into an error carrying a body excerpt.
 * Search and Transitions decode reply bodies through local envelope structs whose FromJson
 * overloads read fields with base::JsonReader and flatten them into the public types.
 * TransitionByName chains Transitions and Transition, so it makes two requests.
 */
#include "jira/client.h"

#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "net/client.h"
#include "net/client_errors.h"
#include "net/urlencoded.h"

namespace kelvo::jira {
namespace {

// Created on first use and never deleted, so every Client shares one HTTP client that stays usable
// even during static destruction.
const net::Client& SharedClient() {
  static const net::Client* client = new net::Client();
  return *client;
}

// The flat form of one search hit; FromJson below fills it from the nested fields.summary and
// fields.status.name.
struct IssueEnvelope {
  std::string key;
  std::string summary;
  std::string status_name;
};

struct IssueStatus {
  std::string name;
};

struct IssueFields {
  std::string summary;
  IssueStatus status;
};

base::Status FromJson(const base::Json& j, IssueStatus* s) {
  return base::JsonReader(j, "status").Get("name", &s->name).status();
}

base::Status FromJson(const base::Json& j, IssueFields* f) {
  return base::JsonReader(j, "fields")
      .Get("summary", &f->summary)
      .Get("status", &f->status)
      .status();
}

base::Status FromJson(const base::Json& j, IssueEnvelope* e) {
  IssueFields fields;
  auto st = base::JsonReader(j, "issueEnvelope")
                .Get("key", &e->key)
                .Get("fields", &fields)
                .status();
  // Copied out whether or not st succeeded, so a caller must check the returned status before
  // trusting the fields.
  e->summary = std::move(fields.summary);
  e->status_name = std::move(fields.status.name);
  return st;
}

Issue ToIssue(IssueEnvelope e) {
  return Issue{std::move(e.key), std::move(e.summary),
               std::move(e.status_name)};
}

struct SearchReply {
  std::vector<IssueEnvelope> issues;
};

base::Status FromJson(const base::Json& j, SearchReply* r) {
  return base::JsonReader(j, "searchReply").Get("issues", &r->issues).status();
}

struct TransitionEntry {
  std::string id;
  std::string name;
};

base::Status FromJson(const base::Json& j, TransitionEntry* t) {
  return base::JsonReader(j, "transition")
      .Get("id", &t->id)
      .Get("name", &t->name)
      .status();
}

struct TransitionsReply {
  std::vector<TransitionEntry> transitions;
};

base::Status FromJson(const base::Json& j, TransitionsReply* r) {
  return base::JsonReader(j, "transitionsReply")
      .Get("transitions", &r->transitions)
      .status();
}

// Reads a whole reply body as one JSON value into `out`. Like a strict
// unmarshal, an empty body or text after the value is an error.
template <typename T>
base::Status Decode(std::string_view body, T* out) {
  // CompactJson serves only as the strict check; its output is dropped and the original body is
  // parsed.
  if (auto compact = base::CompactJson(body); !compact)
    return base::Unexpected(compact.error());
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Unexpected(parsed.error());
  return FromJson(*parsed, out);
}

// For example, key OPS-7 with tail /comment gives /rest/api/3/issue/OPS-7/comment; the key is
// escaped, the tail is not.
std::string IssuePath(std::string_view key, std::string_view tail) {
  return "/rest/api/3/issue/" + net::PathEscape(key) + std::string(tail);
}

// The URL as transport failures name it: no user information, query or
// fragment.
std::string ShownURL(std::string_view url) {
  std::string shown = net::StripUserinfo(url);
  if (size_t cut = shown.find_first_of("?#"); cut != std::string::npos)
    shown.resize(cut);
  return shown;
}

}  // namespace

std::string AuthHeader(std::string_view email, std::string_view token) {
  std::string pair;
  // Joined with a single colon and no escaping, then base64 encoded as a whole.
  pair.append(email).append(":").append(token);
  return "Basic " + base::Base64Encode(pair);
}

std::string AdfDoc(std::string_view text) {
  base::Json run = {{"type", "text"}, {"text", std::string(text)}};
  base::Json paragraph = {{"type", "paragraph"},
                          {"content", base::Json::array({run})}};
  base::Json doc = {{"type", "doc"},
                    {"version", 1},
                    {"content", base::Json::array({paragraph})}};
  return base::DumpJson(doc);
}

Client Client::New(std::string base_url, std::string email, std::string token,
                   base::Duration timeout) {
  return Client(std::move(base_url), std::move(email), std::move(token),
                timeout);
}

base::Result<std::string> Client::Do(const base::Context& ctx,
                                     std::string_view method,
                                     std::string_view path,
                                     std::optional<std::string> body) const {
  std::string url(base::TrimRight(base_url_, "/"));
  url.append(path);
  net::Request req{std::string(method), url};
  // Transport errors name shown_url, which keeps credentials and the query out of messages.
  req.shown_url = ShownURL(url);
  net::SetHeader(req.headers, "Authorization", AuthHeader(email_, token_));
  net::SetHeader(req.headers, "Accept", "application/json");
  if (body) {
    net::SetHeader(req.headers, "Content-Type", "application/json");
    req.body = std::move(*body);
  }
  net::Options opts;
  opts.timeout = timeout_;
  // Same origin and same method only, so the Authorization header never follows a redirect to
  // another host.
  opts.redirects = net::Redirects::kSameOriginSameMethod;
  auto resp = SharedClient().Do(ctx, req, opts);
  if (!resp) return base::Unexpected(resp.error());
  // The error names the path, not the URL, and keeps only the first 200 body bytes, which may
  // split a multibyte character.
  if (resp->status < 200 || resp->status >= 300) {
    return base::Fail("jira %s %s: status %d: %s", method, path, resp->status,
                      std::string_view(resp->body).substr(0, 200));
  }
  return std::move(resp->body);
}

base::Result<std::vector<Issue>> Client::Search(const base::Context& ctx,
                                                std::string_view jql) const {
  // Only summary and status are requested, the two fields ToIssue needs besides the key.
  base::Json req = {{"jql", std::string(jql)},
                    {"fields", base::Json::array({"summary", "status"})}};
  auto body = Do(ctx, "POST", "/rest/api/3/search", base::DumpJson(req));
  if (!body) return base::Unexpected(body.error());
  SearchReply reply;
  if (auto st = Decode(*body, &reply); !st) {
    return base::Fail("jira: decode search: %w", st.error());
  }
  std::vector<Issue> issues;
  issues.reserve(reply.issues.size());
  for (IssueEnvelope& e : reply.issues) issues.push_back(ToIssue(std::move(e)));
  return issues;
}

base::Status Client::AddComment(const base::Context& ctx, std::string_view key,
                                std::string_view text) const {
  // The ADF JSON is spliced in as the value of "body", and the reply body itself is discarded.
  auto body = Do(ctx, "POST", IssuePath(key, "/comment"),
                 R"({"body":)" + AdfDoc(text) + "}");
  if (!body) return base::Unexpected(body.error());
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> Client::Transitions(
    const base::Context& ctx, std::string_view key) const {
  auto body = Do(ctx, "GET", IssuePath(key, "/transitions"), std::nullopt);
  if (!body) return base::Unexpected(body.error());
  TransitionsReply reply;
  if (auto st = Decode(*body, &reply); !st) {
    return base::Fail("jira: decode transitions: %w", st.error());
  }
  std::map<std::string, std::string> by_name;
  // Keys are lowered so TransitionByName matches without regard to ASCII case, and map assignment
  // lets a later duplicate overwrite an earlier id.
  for (const TransitionEntry& t : reply.transitions)
    by_name[Lower(t.name)] = t.id;
  return by_name;
}

base::Status Client::Transition(const base::Context& ctx, std::string_view key,
                                std::string_view id) const {
  base::Json req = {{"transition", {{"id", std::string(id)}}}};
  auto body =
      Do(ctx, "POST", IssuePath(key, "/transitions"), base::DumpJson(req));
  if (!body) return base::Unexpected(body.error());
  return base::Ok();
}

base::Status Client::TransitionByName(const base::Context& ctx,
                                      std::string_view key,
                                      std::string_view name) const {
  auto by_name = Transitions(ctx, key);
  if (!by_name) return base::Unexpected(by_name.error());
  auto it = by_name->find(Lower(name));
  if (it == by_name->end()) {
    // The error quotes name as passed, not lowered.
    return base::Fail("jira: no transition %q available on %s", name, key);
  }
  return Transition(ctx, key, it->second);
}

}  // namespace kelvo::jira
