/*
 * Gives each send its own deadline and scrubs a target's credentials from error texts. Split cuts
 * a URL into scheme, user information, host and rest without validating it. ReducedURL keeps only
 * the scheme and host. RedactTarget first swaps the whole URL for its reduced form, then masks the
 * token, the user information and the path and query pieces, longest first.
 */
#include "notify/safe_send.h"

#include <algorithm>
#include <vector>

namespace kelvo::notify {
namespace {

// The parts of a URL: "scheme://" (or ""), user information, host and port,
// and everything after them.
struct URLParts {
  std::string_view scheme;  // with "://"
  std::string_view userinfo;
  std::string_view host;
  std::string_view rest;  // path, query and fragment
};

URLParts Split(std::string_view url) {
  URLParts p;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    p.scheme = url.substr(0, sep + 3);
    url.remove_prefix(sep + 3);
  }
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  p.rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // rfind puts the host after the last "@", so "a@b@h" gives user information "a@b". A URL with no
  // "://" is read as starting at its authority.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    p.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  p.host = authority;
  return p;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

Config ConfigOf(const record::NotifyTarget& t) {
  return Config{t.target,  t.url,        t.token,
                t.channel, t.recipients, t.min_severity};
}

base::Status SendBounded(const Registry& targets, const base::Context& ctx,
                         const Config& cfg, const Event& event,
                         base::Duration timeout) {
  auto [child, cancel] = base::WithTimeout(ctx, timeout);
  base::Status st = targets.Send(child, cfg, event);
  cancel();
  if (st) return st;
  // Only failures are rewritten; only their redacted text survives, and the original error object
  // is not kept.
  return base::Fail("%s", RedactTarget(st.error().text(), cfg));
}

std::string ReducedURL(std::string_view url) {
  URLParts p = Split(url);
  std::string out = std::string(p.scheme) + std::string(p.host);
  if (!p.rest.empty() && p.rest != "/") out += "/…";
  return out;
}

std::string RedactTarget(std::string_view text, const Config& cfg) {
  std::string out(text);
  if (!cfg.url.empty()) ReplaceAll(out, cfg.url, ReducedURL(cfg.url));
  URLParts p = Split(cfg.url);
  // Longest first, so a part never leaves a piece of a longer one behind.
  std::vector<std::string_view> secrets = {cfg.token, p.userinfo};
  // For "/a?k=v" the pieces are "/a?k=v", "/a" and "k=v". A rest of just "/" is skipped.
  if (p.rest.size() > 1) {
    secrets.push_back(p.rest);
    size_t q = p.rest.find_first_of("?#");
    if (q != std::string_view::npos) {
      secrets.push_back(p.rest.substr(0, q));
      secrets.push_back(p.rest.substr(q + 1));
    }
  }
  std::sort(secrets.begin(), secrets.end(),
            [](std::string_view a, std::string_view b) {
              return a.size() > b.size();
            });
  for (std::string_view s : secrets) {
    // Empty or single-byte pieces are skipped, since masking them would garble unrelated text.
    if (s.size() > 1) ReplaceAll(out, s, "***");
  }
  return out;
}

}  // namespace kelvo::notify
