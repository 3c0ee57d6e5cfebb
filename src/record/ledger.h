// LedgerEntry: tokens and money spent on one piece of work, as runners post
// it to the coordinator's ledger route and the store keeps it.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_LEDGER_H_
#define KELVO_RECORD_LEDGER_H_

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

struct LedgerEntry {
  int64_t id = 0;                  // given by the database; ignored on insert
  std::string task_id;             // may be empty
  std::string endpoint_id;         // endpoint that served the work
  std::string stage;               // "draft", "review", ...
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t cache_read_tokens = 0;   // prompt-cache reads
  int64_t cache_write_tokens = 0;  // prompt-cache writes
  std::string model;
  double cost = 0;                 // US dollars spent
  double frontier_equiv_cost = 0;  // what the frontier tier would have cost
  int64_t ts = 0;                  // Unix seconds; 0 means "now" on insert
  std::optional<bool> local;       // spent on a local model; absent: unsaid
};

// Keys id, taskId, endpointId, stage, tokensIn, tokensOut, cacheReadTokens,
// cacheWriteTokens, model, cost, frontierEquivCost, ts and, only when
// present, local.
nlohmann::ordered_json ToJson(const LedgerEntry& e);
// A missing or null "local" gives an absent one.
base::Status FromJson(const nlohmann::json& j, LedgerEntry* e);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_LEDGER_H_
