// The forge registry: folded provider name -> connector.
//
// Names fold by trimming white space and lower-casing; the empty name and
// "gitea" both mean "forgejo". The process registry (Global) starts empty;
// each connector registers itself once at start-up, before any caller runs,
// and it is only read afterwards. Tests build their own Registry.
//
// Thread-safe: registration takes an exclusive lock, lookups a shared one
// and cost one map search. A connector handed out stays valid after it is
// replaced in the registry.
#ifndef KELVO_FORGE_REGISTRY_H_
#define KELVO_FORGE_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "forge/forge.h"

namespace kelvo::forge {

// The registry key of a provider name: trimmed, lower-cased; "" and "gitea"
// become "forgejo", anything else is kept.
std::string Normalize(std::string_view name);

class Registry {
 public:
  // Stores `connector` under Normalize(name), replacing an earlier one.
  void Register(std::string_view name,
                std::shared_ptr<const Provider> connector);

  // The registered keys in ascending byte order.
  std::vector<std::string> Supported() const;

  // The connector under Normalize(name). A miss fails with
  // "unsupported forge provider %q (supported: %s)": the name as passed,
  // then Supported() joined by ", ".
  base::Result<std::shared_ptr<const Provider>> Get(
      std::string_view name) const;

  // Dispatch on cfg.provider: Get's error unchanged on a miss (no request
  // is made), else the connector's own result unchanged.
  base::Result<std::string> CreateIssue(
      const base::Context& ctx, const Config& cfg, std::string_view title,
      std::string_view body, const std::vector<std::string>& labels) const;
  base::Status SetIssueState(const base::Context& ctx, const Config& cfg,
                             std::string_view issue_url, std::string_view state,
                             std::string_view reason) const;
  base::Result<std::string> MergeBranch(
      const base::Context& ctx, const Config& cfg, std::string_view base_branch,
      std::string_view head_branch, std::string_view title, bool squash) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>>
      connectors_;
};

// The process's registry, filled by the connectors at start-up.
Registry& Global();

// The same operations on Global().
void Register(std::string_view name, std::shared_ptr<const Provider> connector);
std::vector<std::string> Supported();
base::Result<std::shared_ptr<const Provider>> Get(std::string_view name);
base::Result<std::string> CreateIssue(const base::Context& ctx,
                                      const Config& cfg, std::string_view title,
                                      std::string_view body,
                                      const std::vector<std::string>& labels);
base::Status SetIssueState(const base::Context& ctx, const Config& cfg,
                           std::string_view issue_url, std::string_view state,
                           std::string_view reason);
base::Result<std::string> MergeBranch(const base::Context& ctx,
                                      const Config& cfg,
                                      std::string_view base_branch,
                                      std::string_view head_branch,
                                      std::string_view title, bool squash);

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_REGISTRY_H_
