// Registration of the tracker connectors in the process registry.
#ifndef KELVO_TRACKER_CONNECTORS_H_
#define KELVO_TRACKER_CONNECTORS_H_

namespace kelvo::tracker {

class Registry;

// Registers every tracker connector (see Supported() for the names) in
// `registry`, by default the process registry. Called once at start-up,
// before any caller runs; calling it again replaces them.
void RegisterConnectors(Registry& registry);
void RegisterConnectors();

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_CONNECTORS_H_
