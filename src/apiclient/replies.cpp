/*
 * Encodes the client's request structs as JSON objects and decodes coordinator replies into the
 * reply structs. Each ToJson builds an ordered_json object key by key, so the keys go out in the
 * order they are written. HeartbeatRequest leaves out a missing maxTier and an empty expectedName,
 * and ProjectConfig leaves out any setting that is unset. Most FromJson overloads chain Get calls
 * on one JsonReader, which is labelled with the record's name, and return the status that ends the
 * chain. ProjectConfig is decoded through a text-to-text map instead. The functions share no
 * state.
 */
#include "apiclient/replies.h"

#include "base/json.h"

namespace kelvo::apiclient {

using base::JsonReader;
using nlohmann::ordered_json;

// Every key is written whatever its value, so force and squash go out as false and an empty branch
// or base goes out as "". LandTask builds this body only when some field differs from the
// coordinator's default landing.
ordered_json ToJson(const LandRequest& r) {
  ordered_json j = ordered_json::object();
  j["branch"] = r.branch;
  j["base"] = r.base;
  j["force"] = r.force;
  j["squash"] = r.squash;
  return j;
}

// The two lists and the metadata map are handed to record::ToJson, so their encoding, including
// how an absent one is sent, is decided there.
ordered_json ToJson(const RegisterWorkerRequest& r) {
  ordered_json j = ordered_json::object();
  j["name"] = r.name;
  j["capabilities"] = record::ToJson(r.capabilities);
  j["pipelines"] = record::ToJson(r.pipelines);
  j["metadata"] = record::ToJson(r.metadata);
  return j;
}

ordered_json ToJson(const HeartbeatRequest& r) {
  ordered_json j = ordered_json::object();
  j["status"] = r.status;
  // This tests whether the optional holds a value, not whether it is non-zero, so a max_tier of 0
  // is still sent as "maxTier": 0.
  if (r.max_tier) j["maxTier"] = *r.max_tier;
  // An empty expected_name cannot be told apart from an unset one, so both are left out.
  if (!r.expected_name.empty()) j["expectedName"] = r.expected_name;
  return j;
}

ordered_json ToJson(const ProjectConfig& c) {
  ordered_json j = ordered_json::object();
  // An optional set to "" is engaged, so it is sent as an empty string rather than left out. Only
  // std::nullopt keeps the key out.
  if (c.repo_url) j["repoUrl"] = *c.repo_url;
  if (c.base_ref) j["baseRef"] = *c.base_ref;
  if (c.build_test) j["buildTest"] = *c.build_test;
  return j;
}

ordered_json ToJson(const GitHubSettings& s) {
  ordered_json j = ordered_json::object();
  // The body carries the token itself, as given.
  j["project"] = s.project;
  j["repo"] = s.repo;
  j["token"] = s.token;
  return j;
}

ordered_json ToJson(const CreateTokenRequest& r) {
  ordered_json j = ordered_json::object();
  j["name"] = r.name;
  j["role"] = r.role;
  j["project"] = r.project;
  return j;
}

// The chain writes the decoded fields straight into *r, and status() reports the outcome of the
// whole chain.
base::Status FromJson(const nlohmann::json& j, IDReply* r) {
  return JsonReader(j, "IDReply").Get("id", &r->id).status();
}

base::Status FromJson(const nlohmann::json& j, CancelReply* r) {
  return JsonReader(j, "CancelReply")
      .Get("cancelled", &r->cancelled)
      .Get("previous", &r->previous)
      .status();
}

base::Status FromJson(const nlohmann::json& j, RevalidateResult* r) {
  return JsonReader(j, "RevalidateResult")
      .Get("task", &r->task)
      .Get("pipeline", &r->pipeline)
      .Get("draft", &r->draft)
      .Get("branch", &r->branch)
      .Get("passed", &r->passed)
      .status();
}

base::Status FromJson(const nlohmann::json& j, LandResult* r) {
  return JsonReader(j, "LandResult")
      .Get("result", &r->result)
      .Get("merged", &r->merged)
      .status();
}

base::Status FromJson(const nlohmann::json& j, CreateTokenReply* r) {
  return JsonReader(j, "CreateTokenReply")
      .Get("id", &r->id)
      .Get("secret", &r->secret)
      .status();
}

base::Status FromJson(const nlohmann::json& j, VersionReply* r) {
  return JsonReader(j, "VersionReply")
      .Get("version", &r->version)
      .Get("updateUrl", &r->update_url)
      .status();
}

// The reply is read as a text-to-text map, so a value of another type fails
// the decode; a missing key reads "".
base::Status FromJson(const nlohmann::json& j, ProjectConfig* c) {
  record::JSONMap map;
  // A decode failure returns before any of c's fields is assigned, so c keeps what it held.
  if (auto ok = record::FromJson(j, &map); !ok) return ok;
  auto value = [&](const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  };
  // All three optionals end up engaged, even for keys the reply lacked. Passing this struct back
  // to ToJson therefore sends every key, with the missing ones as "".
  c->repo_url = value("repoUrl");
  c->base_ref = value("baseRef");
  c->build_test = value("buildTest");
  return base::Ok();
}

base::Status FromJson(const nlohmann::json& j, TrackerInfo* r) {
  return JsonReader(j, "TrackerInfo")
      .Get("configured", &r->configured)
      .Get("project", &r->project)
      .Get("provider", &r->provider)
      .Get("baseUrl", &r->base_url)
      .Get("email", &r->email)
      .Get("query", &r->query)
      .Get("label", &r->label)
      .Get("statusStart", &r->status_start)
      .Get("statusDone", &r->status_done)
      .Get("supported", &r->supported)
      .status();
}

base::Status FromJson(const nlohmann::json& j, NotifyTargetView* r) {
  return JsonReader(j, "NotifyTargetView")
      .Get("target", &r->target)
      .Get("url", &r->url)
      .Get("channel", &r->channel)
      .Get("recipients", &r->recipients)
      .Get("minSeverity", &r->min_severity)
      .Get("hasToken", &r->has_token)
      .status();
}

base::Status FromJson(const nlohmann::json& j, NotifyInfo* r) {
  return JsonReader(j, "NotifyInfo")
      .Get("project", &r->project)
      .Get("targets", &r->targets)
      .Get("supported", &r->supported)
      .status();
}

base::Status FromJson(const nlohmann::json& j, BudgetInfo* r) {
  return JsonReader(j, "BudgetInfo")
      .Get("configured", &r->configured)
      .Get("project", &r->project)
      .Get("monthlyLimit", &r->monthly_limit)
      .Get("alertPct", &r->alert_pct)
      .Get("hardStop", &r->hard_stop)
      .Get("spentMTD", &r->spent_mtd)
      .Get("pctUsed", &r->pct_used)
      .status();
}

base::Status FromJson(const nlohmann::json& j, PolicyInfo* r) {
  return JsonReader(j, "PolicyInfo")
      .Get("project", &r->project)
      .Get("configured", &r->configured)
      .Get("localOnly", &r->local_only)
      .status();
}

base::Status FromJson(const nlohmann::json& j, LandPolicyInfo* r) {
  return JsonReader(j, "LandPolicyInfo")
      .Get("project", &r->project)
      .Get("configured", &r->configured)
      .Get("minApprovers", &r->min_approvers)
      .Get("allowedLanders", &r->allowed_landers)
      .status();
}

base::Status FromJson(const nlohmann::json& j, FrontierInfo* r) {
  return JsonReader(j, "FrontierInfo").Get("mode", &r->mode).status();
}

base::Status FromJson(const nlohmann::json& j, SSOInfo* r) {
  return JsonReader(j, "SSOInfo")
      .Get("configured", &r->configured)
      .Get("enabled", &r->enabled)
      .Get("issuer", &r->issuer)
      .Get("clientId", &r->client_id)
      .Get("redirectUrl", &r->redirect_url)
      .Get("defaultRole", &r->default_role)
      .Get("defaultProject", &r->default_project)
      .Get("hasSecret", &r->has_secret)
      .status();
}

base::Status FromJson(const nlohmann::json& j, SAMLInfo* r) {
  return JsonReader(j, "SAMLInfo")
      .Get("configured", &r->configured)
      .Get("enabled", &r->enabled)
      .Get("spEntityId", &r->sp_entity_id)
      .Get("acsUrl", &r->acs_url)
      .Get("idpMetadataUrl", &r->idp_metadata_url)
      .Get("hasIdpMetadataXml", &r->has_idp_metadata_xml)
      .Get("defaultRole", &r->default_role)
      .Get("defaultProject", &r->default_project)
      .Get("allowIdpInitiated", &r->allow_idp_initiated)
      .Get("hasKeypair", &r->has_keypair)
      .status();
}

base::Status FromJson(const nlohmann::json& j, UpdateCheckResult* r) {
  return JsonReader(j, "UpdateCheckResult")
      .Get("status", &r->status)
      .Get("available", &r->available)
      .Get("frozen", &r->frozen)
      .Get("updated", &r->updated)
      .status();
}

}  // namespace kelvo::apiclient
