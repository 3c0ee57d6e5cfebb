// The notification registry: target name -> Target, and the one delivery
// operation callers use.
//
// The process registry (Global) starts empty; each target registers itself
// once at start-up and it is only read afterwards. Tests build their own
// Registry.
//
// Thread-safe: registration takes an exclusive lock, lookups a shared one
// and cost one map search. A target handed out stays valid after it is
// replaced in the registry.
#ifndef KELVO_NOTIFY_REGISTRY_H_
#define KELVO_NOTIFY_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "notify/notify.h"

namespace kelvo::notify {

class Registry {
 public:
  // Stores `target` under target->Name(), replacing an earlier one.
  void Register(std::shared_ptr<const Target> target);

  // The target registered under exactly `name`, or nullptr.
  std::shared_ptr<const Target> Get(std::string_view name) const;

  // The registered names in ascending byte order.
  std::vector<std::string> Supported() const;

  // Delivers `event` through cfg.target:
  //  1. an event ranking below cfg.min_severity succeeds at once, unsent
  //     (this test comes before the lookup);
  //  2. an unknown target fails with "notify: unknown target %q (have %v)";
  //  3. otherwise the target's own result, unchanged.
  base::Status Send(const base::Context& ctx, const Config& cfg, const Event& event) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Target>, std::less<>> targets_;
};

// The process's registry, filled by the targets at start-up.
Registry& Global();

// The same operations on Global().
void Register(std::shared_ptr<const Target> target);
std::shared_ptr<const Target> Get(std::string_view name);
std::vector<std::string> Supported();
base::Status Send(const base::Context& ctx, const Config& cfg, const Event& event);

}  // namespace kelvo::notify

#endif  // KELVO_NOTIFY_REGISTRY_H_
