/*
 * Turns store records into the flat StatusView and MyView structs the templates read, so every
 * formatting step happens here in C++. BuildStatusView and BuildMyView each read the clock once as
 * Unix seconds for all Ago strings, and again through FormatNow for the render time. Each builds a
 * worker id-to-name map with NamesByID and hands it to MakeTaskRow, so every task row on either
 * page resolves its worker the same way. The small helpers are declared in the header and are also
 * called directly by the tests.
 */
#include "api/page_views.h"

#include <ctime>

#include "base/format.h"
#include "base/text.h"

namespace kelvo::api {
namespace {

// Placeholder returned by Ago for an unset time and by ResolveWorker for an unknown worker.
constexpr std::string_view kNone = "—";

// emplace keeps the first worker seen for an id, so a later record with a duplicate id never
// replaces that name.
std::map<std::string, std::string> NamesByID(
    const std::vector<record::Worker>& workers) {
  std::map<std::string, std::string> names;
  for (const record::Worker& w : workers) names.emplace(w.id, w.name);
  return names;
}

// Shared by both pages so a task row looks the same on each. The row keeps the full id for buttons
// and the short form for display. The numeric priority becomes text, so priority 2 is placed as
// "2".
TaskRow MakeTaskRow(const record::Task& t,
                    const std::map<std::string, std::string>& names) {
  return TaskRow{.id = t.id,
                 .short_id = ShortID(t.id),
                 .worker = ResolveWorker(names, t.assigned_worker),
                 .priority = std::to_string(t.priority),
                 .type = t.type,
                 .project = t.project,
                 .brief = t.brief};
}

}  // namespace

std::string ShortID(std::string_view id) {
  // substr clamps the count to the string's size, so "abc" comes back whole and an empty id gives
  // an empty string.
  return std::string(id.substr(0, 8));
}

std::string Ago(int64_t unix_seconds, int64_t now) {
  // Zero means unset. It is tested before the subtraction, so it never shows as a day count of
  // roughly 19675d.
  if (unix_seconds == 0) return std::string(kNone);
  const int64_t d = now - unix_seconds;
  // A time later than now makes d negative, and that case is shown as "just now" rather than a
  // negative count.
  if (d < 0) return "just now";
  // Integer division truncates, so 3599 seconds back gives 3599/60 = 59, which is "59m ago", and
  // 86400*9+5 back gives "9d ago".
  if (d < 60) return base::Sprintf("%ds ago", d);
  if (d < 3600) return base::Sprintf("%dm ago", d / 60);
  if (d < 86400) return base::Sprintf("%dh ago", d / 3600);
  return base::Sprintf("%dd ago", d / 86400);
}

std::string Ago(int64_t unix_seconds, const base::Clock& clock) {
  // Reads the clock once and defers to the numeric overload.
  return Ago(unix_seconds, clock.Unix());
}

std::string JoinList(const std::vector<std::string>& items) {
  return base::Join(items, ", ");
}

std::string FormatNow(base::SystemTime t) {
  const std::time_t secs = static_cast<std::time_t>(base::ToUnix(t));
  std::tm local{};
  // localtime_r fills the caller's own tm, so concurrent renders share no static buffer. The zone
  // is the process's local one.
  localtime_r(&secs, &local);
  char buf[32];
  // The 19-character result plus its terminator fits the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string ModelTag(std::string_view provider) {
  // The comparison is exact and case-sensitive, so "Ollama" stays "Ollama".
  return provider == "ollama" ? "local" : std::string(provider);
}

std::string ResolveWorker(const std::map<std::string, std::string>& names_by_id,
                          std::string_view assigned) {
  auto it = names_by_id.find(std::string(assigned));
  return it != names_by_id.end() ? it->second : std::string(kNone);
}

bool AssignedTo(const record::Task& t, std::string_view board,
                const std::map<std::string, std::string>& names_by_id) {
  // Without this guard, an empty board would equal every unassigned task's empty worker in the
  // direct comparison below.
  if (board.empty() || t.assigned_worker.empty()) return false;
  // Direct match: a task assigned "alice" belongs to board "alice". A board opened as "w1" matches
  // only tasks whose assigned worker is "w1".
  if (t.assigned_worker == board) return true;
  auto it = names_by_id.find(t.assigned_worker);
  // Id match: a task assigned "w1" belongs to board "alice" when the map gives w1 the name
  // "alice".
  return it != names_by_id.end() && it->second == board;
}

StatusView BuildStatusView(const std::vector<record::Worker>& workers,
                           const std::vector<record::Task>& tasks, const TaskCounts& counts,
                           const std::vector<record::Project>& projects,
                           const std::vector<record::Endpoint>& endpoints,
                           const base::Clock& clock) {
  const int64_t now = clock.Unix();
  StatusView v;
  // Models are grouped by each endpoint's machine field. Worker rows later look them up by worker
  // name. An endpoint on a machine named after no worker appears only in the endpoints list.
  std::map<std::string, std::vector<std::string>> models_by_machine;
  for (const record::Endpoint& e : endpoints) {
    models_by_machine[e.machine].push_back(
        base::Sprintf("%s (%s)", e.model, ModelTag(e.provider)));
  }
  const auto names = NamesByID(workers);
  // Worked example: counts {blocked 1, claimed 2, queued 1, Claimed 1} give in_progress_n 2 and
  // queued_n 3. The check is case-sensitive, so "Claimed" is queued.
  for (const auto& [status, n] : counts) {
    if (status == "failed") {
      v.failed_n += n;
    } else if (status == "done") {
      v.done_n += n;
    } else if (status == "claimed") {
      v.in_progress_n += n;
    } else {
      v.queued_n += n;
    }
  }
  for (const record::Task& t : tasks) {
    // Finished tasks are skipped even when the caller passes them. Every other status except
    // "claimed", "blocked" included, is listed as queued, the same rule as the counters.
    if (t.status == "failed" || t.status == "done") continue;
    if (t.status == "claimed") {
      v.in_progress.push_back(MakeTaskRow(t, names));
    } else {
      v.queued.push_back(MakeTaskRow(t, names));
    }
  }
  v.total_workers = static_cast<int64_t>(workers.size());
  v.now = FormatNow(clock.Now());
  for (const record::Worker& w : workers) {
    WorkerRow row{.name = w.name,
                  .status = w.status,
                  .idle = w.status == "idle",
                  .working = w.status == "working",
                  .caps = JoinList(w.capabilities),
                  .last_seen = Ago(w.last_heartbeat, now)};
    if (auto it = models_by_machine.find(w.name);
        it != models_by_machine.end()) {
      row.models = it->second;
    }
    // For a worker with no endpoint models, models stays empty and models_text is "".
    row.models_text = JoinList(row.models);
    v.workers.push_back(std::move(row));
  }
  for (const record::Project& p : projects) {
    v.projects.push_back({.name = p.name, .created = Ago(p.created, now)});
  }
  for (const record::Endpoint& e : endpoints) {
    v.endpoints.push_back({.provider = e.provider,
                           .model = e.model,
                           .address = e.address,
                           .tier = std::to_string(e.capability_tier),
                           .available = e.available});
  }
  return v;
}

MyView SignInView(bool allow_signup, const base::Clock& clock) {
  MyView v;
  v.now = FormatNow(clock.Now());
  // auth_on and need_login are set together. worker and every list stay empty, so MyData sets only
  // NeedLogin among the three view modes.
  v.auth_on = true;
  v.need_login = true;
  v.allow_signup = allow_signup;
  return v;
}

MyView BuildMyView(std::string_view board,
                   const std::vector<record::Task>& tasks,
                   const std::vector<record::Worker>& workers,
                   const std::vector<record::Message>& inbox,
                   const base::Clock& clock) {
  const int64_t now = clock.Unix();
  MyView v;
  v.worker = std::string(board);
  v.now = FormatNow(clock.Now());
  const auto names = NamesByID(workers);
  for (const record::Task& t : tasks) {
    // Claimed tasks of other boards, and claimed tasks with no worker, are dropped. Queued tasks
    // are listed on every board, including the empty-name view.
    if (t.status == "claimed" && AssignedTo(t, board, names)) {
      v.mine.push_back(MakeTaskRow(t, names));
    } else if (t.status == "queued") {
      v.queued.push_back(MakeTaskRow(t, names));
    }
  }
  // Messages keep inbox order. unacked_n counts the unacknowledged ones for the heading. expires
  // is left at 0.
  for (const record::Message& m : inbox) {
    if (!m.acked) ++v.unacked_n;
    v.messages.push_back({.when = Ago(m.ts, now),
                          .from = m.sender,
                          .to = m.recipient,
                          .body = m.body,
                          .unacked = !m.acked});
  }
  return v;
}

}  // namespace kelvo::api
