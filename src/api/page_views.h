// The data the two browser pages show, built from store records by plain
// C++ so the templates only place values. Template engines of the logic-less
// kind have no functions: shortening ids, "ago" times, joining lists and
// the render time are done here, and status colours travel as flags.
//
//   StatusView v = BuildStatusView(workers, tasks, counts, projects, endpoints, clock);
//   MyView m = SignInView(true, clock);  // or BuildMyView(...)
//
// Pure: no store access, no locks; the clock is only read.
#ifndef KELVO_API_PAGE_VIEWS_H_
#define KELVO_API_PAGE_VIEWS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "record/message.h"
#include "record/project.h"
#include "record/task.h"
#include "record/worker.h"

namespace kelvo::api {

// The first 8 bytes of `id`, or all of it when shorter.
std::string ShortID(std::string_view id);
// "—" for 0; "just now" for a moment after `now`; then "<n>s ago" below a
// minute, "<n>m ago" below an hour, "<n>h ago" below a day, else "<n>d ago",
// every quotient truncated.
std::string Ago(int64_t unix_seconds, int64_t now);
std::string Ago(int64_t unix_seconds, const base::Clock& clock);
// The items joined with ", ".
std::string JoinList(const std::vector<std::string>& items);
// `t` in the process's local time as "YYYY-MM-DD HH:MM:SS".
std::string FormatNow(base::SystemTime t);
// "local" for the provider "ollama" (exactly), else the provider itself.
std::string ModelTag(std::string_view provider);
// The name of the worker with id `assigned`, or "—" when none has it.
std::string ResolveWorker(const std::map<std::string, std::string>& names_by_id,
                          std::string_view assigned);
// True when `t` is claimed for `board`: its assigned worker is the board's
// name itself, or the id of a worker of that name. An empty board or an
// unassigned task is never mine.
bool AssignedTo(const record::Task& t, std::string_view board,
                const std::map<std::string, std::string>& names_by_id);

// --- Status page ---

struct WorkerRow {
  std::string name;
  std::string status;
  bool idle = false;                // status "idle": grey
  bool working = false;             // status "working": green
  std::string caps;                 // joined capabilities
  std::vector<std::string> models;  // "<model> (<tag>)", in endpoint order
  std::string models_text;          // joined models; "" when none
  std::string last_seen;            // Ago of the last heartbeat
};

struct TaskRow {
  std::string id;        // the whole id (buttons address the task by it)
  std::string short_id;  // ShortID
  std::string worker;    // ResolveWorker of the assigned worker
  std::string priority;
  std::string type;
  std::string project;
  std::string brief;
};

struct ProjectRow {
  std::string name;
  std::string created;  // Ago
};

struct EndpointRow {
  std::string provider;
  std::string model;
  std::string address;
  std::string tier;
  bool available = false;
};

struct StatusView {
  int64_t total_workers = 0;
  int64_t in_progress_n = 0;
  int64_t queued_n = 0;
  int64_t done_n = 0;
  int64_t failed_n = 0;
  std::string now;
  std::vector<WorkerRow> workers;
  std::vector<TaskRow> in_progress;
  std::vector<TaskRow> queued;
  std::vector<ProjectRow> projects;
  std::vector<EndpointRow> endpoints;
};

// The number of tasks in each status word.
using TaskCounts = std::map<std::string, int64_t>;

// The counters come from `counts`: "failed" and "done" only counted,
// "claimed" in progress, every other word queued. The lists come from
// `tasks`, walked in the given order with the same words; finished tasks
// among them are left out, so the caller may pass the unfinished ones only.
StatusView BuildStatusView(const std::vector<record::Worker>& workers,
                           const std::vector<record::Task>& tasks, const TaskCounts& counts,
                           const std::vector<record::Project>& projects,
                           const std::vector<record::Endpoint>& endpoints,
                           const base::Clock& clock);

// --- My-work page ---

struct MessageRow {
  std::string when;  // Ago of the send time
  std::string from;
  std::string to;
  std::string body;
  bool unacked = false;
};

struct MyView {
  std::string worker;  // the board's name; "" for none
  std::string now;
  std::vector<TaskRow> mine;
  std::vector<TaskRow> queued;
  std::vector<MessageRow> messages;
  int64_t unacked_n = 0;
  bool auth_on = false;
  bool need_login = false;
  bool allow_signup = false;
  int64_t expires = 0;  // the session's end, Unix seconds; 0 for none
};

// The sign-in view: nothing but the switches and the time.
MyView SignInView(bool allow_signup, const base::Clock& clock);

// The board of `board` (which may be empty: the name view). Mine: claimed
// tasks AssignedTo the board; queued: tasks with status "queued"; every
// other task is left out. `inbox` is the board's messages, newest first.
MyView BuildMyView(std::string_view board,
                   const std::vector<record::Task>& tasks,
                   const std::vector<record::Worker>& workers,
                   const std::vector<record::Message>& inbox,
                   const base::Clock& clock);

}  // namespace kelvo::api

#endif  // KELVO_API_PAGE_VIEWS_H_
