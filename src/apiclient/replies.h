// The client's own wire records: request bodies and replies that have no
// record of the store behind them. Store records (Task, File, Pipeline, ...)
// come from src/record.
//
// Replies decode like Go's json.Unmarshal (missing keys leave zero values,
// unknown keys are ignored); request bodies encode exactly the keys listed.
// None of the replies carries a secret: the coordinator reports only
// whether a token, secret or key pair is stored.
//
// Plain values; not thread-safe. The JSON functions never throw.
#ifndef KELVO_APICLIENT_REPLIES_H_
#define KELVO_APICLIENT_REPLIES_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::apiclient {

// ---- Requests ----

// Keys "branch", "base", "force", "squash".
struct LandRequest {
  std::string branch;
  std::string base;
  bool force = false;
  bool squash = false;
};

// Keys "name", "capabilities", "pipelines", "metadata"; absent lists and
// maps are sent as null.
struct RegisterWorkerRequest {
  std::string name;
  record::StrList capabilities;
  record::StrList pipelines;
  record::JSONMap metadata;
};

// "status" always; "maxTier" only when set; "expectedName" only when not
// empty.
struct HeartbeatRequest {
  std::string status;
  std::optional<int64_t> max_tier;
  std::string expected_name;
};

// A project's settings. As a request body only the keys that are set are
// sent ("repoUrl", "baseRef", "buildTest"); a reply's missing key reads "".
struct ProjectConfig {
  std::optional<std::string> repo_url;
  std::optional<std::string> base_ref;
  std::optional<std::string> build_test;
};

// Keys "project", "repo" (owner/name), "token".
struct GitHubSettings {
  std::string project;
  std::string repo;
  std::string token;
};

// Keys "name", "role", "project".
struct CreateTokenRequest {
  std::string name;
  std::string role;
  std::string project;
};

nlohmann::ordered_json ToJson(const LandRequest& r);
nlohmann::ordered_json ToJson(const RegisterWorkerRequest& r);
nlohmann::ordered_json ToJson(const HeartbeatRequest& r);
nlohmann::ordered_json ToJson(const ProjectConfig& c);
nlohmann::ordered_json ToJson(const GitHubSettings& s);
nlohmann::ordered_json ToJson(const CreateTokenRequest& r);

// ---- Replies ----

// "id": the reply of the creating routes.
struct IDReply {
  std::string id;
};

// "cancelled", "previous" (the pipeline's status before).
struct CancelReply {
  bool cancelled = false;
  std::string previous;
};

// "task", "pipeline", "draft", "branch", "passed".
struct RevalidateResult {
  std::string task;
  std::string pipeline;
  std::string draft;
  std::string branch;
  bool passed = false;
};

// "result" (the landed result text), "merged" (the forge's answer as text,
// "" when nothing was merged).
struct LandResult {
  std::string result;
  std::string merged;
};

// "id", "secret": the secret is the access token itself, shown once.
struct CreateTokenReply {
  std::string id;
  std::string secret;
};

// "version", "updateUrl" (possibly "").
struct VersionReply {
  std::string version;
  std::string update_url;
};

struct TrackerInfo {
  bool configured = false;
  std::string project;
  std::string provider;
  std::string base_url;
  std::string email;
  std::string query;
  std::string label;
  std::string status_start;
  std::string status_done;
  std::vector<std::string> supported;  // provider names
};

struct NotifyTargetView {
  std::string target;
  std::string url;
  std::string channel;
  std::string recipients;
  std::string min_severity;
  bool has_token = false;
};

struct NotifyInfo {
  std::string project;
  std::vector<NotifyTargetView> targets;
  std::vector<std::string> supported;  // target kinds
};

struct BudgetInfo {
  bool configured = false;
  std::string project;
  double monthly_limit = 0;  // US dollars
  int64_t alert_pct = 0;     // whole percent
  bool hard_stop = false;
  double spent_mtd = 0;  // US dollars this month
  double pct_used = 0;
};

struct PolicyInfo {
  std::string project;
  bool configured = false;
  bool local_only = false;
};

// "commandMode" ("" permissive or "strict"), "allowedCommands" (null when
// no policy is stored).
struct CommandPolicy {
  std::string command_mode;
  record::StrList allowed_commands;
};

struct LandPolicyInfo {
  std::string project;
  bool configured = false;
  int64_t min_approvers = 0;
  std::vector<std::string> allowed_landers;
};

struct FrontierInfo {
  std::string mode;
};

struct SSOInfo {
  bool configured = false;
  bool enabled = false;
  std::string issuer;
  std::string client_id;
  std::string redirect_url;
  std::string default_role;
  std::string default_project;
  bool has_secret = false;
};

struct SAMLInfo {
  bool configured = false;
  bool enabled = false;
  std::string sp_entity_id;
  std::string acs_url;
  std::string idp_metadata_url;
  bool has_idp_metadata_xml = false;
  std::string default_role;
  std::string default_project;
  bool allow_idp_initiated = false;
  bool has_keypair = false;
};

// "status" ("up-to-date", "withheld" or "updating"), "available",
// "frozen", "updated".
struct UpdateCheckResult {
  std::string status;
  bool available = false;
  bool frozen = false;
  bool updated = false;
};

base::Status FromJson(const nlohmann::json& j, IDReply* r);
base::Status FromJson(const nlohmann::json& j, CancelReply* r);
base::Status FromJson(const nlohmann::json& j, RevalidateResult* r);
base::Status FromJson(const nlohmann::json& j, LandResult* r);
base::Status FromJson(const nlohmann::json& j, CreateTokenReply* r);
base::Status FromJson(const nlohmann::json& j, VersionReply* r);
base::Status FromJson(const nlohmann::json& j, ProjectConfig* c);
base::Status FromJson(const nlohmann::json& j, TrackerInfo* r);
base::Status FromJson(const nlohmann::json& j, NotifyTargetView* r);
base::Status FromJson(const nlohmann::json& j, NotifyInfo* r);
base::Status FromJson(const nlohmann::json& j, BudgetInfo* r);
base::Status FromJson(const nlohmann::json& j, PolicyInfo* r);
base::Status FromJson(const nlohmann::json& j, CommandPolicy* r);
base::Status FromJson(const nlohmann::json& j, LandPolicyInfo* r);
base::Status FromJson(const nlohmann::json& j, FrontierInfo* r);
base::Status FromJson(const nlohmann::json& j, SSOInfo* r);
base::Status FromJson(const nlohmann::json& j, SAMLInfo* r);
base::Status FromJson(const nlohmann::json& j, UpdateCheckResult* r);

}  // namespace kelvo::apiclient

#endif  // KELVO_APICLIENT_REPLIES_H_
