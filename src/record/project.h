// Projects and their per-project policies, as stored by the coordinator and
// sent to its clients: Project, ProjectPolicy, LandPolicy, and the answer of
// the land gate.
//
// Plain values; not thread-safe. The JSON functions never throw.
#ifndef KELVO_RECORD_PROJECT_H_
#define KELVO_RECORD_PROJECT_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::record {

// A named scope for tasks and every per-project setting.
struct Project {
  std::string name;
  int64_t created = 0;   // Unix seconds of the first creation
  std::string status;    // "active" or "retired"
  std::string repo_url;  // empty when unset
  std::string base_ref;
  std::string build_test;
};

// Whether a project's work stays on local models, and which commands runners
// may run for it.
struct ProjectPolicy {
  std::string project;
  bool local_only = false;
  std::string command_mode;  // "" (permissive) or "strict"
  StrList allowed_commands;  // absent (null) only when no policy was read
};

// How many distinct approvers a change needs before it may land, and who may
// land it (principal names or role names; empty: no restriction).
struct LandPolicy {
  std::string project;
  int64_t min_approvers = 0;
  StrList allowed_landers;  // absent (null on the wire) when empty
};

// The land gate's answer. A refusal carries its reason.
struct LandDecision {
  bool allowed = false;
  std::string reason;
};

// Keys in field order: "name", "created", "status", "repoUrl", "baseRef",
// "buildTest".
nlohmann::ordered_json ToJson(const Project& p);
base::Status FromJson(const nlohmann::json& j, Project* p);

// Keys "project", "localOnly", "commandMode", "allowedCommands" (null when
// the list is absent, [] when present and empty).
nlohmann::ordered_json ToJson(const ProjectPolicy& p);
base::Status FromJson(const nlohmann::json& j, ProjectPolicy* p);

// Keys "project", "minApprovers", "allowedLanders" (null when empty).
nlohmann::ordered_json ToJson(const LandPolicy& p);
base::Status FromJson(const nlohmann::json& j, LandPolicy* p);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_PROJECT_H_
