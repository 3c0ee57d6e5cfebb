/*
 * Keeps a name-keyed table of forge connectors behind a reader-writer lock, and routes issue and
 * merge operations to the connector named by a config's provider. Every lookup and registration
 * goes through Normalize, so names that differ only in case or surrounding spaces reach the same
 * connector. The free functions forward to one process-wide Registry from Global.
 */
#include "forge/registry.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace kelvo::forge {

std::string Normalize(std::string_view name) {
  // Registered keys are ASCII, so ASCII folding finds the same keys that
  // full Unicode folding would.
  std::string key = base::ToLower(base::TrimSpace(name));
  // "  GitHub " becomes "github"; an empty name or "gitea" selects "forgejo".
  if (key.empty() || key == "gitea") return "forgejo";
  return key;
}

void Registry::Register(std::string_view name,
                        std::shared_ptr<const Provider> connector) {
  // A null connector is dropped silently, and registering a name again replaces the earlier
  // connector.
  if (connector == nullptr) return;
  std::unique_lock lock(mu_);
  connectors_[Normalize(name)] = std::move(connector);
}

std::vector<std::string> Registry::Supported() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(connectors_.size());
  for (const auto& [name, connector] : connectors_) names.push_back(name);
  return names;
}

base::Result<std::shared_ptr<const Provider>> Registry::Get(
    std::string_view name) const {
  {
    // The shared lock is scoped so that it is released before Supported takes the lock again for
    // the error text.
    std::shared_lock lock(mu_);
    if (auto it = connectors_.find(Normalize(name)); it != connectors_.end())
      return it->second;
  }
  // The error quotes the name as given, not its normalized key.
  return base::Fail("unsupported forge provider %q (supported: %s)", name,
                    base::Join(Supported(), ", "));
}

base::Result<std::string> Registry::CreateIssue(
    const base::Context& ctx, const Config& cfg, std::string_view title,
    std::string_view body, const std::vector<std::string>& labels) const {
  // The config's provider picks the connector; an unknown one fails with Get's error and no
  // connector is called.
  auto connector = Get(cfg.provider);
  if (!connector) return base::Unexpected(connector.error());
  return (*connector)->CreateIssue(ctx, cfg, title, body, labels);
}

base::Status Registry::SetIssueState(const base::Context& ctx,
                                     const Config& cfg,
                                     std::string_view issue_url,
                                     std::string_view state,
                                     std::string_view reason) const {
  auto connector = Get(cfg.provider);
  if (!connector) return base::Unexpected(connector.error());
  return (*connector)->SetIssueState(ctx, cfg, issue_url, state, reason);
}

base::Result<std::string> Registry::MergeBranch(
    const base::Context& ctx, const Config& cfg, std::string_view base_branch,
    std::string_view head_branch, std::string_view title, bool squash) const {
  auto connector = Get(cfg.provider);
  if (!connector) return base::Unexpected(connector.error());
  return (*connector)
      ->MergeBranch(ctx, cfg, base_branch, head_branch, title, squash);
}

Registry& Global() {
  // Created on first use and never deleted, so the registry is never destroyed; initialization of
  // a function-local static is thread-safe.
  static Registry* registry = new Registry();
  return *registry;
}

void Register(std::string_view name,
              std::shared_ptr<const Provider> connector) {
  Global().Register(name, std::move(connector));
}
std::vector<std::string> Supported() { return Global().Supported(); }
base::Result<std::shared_ptr<const Provider>> Get(std::string_view name) {
  return Global().Get(name);
}
base::Result<std::string> CreateIssue(const base::Context& ctx,
                                      const Config& cfg, std::string_view title,
                                      std::string_view body,
                                      const std::vector<std::string>& labels) {
  return Global().CreateIssue(ctx, cfg, title, body, labels);
}
base::Status SetIssueState(const base::Context& ctx, const Config& cfg,
                           std::string_view issue_url, std::string_view state,
                           std::string_view reason) {
  return Global().SetIssueState(ctx, cfg, issue_url, state, reason);
}
base::Result<std::string> MergeBranch(const base::Context& ctx,
                                      const Config& cfg,
                                      std::string_view base_branch,
                                      std::string_view head_branch,
                                      std::string_view title, bool squash) {
  return Global().MergeBranch(ctx, cfg, base_branch, head_branch, title,
                              squash);
}

}  // namespace kelvo::forge
