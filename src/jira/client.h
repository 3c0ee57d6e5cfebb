// A small client of a Jira site's REST interface (version 3): search by
// JQL, comment, and move an issue along its workflow by transition name.
// Authentication is Basic, by e-mail address and API token.
//
//   auto client = jira::Client::New(cfg.base_url, cfg.email, cfg.token);
//   auto issues = client.Search(ctx, R"(project = OPS AND status = "To Do")");
//   auto ok = client.TransitionByName(ctx, "OPS-7", "In Progress");
//
// Every call is one request (TransitionByName two) on a process-wide HTTP
// client with its own whole-exchange time-out (30 s by default), bound to
// the caller's context. Redirects are followed only to the same scheme,
// host and port and only when the method stays the same, so the
// credentials never reach another host; any other redirect is answered as
// a status failure. Reply bodies are read up to the HTTP client's cap
// (net::ErrBodyTooLarge beyond). A transport failure names the URL without
// its user information or query; a status failure names only the path.
//
// Issue keys are escaped as one path segment each. Thread-safe: a Client
// is an immutable value.
#ifndef KELVO_JIRA_CLIENT_H_
#define KELVO_JIRA_CLIENT_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace kelvo::jira {

inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);

// One search result.
struct Issue {
  std::string key;
  std::string summary;
  std::string status;  // the name of its current status

  bool operator==(const Issue&) const = default;
};

// "Basic " + base64 of "<email>:<token>".
std::string AuthHeader(std::string_view email, std::string_view token);

// The Atlassian document form of a plain text, as compact JSON: a "doc"
// of version 1 holding one paragraph holding the text.
std::string AdfDoc(std::string_view text);

// How transition names are compared: only the ASCII capitals A to Z are
// lowered, every other byte stays ("É" and "é" differ).
inline std::string Lower(std::string_view s) { return base::ToLower(s); }

class Client {
 public:
  static Client New(std::string base_url, std::string email, std::string token,
                    base::Duration timeout = kRequestTimeout);

  // One call: `method` to the base URL less every trailing "/", then
  // `path` as given (callers escape what they place in it). With a body,
  // "Content-Type: application/json". Returns the body of a 2xx reply;
  // any other status fails with "jira <method> <path>: status <code>:
  // <first 200 bytes of the body>".
  base::Result<std::string> Do(const base::Context& ctx,
                               std::string_view method, std::string_view path,
                               std::optional<std::string> body) const;

  // The issues of the service's default first page of results for `jql`,
  // in the reply's order. A reply that is not a search reply fails with
  // "jira: decode search: <decoder's message>".
  base::Result<std::vector<Issue>> Search(const base::Context& ctx,
                                          std::string_view jql) const;

  // Adds `text` to the issue as a plain-text comment.
  base::Status AddComment(const base::Context& ctx, std::string_view key,
                          std::string_view text) const;

  // The transitions available on the issue: Lower(name) -> id; of two
  // names that lower alike, the later in the reply wins. A reply that
  // cannot be read fails with "jira: decode transitions: <message>".
  base::Result<std::map<std::string, std::string>> Transitions(
      const base::Context& ctx, std::string_view key) const;

  // Applies the transition with id `id`.
  base::Status Transition(const base::Context& ctx, std::string_view key,
                          std::string_view id) const;

  // Applies the transition whose name matches `name` (see Lower), fetching
  // the transitions first; none matching fails with "jira: no transition
  // %q available on <key>" and leaves the issue alone.
  base::Status TransitionByName(const base::Context& ctx, std::string_view key,
                                std::string_view name) const;

 private:
  Client(std::string base_url, std::string email, std::string token,
         base::Duration timeout)
      : base_url_(std::move(base_url)),
        email_(std::move(email)),
        token_(std::move(token)),
        timeout_(timeout) {}

  std::string base_url_;
  std::string email_;
  std::string token_;
  base::Duration timeout_;
};

}  // namespace kelvo::jira

#endif  // KELVO_JIRA_CLIENT_H_
