/*
 * Serialises audit-log records to JSON and exports rows as CSV. The entry's ToJson leaves prevHash
 * and hash out when they are empty, and the verification's leaves legacy and brokenAt out when
 * they are zero; the FromJson functions read the same keys through base::JsonReader. AuditCSV
 * writes a fixed header and then one row per entry, passing text fields through csvField and
 * writing numbers with std::to_string.
 */
#include "record/audit.h"

#include <string_view>

#include "base/json.h"

namespace kelvo::record {

namespace {

// One CSV field. A carriage return is quoted too: left bare it would split
// the row for any reader that takes CR LF or a lone CR as a line end.
std::string csvField(std::string_view field) {
  // A field with none of the four special characters passes through unchanged, as "/tasks" does.
  // Otherwise the whole field is wrapped in quotes and each quote is doubled, so say "hi" becomes
  // "say ""hi""".
  if (field.find_first_of(",\"\n\r") == std::string_view::npos)
    return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const AuditEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["actor"] = e.actor;
  j["action"] = e.action;
  j["target"] = e.target;
  j["status"] = e.status;
  j["project"] = e.project;
  if (!e.prev_hash.empty()) j["prevHash"] = e.prev_hash;
  if (!e.hash.empty()) j["hash"] = e.hash;
  return j;
}

base::Status FromJson(const nlohmann::json& j, AuditEntry* e) {
  return base::JsonReader(j, "AuditEntry")
      .Get("id", &e->id)
      .Get("ts", &e->ts)
      .Get("actor", &e->actor)
      .Get("action", &e->action)
      .Get("target", &e->target)
      .Get("status", &e->status)
      .Get("project", &e->project)
      .Get("prevHash", &e->prev_hash)
      .Get("hash", &e->hash)
      .status();
}

nlohmann::ordered_json ToJson(const AuditVerification& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = v.ok;
  j["entries"] = v.entries;
  if (v.legacy != 0) j["legacy"] = v.legacy;
  if (v.broken_at != 0) j["brokenAt"] = v.broken_at;
  return j;
}

base::Status FromJson(const nlohmann::json& j, AuditVerification* v) {
  return base::JsonReader(j, "AuditVerification")
      .Get("ok", &v->ok)
      .Get("entries", &v->entries)
      .Get("legacy", &v->legacy)
      .Get("brokenAt", &v->broken_at)
      .status();
}

std::string AuditCSV(const std::vector<AuditEntry>& entries) {
  // prev_hash has no column, so each row carries only its own hash.
  std::string out = "id,ts,actor,action,target,status,project,hash\n";
  for (const AuditEntry& e : entries) {
    // Numbers are never quoted, because to_string yields only digits and a leading minus sign.
    out += std::to_string(e.id);
    out += ',';
    out += std::to_string(e.ts);
    out += ',';
    out += csvField(e.actor);
    out += ',';
    out += csvField(e.action);
    out += ',';
    out += csvField(e.target);
    out += ',';
    out += std::to_string(e.status);
    out += ',';
    out += csvField(e.project);
    out += ',';
    out += csvField(e.hash);
    out += '\n';
  }
  return out;
}

}  // namespace kelvo::record
