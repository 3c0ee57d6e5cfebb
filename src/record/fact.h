// Three small registries that agent sessions and operators share through
// the coordinator: facts (a value under a key, per project), jobs (what a
// host must recreate after a restart, one per unique name) and path claims
// (advisory notes of who edits which paths; never enforced).
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_FACT_H_
#define KELVO_RECORD_FACT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

struct Fact {
  std::string project;  // "default" when stored empty
  std::string key;      // unique within a project
  std::string value;
  int64_t updated = 0;  // Unix seconds of the last write; set by the store
};

struct Job {
  std::string name;  // unique; the registry's key
  std::string project;
  std::string host;      // the host that runs the job and must recreate it
  std::string schedule;  // free text, not interpreted
  std::string recipe;    // how to recreate the job; free text
  std::string status;
  int64_t updated = 0;  // set by the store
};

struct Claim {
  std::string id;  // a new id from the store when empty
  std::string project;
  std::string worker;  // only this worker can release the claim
  StrList paths;
  std::string branch;
  std::string note;
  int64_t created = 0;  // set by the store
};

// Every key is always written: project, key, value, updated.
nlohmann::ordered_json ToJson(const Fact& f);
base::Status FromJson(const nlohmann::json& j, Fact* f);
// name, project, host, schedule, recipe, status, updated.
nlohmann::ordered_json ToJson(const Job& job);
base::Status FromJson(const nlohmann::json& j, Job* job);
// id, project, worker, paths (null when absent, else an array), branch,
// note, created.
nlohmann::ordered_json ToJson(const Claim& c);
base::Status FromJson(const nlohmann::json& j, Claim* c);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_FACT_H_
