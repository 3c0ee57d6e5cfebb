// The open stores of a multi-tenant coordinator, one per tenant, at most
// kMaxOpenTenants at once, least recently used closed first.
//
// A tenant's files live in <root>/<id>/: the database "kelvo.db", the blob
// directory "blobs", the secrets key "secret.key" and the snapshot
// directory "backups". They are created by the tenant's first request; an
// evicted tenant reopens from them with all its data.
//
// Ids are checked (ValidTenantID) before anything touches the disk. A
// store the pool evicts while a request still holds it stays open until
// that request lets go of it.
//
// Thread-safe: one mutex is held for a whole Get, including the opening of
// a new tenant's store, so a first request for a new tenant delays every
// tenant's requests until its store is open. A hit costs one hash lookup.
#ifndef KELVO_API_STORE_POOL_H_
#define KELVO_API_STORE_POOL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/pool.h"
#include "api/tenant.h"
#include "base/error.h"

namespace kelvo::store {
class Store;
}  // namespace kelvo::store

namespace kelvo::api {

class StorePool {
 public:
  // `shared_syncs`: the tenants' stores share syncs of their journals
  // (store::StoreOptions).
  explicit StorePool(std::string root, size_t max_open = kMaxOpenTenants,
                     bool shared_syncs = true);

  // The tenant's open store. Errors:
  //   invalid tenant id "x"
  //   tenant "x" dir: <cause>
  //   open tenant "x": <cause>
  //   the blob directory's or the key file's error unchanged
  // A failed Get leaves the pool as it was; the next one tries again.
  base::Result<std::shared_ptr<store::Store>> Get(std::string_view id);

  // The tenant's directory, <root>/<id>, for a valid id.
  base::Result<std::string> Dir(std::string_view id) const {
    return TenantDir(root_, id);
  }
  // The tenant's snapshot directory, <root>/<id>/backups, for a valid id.
  base::Result<std::string> BackupsDir(std::string_view id) const;

  // Tenant ids held open, least recently used first.
  std::vector<std::string> Order() const { return pool_.Order(); }
  size_t size() const { return pool_.size(); }
  const std::string& root() const { return root_; }

 private:
  base::Result<std::shared_ptr<store::Store>> Open(const std::string& id) const;

  const std::string root_;
  const bool shared_syncs_;
  Pool<store::Store> pool_;
};

// The pool start-up installs: rooted at `root`, kMaxOpenTenants open.
std::shared_ptr<StorePool> NewMultiPool(std::string root,
                                        bool shared_syncs = true);

}  // namespace kelvo::api

#endif  // KELVO_API_STORE_POOL_H_
