// Worker and Endpoint: the fleet's registered workers (headless runners and
// interactive agent seats) and the model endpoints their machines offer, as
// stored in the workers and endpoints tables and sent on the wire.
//
// Plain values; not thread-safe.
#ifndef KELVO_RECORD_WORKER_H_
#define KELVO_RECORD_WORKER_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

// "worker name mismatch: this worker id does not belong to your session":
// a heartbeat whose expected name is not the name stored for the id.
extern const base::Error ErrWorkerNameMismatch;

struct Worker {
  std::string id;            // made at the first registration of the name
  std::string name;          // the registration key, unique in practice
  StrList capabilities;      // capability words, stored as registered
  std::string status;        // the last heartbeat's word; "offline" in listings when stale
  int64_t last_heartbeat = 0;  // Unix seconds of the last heartbeat or registration
  JSONMap metadata;          // free-form; "role", "host", "version" by convention
  int max_tier = 0;          // strongest model tier reported; 0 until one is
  StrList pipelines;         // pipeline templates served; empty means unscoped
};

struct Endpoint {
  std::string id;
  std::string provider;  // model-server family ("ollama", ...)
  std::string address;   // base address of the model server
  std::string model;     // model name on that server
  double cost_in_per_mtok = 0;   // US dollars per million input tokens
  double cost_out_per_mtok = 0;  // US dollars per million output tokens
  int capability_tier = 0;       // model strength, 1 to 100 by convention
  int context = 0;               // context window in tokens
  std::string machine;           // machine that offers the endpoint
  bool available = false;
};

// Keys "id", "name", "capabilities", "status", "lastHeartbeat", "metadata",
// "maxTier", "pipelines", in this order; absent lists and maps are null.
nlohmann::ordered_json ToJson(const Worker& w);
base::Status FromJson(const nlohmann::json& j, Worker* w);

// Keys "id", "provider", "address", "model", "costInPerMtok",
// "costOutPerMtok", "capabilityTier", "context", "machine", "available".
nlohmann::ordered_json ToJson(const Endpoint& e);
base::Status FromJson(const nlohmann::json& j, Endpoint* e);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_WORKER_H_
