/*
 * Gathers what needs one role's attention and prints up to four sections, each only when it has
 * rows. The sections are queued tasks whose required capabilities are met by the role's first
 * listed holder, unacked messages addressed to the role, approved pipelines whose parent task is
 * not done or failed, and failed tasks classified as operational. Everything is fetched before
 * anything is printed. Any failed fetch except the full task listing ends the command with that
 * error, so no section is printed.
 */
#include "cli/myview.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "failure/failure.h"
#include "record/claim_rules.h"

namespace kelvo::cli {
namespace {

// Compared with >=, so a task created exactly 3600 seconds before now is already stale.
constexpr int64_t kStaleSeconds = 3600;

// An absent role key gives "", which knownRoles skips; an empty --role is refused before any
// lookup.
std::string RoleOf(const record::Worker& w) {
  auto it = w.metadata.find("role");
  return it == w.metadata.end() ? "" : std::string(it->second);
}

struct Failure {
  std::string id;
  std::string label;
};

}  // namespace

// Keeps first-appearance order and drops repeats: workers with roles lead, coder, lead and none
// give [lead, coder].
std::vector<std::string> knownRoles(
    const std::vector<record::Worker>& workers) {
  std::vector<std::string> roles;
  std::set<std::string, std::less<>> seen;
  for (const record::Worker& w : workers) {
    std::string role = RoleOf(w);
    if (role.empty() || !seen.insert(role).second) continue;
    roles.push_back(std::move(role));
  }
  return roles;
}

// The first listed worker holding the role supplies the capabilities, even if later holders offer
// more. When no worker holds the role, the error lists the known roles.
base::Result<std::vector<std::string>> roleCapabilities(
    const base::Context& ctx, const apiclient::Client& client,
    std::string_view role) {
  auto workers = client.ListWorkers(ctx);
  if (!workers) return base::Unexpected(workers.error());
  for (const record::Worker& w : *workers) {
    if (RoleOf(w) == role) return std::vector<std::string>(w.capabilities);
  }
  std::vector<std::string> roles = knownRoles(*workers);
  return base::Fail(
      "myview: no registered worker holds role %q; known roles: %s", role,
      roles.empty() ? std::string("(none registered)")
                    : base::Join(roles, ", "));
}

bool isStale(int64_t created, int64_t now) {
  return now - created >= kStaleSeconds;
}

bool capsSatisfy(const std::vector<std::string>& required,
                 const std::vector<std::string>& offered) {
  return record::CapsSatisfied(required, offered);
}

// Flags are parsed and --role is checked before any call, so a usage error costs no request.
base::Status myViewWithOpts(const base::Context& ctx,
                            const apiclient::Client& client, const Args& args,
                            std::ostream& out) {
  auto fs = NewFlagSet("myview");
  std::string* role =
      fs->String("role", "", "role to report for (e.g. lead, coder, reviewer)");
  std::string* project =
      fs->String("project", "", "project to scope messages and tasks to");
  if (auto st = ParseFlags(*fs, args); !st) return st;
  if (role->empty()) {
    return base::Fail("myview: --role is required (e.g. --role lead)");
  }

  auto caps = roleCapabilities(ctx, client, *role);
  if (!caps) return base::Unexpected(caps.error());

  auto queued = client.ListTasks(ctx, "queued", *project);
  if (!queued) return base::Unexpected(queued.error());
  // Holds pointers into *queued, which stays alive until the function returns.
  std::vector<const record::Task*> claimable;
  for (const record::Task& t : *queued) {
    if (capsSatisfy(t.required_caps, *caps)) claimable.push_back(&t);
  }

  auto messages = client.Inbox(ctx, *project, *role, /*unacked_only=*/true);
  if (!messages) return base::Unexpected(messages.error());

  auto approved = client.ListPipelines(ctx, "approved");
  if (!approved) return base::Unexpected(approved.error());
  // A parent missing from the listing, or no listing at all, counts as
  // unfinished: better one line too many than an unlanded change hidden.
  std::map<std::string, std::string, std::less<>> status_of;
  if (auto all = client.ListTasks(ctx, "", ""); all) {
    for (const record::Task& t : *all) status_of[t.id] = t.status;
  }
  std::vector<const record::Pipeline*> awaiting;
  for (const record::Pipeline& p : *approved) {
    auto it = status_of.find(p.parent_task);
    if (it != status_of.end() &&
        (it->second == "done" || it->second == "failed")) {
      continue;
    }
    awaiting.push_back(&p);
  }

  auto failed = client.ListTasks(ctx, "failed", *project);
  if (!failed) return base::Unexpected(failed.error());
  std::vector<Failure> operational;
  for (const record::Task& t : *failed) {
    // Only the classification of the task's result_ref decides. Other classes are dropped, and the
    // label is moved into the row.
    failure::Classification c = failure::Classify(t.result_ref);
    if (c.cls == failure::Class::kOperational) {
      operational.push_back({t.id, std::move(c.label)});
    }
  }

  if (!claimable.empty()) {
    // Read once so every row is aged against the same instant.
    const int64_t now = Clock().Unix();
    out << "CLAIMABLE TASKS\n";
    for (const record::Task* t : claimable) {
      out << "  " << t->id << "  " << truncate(t->brief, 70)
          << (isStale(t->created, now) ? " [STALE]" : "") << "\n";
    }
  }
  if (!messages->empty()) {
    out << "UNACKED MESSAGES\n";
    for (const record::Message& m : *messages) {
      out << "  " << m.id << "  from " << m.sender << "  "
          << truncate(m.body, 60) << "\n";
    }
  }
  if (!awaiting.empty()) {
    out << "AWAITING LAND\n";
    for (const record::Pipeline* p : awaiting) {
      out << "  " << p->parent_task << "  " << p->template_name << "\n";
    }
  }
  if (!operational.empty()) {
    out << "OPERATIONAL FAILURES\n";
    for (const Failure& f : operational) {
      out << "  " << f.id << "  " << f.label << "\n";
    }
  }
  return base::Ok();
}

base::Status CmdMyView(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  return FinishOutput(myViewWithOpts(ctx, client, args, Out()));
}

}  // namespace kelvo::cli
