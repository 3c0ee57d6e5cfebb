// Registration of the forge connectors in the process registry.
#ifndef KELVO_FORGE_CONNECTORS_H_
#define KELVO_FORGE_CONNECTORS_H_

namespace kelvo::forge {

// Registers "forgejo", "github" and "gitlab" in Global(). Called once at
// start-up, before any caller runs; calling it again replaces them.
void RegisterConnectors();

}  // namespace kelvo::forge

#endif  // KELVO_FORGE_CONNECTORS_H_
