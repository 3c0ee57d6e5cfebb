/*
 * Registers the three connector families under their names, each as one shared stateless instance;
 * the form without an argument fills the process registry from Global().
 */
#include "forge/connectors.h"

#include <memory>

#include "forge/forgejo.h"
#include "forge/github.h"
#include "forge/gitlab.h"
#include "forge/registry.h"

namespace kelvo::forge {

void RegisterConnectors(Registry& registry) {
  registry.Register("forgejo", std::make_shared<Forgejo>());
  registry.Register("github", std::make_shared<GitHub>());
  registry.Register("gitlab", std::make_shared<GitLab>());
}

void RegisterConnectors() { RegisterConnectors(Global()); }

}  // namespace kelvo::forge
