// What the chain's stages attach to a request for later stages and
// handlers (net::ServerRequest::values()): the tenant's store and the
// authenticated caller. Both live exactly as long as their request.
#ifndef KELVO_API_REQUEST_VALUES_H_
#define KELVO_API_REQUEST_VALUES_H_

#include <memory>
#include <string>

#include "api/principal.h"
#include "net/server_request.h"
#include "store/store.h"

namespace kelvo::api {

// Attached by the tenant stage. Holding the store here keeps it open for
// the whole request even when the pool evicts it meanwhile.
struct RequestTenant {
  std::string id;
  std::shared_ptr<store::Store> store;
  std::string backups_dir;  // the tenant's own snapshot directory
};

// The caller attached by the authentication stage, or the zero Principal
// (every field empty) when none is attached.
inline Principal PrincipalFrom(const net::ServerRequest& r) {
  const Principal* p = r.values().Get<Principal>();
  return p != nullptr ? *p : Principal{};
}

}  // namespace kelvo::api

#endif  // KELVO_API_REQUEST_VALUES_H_
