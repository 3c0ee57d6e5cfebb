/*
 * Maps provider names to connectors and forwards Search, AddComment and SetStatus to the connector
 * named by cfg.provider. A shared_mutex guards the map: writers take it exclusively, readers take
 * it shared. Each dispatch releases the lock before calling the connector. Free functions apply
 * the same operations to one process-wide Registry.
 */
#include "tracker/registry.h"

#include <mutex>
#include <utility>

#include "base/format.h"

namespace kelvo::tracker {

// A null provider is ignored. Name() is called before locking, so connector code never runs under
// the registry lock. A second provider with the same name overwrites the first.
void Registry::Register(std::shared_ptr<const Provider> provider) {
  if (provider == nullptr) return;
  std::string name = provider->Name();
  std::unique_lock lock(mu_);
  providers_[std::move(name)] = std::move(provider);
}

std::shared_ptr<const Provider> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The std::less<> comparator lets a string_view key search the map without building a
  // std::string.
  auto it = providers_.find(name);
  // Returning a shared_ptr copy keeps the connector alive even if Register replaces it while the
  // caller still uses it.
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Supported() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(providers_.size());
  // std::map iterates in key order, so the names come out sorted by bytes with no separate sort.
  for (const auto& [name, provider] : providers_) names.push_back(name);
  return names;
}

base::Result<std::vector<Item>> Registry::Search(const base::Context& ctx,
                                                 const Config& cfg) const {
  auto provider = Get(cfg.provider);
  if (provider == nullptr) {
    // Get has already released its shared lock, so Supported takes the lock afresh rather than
    // nesting it.
    return base::Fail("tracker: unknown provider %q (have %v)", cfg.provider, Supported());
  }
  return provider->Search(ctx, cfg);
}

base::Status Registry::AddComment(const base::Context& ctx, const Config& cfg,
                                  std::string_view item_id, std::string_view body) const {
  auto provider = Get(cfg.provider);
  // Unlike Search, this error names only the missing provider.
  if (provider == nullptr) return base::Fail("tracker: unknown provider %q", cfg.provider);
  return provider->AddComment(ctx, cfg, item_id, body);
}

base::Status Registry::SetStatus(const base::Context& ctx, const Config& cfg,
                                 std::string_view item_id, std::string_view status) const {
  auto provider = Get(cfg.provider);
  if (provider == nullptr) return base::Fail("tracker: unknown provider %q", cfg.provider);
  return provider->SetStatus(ctx, cfg, item_id, status);
}

Registry& Global() {
  // The registry is allocated once and never deleted, so it stays usable during static
  // destruction. Function-local static initialisation is thread-safe.
  static Registry* registry = new Registry();
  return *registry;
}

void Register(std::shared_ptr<const Provider> provider) { Global().Register(std::move(provider)); }
std::shared_ptr<const Provider> Get(std::string_view name) { return Global().Get(name); }
std::vector<std::string> Supported() { return Global().Supported(); }
base::Result<std::vector<Item>> Search(const base::Context& ctx, const Config& cfg) {
  return Global().Search(ctx, cfg);
}
base::Status AddComment(const base::Context& ctx, const Config& cfg, std::string_view item_id,
                        std::string_view body) {
  return Global().AddComment(ctx, cfg, item_id, body);
}
base::Status SetStatus(const base::Context& ctx, const Config& cfg, std::string_view item_id,
                       std::string_view status) {
  return Global().SetStatus(ctx, cfg, item_id, status);
}

}  // namespace kelvo::tracker
