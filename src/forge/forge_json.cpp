/*
 * Converts a forge Config to and from JSON using its five camel-cased keys. `derived` takes no
 * part in either direction, so a round trip resets it to whatever the target held.
 */
#include "forge/forge_json.h"

namespace kelvo::forge {

base::OrderedJson ToJson(const Config& cfg) {
  return base::OrderedJson{{"project", cfg.project},
                           {"provider", cfg.provider},
                           {"serverUrl", cfg.server_url},
                           {"repo", cfg.repo},
                           {"token", cfg.token}};
}

base::Status FromJson(const base::Json& j, Config* cfg) {
  // The five reads are chained on one reader, and status() gives the outcome of the whole chain as
  // the result.
  return base::JsonReader(j, "Config")
      .Get("project", &cfg->project)
      .Get("provider", &cfg->provider)
      .Get("serverUrl", &cfg->server_url)
      .Get("repo", &cfg->repo)
      .Get("token", &cfg->token)
      .status();
}

}  // namespace kelvo::forge
