/*
 * Holds the task record's fixed errors, its JSON wire form, and the two text helpers that decide
 * how a completion's result reference is stored. mergeResultRef relies on hasStructuredOutcome to
 * tell whether the stored reference holds an outcome that free text must not overwrite.
 */
#include "record/task.h"

#include "base/json.h"
#include "base/text.h"

namespace kelvo::record {

const base::Error ErrTaskAlreadyCompleted("task already completed");
const base::Error ErrTaskTerminal("task is already in a terminal state");
const base::Error ErrClaimantBelowTier("claimant model is below the task's required tier");
const base::Error ErrNotStranded(
    "task is not a stranded draft: its parent did not fail with an unreviewable ref");

bool Task::IsExecuteRow() const {
  // Exact, case-sensitive tests: a type of "Execute" or a capability of "can-execute-fast" does
  // not count.
  return type == "execute" || required_caps.Contains("can-execute");
}

nlohmann::ordered_json ToJson(const Task& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["brief"] = t.brief;
  j["type"] = t.type;
  j["priority"] = t.priority;
  j["requiredCaps"] = ToJson(t.required_caps);
  j["pipeline"] = t.pipeline;
  j["status"] = t.status;
  j["assignedWorker"] = t.assigned_worker;
  j["deps"] = ToJson(t.deps);
  j["contextRefs"] = ToJson(t.context_refs);
  j["resultRef"] = t.result_ref;
  j["created"] = t.created;
  j["updated"] = t.updated;
  j["project"] = t.project;
  j["complexity"] = t.complexity;
  j["tierStrict"] = t.tier_strict;
  // schedule is the only key ever left out, and only when empty; decoding such a dump then leaves
  // the field untouched.
  if (!t.schedule.empty()) j["schedule"] = t.schedule;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Task* t) {
  return base::JsonReader(j, "Task")
      .Get("id", &t->id)
      .Get("brief", &t->brief)
      .Get("type", &t->type)
      .Get("priority", &t->priority)
      .Get("requiredCaps", &t->required_caps)
      .Get("pipeline", &t->pipeline)
      .Get("status", &t->status)
      .Get("assignedWorker", &t->assigned_worker)
      .Get("deps", &t->deps)
      .Get("contextRefs", &t->context_refs)
      .Get("resultRef", &t->result_ref)
      .Get("created", &t->created)
      .Get("updated", &t->updated)
      .Get("project", &t->project)
      .Get("complexity", &t->complexity)
      .Get("tierStrict", &t->tier_strict)
      .Get("schedule", &t->schedule)
      .status();
}

bool hasStructuredOutcome(std::string_view ref) {
  // Plain substring search, so a marker counts anywhere in the text, even inside a longer word.
  return ref.find("branch=") != std::string_view::npos ||
         ref.find("committed=") != std::string_view::npos ||
         ref.find("passed=") != std::string_view::npos;
}

std::string mergeResultRef(std::string_view existing, std::string_view incoming) {
  // The incoming text replaces the stored one when there is no outcome to protect, or when the
  // incoming text brings its own outcome.
  if (!hasStructuredOutcome(existing) || hasStructuredOutcome(incoming)) {
    return std::string(incoming);
  }
  std::string flat(incoming);
  // Each line-break byte becomes one space, so "done\r\nall" becomes "done  all" with two spaces.
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string_view note = base::TrimSpace(flat);
  // A note that is blank after trimming keeps the existing reference unchanged.
  if (note.empty()) return std::string(existing);
  std::string out(existing);
  out += " | note: ";
  out += note;
  return out;
}

}  // namespace kelvo::record
