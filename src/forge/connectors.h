// Registration of the forge connectors in the process registry.
#ifndef KELVO_FORGE_CONNECTORS_H_
#define KELVO_FORGE_CONNECTORS_H_

namespace kelvo::forge {

class Registry;

// Registers "forgejo", "github" and "gitlab" in `registry`, by default the
// process registry. Called once at start-up, before any caller runs;
// calling it again replaces them.
void RegisterConnectors(Registry& registry);
void RegisterConnectors();

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_CONNECTORS_H_
