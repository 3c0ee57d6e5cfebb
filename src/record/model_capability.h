// ModelCapability: the measured capability of one model, as stored in the
// model_capability table and sent on the wire.
#ifndef KELVO_RECORD_MODEL_CAPABILITY_H_
#define KELVO_RECORD_MODEL_CAPABILITY_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

struct ModelCapability {
  std::string model;    // model name, exact
  double score = 0;     // measured pass rate, 0 to 1 by convention (unchecked)
  int64_t updated = 0;  // Unix seconds of the last write
};

// Keys "model", "score", "updated", in this order.
nlohmann::ordered_json ToJson(const ModelCapability& m);
base::Status FromJson(const nlohmann::json& j, ModelCapability* m);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_MODEL_CAPABILITY_H_
