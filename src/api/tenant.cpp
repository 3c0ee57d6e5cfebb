/*
 * Maps a request's Host header to a tenant id, checks that an id is usable as a single directory
 * name, and joins a checked id onto a root directory. Resolve validates nothing itself. TenantDir
 * always runs ValidTenantID first, so it never builds a path from an id that fails the check.
 */
#include "api/tenant.h"

#include <algorithm>

#include "base/format.h"

namespace kelvo::api {
namespace {

bool TenantIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.';
}

}  // namespace

std::string TenantResolver::Resolve(std::string_view host) const {
  if (!multi) return std::string(kLocalTenant);
  // Drops any ":port"; with no colon, find gives npos and the whole host is kept, e.g.
  // "acme.kelvo.example:7000" becomes "acme.kelvo.example".
  host = host.substr(0, host.find(':'));
  if (domain.empty()) return std::string(kLocalTenant);
  // A dot must sit right before the domain, so "acmekelvo.example" and the bare domain give
  // kLocalTenant, while ".kelvo.example" yields "" for ValidTenantID to refuse.
  if (host.size() > domain.size() && host.ends_with(domain) &&
      host[host.size() - domain.size() - 1] == '.') {
    return std::string(host.substr(0, host.size() - domain.size() - 1));
  }
  return std::string(kLocalTenant);
}

TenantResolver NewMultiResolver(std::string_view domain) {
  return TenantResolver{true, std::string(domain)};
}

base::Status ValidTenantID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." ||
      !std::all_of(id.begin(), id.end(), TenantIDByte)) {
    return base::Fail("invalid tenant id %q", id);
  }
  return base::Ok();
}

base::Result<std::string> TenantDir(std::string_view root, std::string_view id) {
  if (auto ok = ValidTenantID(id); !ok) return base::Unexpected(ok.error());
  std::string dir(root);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += id;
  return dir;
}

}  // namespace kelvo::api
