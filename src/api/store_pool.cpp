#include "api/store_pool.h"

#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "store/secrets.h"
#include "store/store.h"

namespace kelvo::api {

StorePool::StorePool(std::string root, size_t max_open, bool shared_syncs)
    : root_(std::move(root)),
      shared_syncs_(shared_syncs),
      pool_(max_open, [this](const std::string& id) { return Open(id); }) {}

base::Result<std::shared_ptr<store::Store>> StorePool::Get(
    std::string_view id) {
  // Checked before the pool is asked, so a bad id never reaches the disk.
  if (auto ok = ValidTenantID(id); !ok) return base::Unexpected(ok.error());
  return pool_.Get(id);
}

base::Result<std::string> StorePool::BackupsDir(std::string_view id) const {
  auto dir = Dir(id);
  if (!dir) return dir;
  return *dir + "/backups";
}

base::Result<std::shared_ptr<store::Store>> StorePool::Open(
    const std::string& id) const {
  auto dir = Dir(id);
  if (!dir) return base::Unexpected(dir.error());
  if (auto st = base::MkdirAll(*dir, 0755); !st) {
    return base::Fail("tenant %q dir: %w", id, st.error());
  }
  store::StoreOptions options;
  options.shared_syncs = shared_syncs_;
  auto opened = store::Open(*dir + "/kelvo.db", nullptr, std::move(options));
  if (!opened) return base::Fail("open tenant %q: %w", id, opened.error());
  // From here a failure drops `st`, which closes the database.
  std::shared_ptr<store::Store> st = std::move(*opened);
  if (auto ok = st->SetBlobDir(*dir + "/blobs"); !ok)
    return base::Unexpected(ok.error());
  // A tenant store never runs without its key, so its secrets are never
  // kept in plain text.
  auto key = store::LoadOrCreateKey(*dir + "/secret.key");
  if (!key) return base::Unexpected(key.error());
  st->SetSecretKey(std::move(*key));
  return st;
}

std::shared_ptr<StorePool> NewMultiPool(std::string root, bool shared_syncs) {
  return std::make_shared<StorePool>(std::move(root), kMaxOpenTenants,
                                     shared_syncs);
}

}  // namespace kelvo::api
