// Which tenant a request belongs to, chosen by the host name it was sent to.
//
// In multi-tenant mode a host "<id>.<domain>" (port ignored) names the
// tenant <id>; the bare domain, any host outside it and single-tenant mode
// give kLocalTenant. Host names are not lower-cased: hosts differing only in
// case name different tenants.
//
// A tenant id becomes a directory name, so only ids made of ASCII letters,
// digits, "-" and "." (and neither "." nor "..") are valid; anything else
// is refused before anything is created on disk.
//
// Pure and thread-safe.
#ifndef KELVO_API_TENANT_H_
#define KELVO_API_TENANT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::api {

inline constexpr std::string_view kLocalTenant = "local";

// The most tenant stores open at once.
inline constexpr size_t kMaxOpenTenants = 128;

// The reply (503) when a tenant's store cannot be produced; the cause is
// not shown to the caller.
inline constexpr std::string_view kTenantUnavailable = "tenant unavailable";

struct TenantResolver {
  bool multi = false;  // multi-tenant mode
  std::string domain;  // the base domain whose sub-domains are tenants

  // The tenant id of a request whose "Host" header is `host`. Not
  // necessarily valid: check it with ValidTenantID.
  std::string Resolve(std::string_view host) const;
};

// A multi-tenant resolver under `domain`.
TenantResolver NewMultiResolver(std::string_view domain);

// Nothing when `id` is a valid tenant id, else "invalid tenant id %q".
base::Status ValidTenantID(std::string_view id);

// The tenant's directory, `root`/<id>, or ValidTenantID's error.
base::Result<std::string> TenantDir(std::string_view root, std::string_view id);

}  // namespace kelvo::api

#endif  // KELVO_API_TENANT_H_
