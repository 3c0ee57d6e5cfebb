#include "forge/connectors.h"

#include <memory>

#include "forge/forgejo.h"
#include "forge/github.h"
#include "forge/gitlab.h"
#include "forge/registry.h"

namespace kelvo::forge {

void RegisterConnectors() {
  Register("forgejo", std::make_shared<Forgejo>());
  Register("github", std::make_shared<GitHub>());
  Register("gitlab", std::make_shared<GitLab>());
}

}  // namespace kelvo::forge
