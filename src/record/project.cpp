/*
 * Converts Project, ProjectPolicy and LandPolicy to and from JSON. The two policies treat lists
 * differently: allowedCommands keeps the StrList's own absent-or-empty state, while allowedLanders
 * turns an empty list into null.
 */
#include "record/project.h"

#include "base/json.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const Project& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = p.name;
  j["created"] = p.created;
  j["status"] = p.status;
  j["repoUrl"] = p.repo_url;
  j["baseRef"] = p.base_ref;
  j["buildTest"] = p.build_test;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Project* p) {
  return base::JsonReader(j, "Project")
      .Get("name", &p->name)
      .Get("created", &p->created)
      .Get("status", &p->status)
      .Get("repoUrl", &p->repo_url)
      .Get("baseRef", &p->base_ref)
      .Get("buildTest", &p->build_test)
      .status();
}

nlohmann::ordered_json ToJson(const ProjectPolicy& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = p.project;
  j["localOnly"] = p.local_only;
  j["commandMode"] = p.command_mode;
  // Through the StrList overload, a default StrList gives null and StrList::Empty() gives [], as
  // the project test pins.
  j["allowedCommands"] = ToJson(p.allowed_commands);
  return j;
}

base::Status FromJson(const nlohmann::json& j, ProjectPolicy* p) {
  return base::JsonReader(j, "ProjectPolicy")
      .Get("project", &p->project)
      .Get("localOnly", &p->local_only)
      .Get("commandMode", &p->command_mode)
      .Get("allowedCommands", &p->allowed_commands)
      .status();
}

nlohmann::ordered_json ToJson(const LandPolicy& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = p.project;
  j["minApprovers"] = p.min_approvers;
  // Emptiness is tested before conversion, so both an absent and an explicitly empty list come out
  // as null. Reading that null back gives an empty list.
  j["allowedLanders"] =
      p.allowed_landers.empty() ? nlohmann::ordered_json(nullptr) : ToJson(p.allowed_landers);
  return j;
}

base::Status FromJson(const nlohmann::json& j, LandPolicy* p) {
  return base::JsonReader(j, "LandPolicy")
      .Get("project", &p->project)
      .Get("minApprovers", &p->min_approvers)
      .Get("allowedLanders", &p->allowed_landers)
      .status();
}

}  // namespace kelvo::record
