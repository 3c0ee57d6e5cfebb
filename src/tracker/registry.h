// The tracker registry: provider name -> connector, and the three dispatch
// operations the synchronisation loop calls.
//
// Names match exactly (case-sensitive, not trimmed). The process registry
// (Global) starts empty; each connector registers itself once at start-up
// and it is only read afterwards. Tests build their own Registry.
//
// Thread-safe: registration takes an exclusive lock, lookups a shared one
// and cost one map search. A connector handed out stays valid after it is
// replaced in the registry.
#ifndef KELVO_TRACKER_REGISTRY_H_
#define KELVO_TRACKER_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

class Registry {
 public:
  // Stores `provider` under provider->Name(), replacing an earlier one.
  void Register(std::shared_ptr<const Provider> provider);

  // The connector registered under exactly `name`, or nullptr.
  std::shared_ptr<const Provider> Get(std::string_view name) const;

  // The registered names in ascending byte order.
  std::vector<std::string> Supported() const;

  // The items of the connector named by cfg.provider, unchanged. An unknown
  // name fails with "tracker: unknown provider %q (have %v)".
  base::Result<std::vector<Item>> Search(const base::Context& ctx, const Config& cfg) const;

  // Forwarded to the named connector; an unknown name fails with
  // "tracker: unknown provider %q" (no list).
  base::Status AddComment(const base::Context& ctx, const Config& cfg, std::string_view item_id,
                          std::string_view body) const;
  base::Status SetStatus(const base::Context& ctx, const Config& cfg, std::string_view item_id,
                         std::string_view status) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> providers_;
};

// The process's registry, filled by the connectors at start-up.
Registry& Global();

// The same operations on Global().
void Register(std::shared_ptr<const Provider> provider);
std::shared_ptr<const Provider> Get(std::string_view name);
std::vector<std::string> Supported();
base::Result<std::vector<Item>> Search(const base::Context& ctx, const Config& cfg);
base::Status AddComment(const base::Context& ctx, const Config& cfg, std::string_view item_id,
                        std::string_view body);
base::Status SetStatus(const base::Context& ctx, const Config& cfg, std::string_view item_id,
                       std::string_view status);

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_REGISTRY_H_
