/*
 * Keeps the name-to-target map behind a shared mutex, and provides the process-wide instance plus
 * free functions that forward to it. Send filters by severity first, then looks the target up and
 * delegates to it. The unknown-target error lists the names from Supported().
 */
#include "notify/registry.h"

#include <mutex>
#include <utility>

#include "base/format.h"

namespace kelvo::notify {

void Registry::Register(std::shared_ptr<const Target> target) {
  if (target == nullptr) return;
  // Name() is read before the lock is taken, so the target's own code never runs under the
  // registry lock.
  std::string name = target->Name();
  std::unique_lock lock(mu_);
  targets_[std::move(name)] = std::move(target);
}

std::shared_ptr<const Target> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = targets_.find(name);
  return it == targets_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Supported() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(targets_.size());
  for (const auto& [name, target] : targets_) names.push_back(name);
  return names;
}

base::Status Registry::Send(const base::Context& ctx, const Config& cfg,
                            const Event& event) const {
  // This check comes before the lookup, so a dropped event succeeds even when the named target was
  // never registered.
  if (!AtLeast(event.severity, cfg.min_severity)) return base::Ok();
  auto target = Get(cfg.target);
  if (target == nullptr) {
    return base::Fail("notify: unknown target %q (have %v)", cfg.target, Supported());
  }
  return target->Send(ctx, cfg, event);
}

Registry& Global() {
  // The registry is allocated once and never deleted, so it stays usable during static
  // destruction.
  static Registry* registry = new Registry();
  return *registry;
}

void Register(std::shared_ptr<const Target> target) { Global().Register(std::move(target)); }
std::shared_ptr<const Target> Get(std::string_view name) { return Global().Get(name); }
std::vector<std::string> Supported() { return Global().Supported(); }
base::Status Send(const base::Context& ctx, const Config& cfg, const Event& event) {
  return Global().Send(ctx, cfg, event);
}

}  // namespace kelvo::notify
