// JSON form of the forge records: the body of the forge-settings route and
// the default-forge setting. Pulls in nlohmann; include only where JSON is
// handled.
#ifndef KELVO_FORGE_FORGE_JSON_H_
#define KELVO_FORGE_FORGE_JSON_H_

#include "base/json.h"
#include "forge/forge.h"

namespace kelvo::forge {

// {"project", "provider", "serverUrl", "repo", "token"} in that order;
// `derived` is left out.
base::OrderedJson ToJson(const Config& cfg);

// Reads the five keys like Go's json.Unmarshal (missing or null keys leave
// the field unchanged, a wrong type is an error); `derived` is never read.
base::Status FromJson(const base::Json& j, Config* cfg);

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_FORGE_JSON_H_
