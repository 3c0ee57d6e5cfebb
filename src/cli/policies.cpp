/*
 * Command handlers for a project's egress policy, its land policy and the fleet's frontier mode.
 * Each picks a subcommand (show, or status for frontier, when none is given), parses its flags
 * with the config's current project as the default, calls the coordinator and prints one result.
 * Flag and parse failures pass through FinishOutput, while client failures are returned as they
 * come. The policy set path makes two calls in order: it reads the command policy, then writes it
 * back alongside the new local-only value.
 */
#include "cli/policies.h"

#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"

namespace kelvo::cli {
namespace {

// Parses a sub-command that takes only the project flag.
base::Result<std::string> ProjectOnly(const std::string& name,
                                      const std::string& current,
                                      const Args& args) {
  // Takes only --project, defaulting to `current`. A parse failure such as an unknown flag or help
  // comes back as the error.
  auto fs = NewFlagSet(name);
  std::string* project = fs->String("project", current, "project");
  if (auto st = ParseFlags(*fs, args); !st) return base::Unexpected(st.error());
  return *project;
}

}  // namespace

// Any mode other than off, on or auto prints only the first line.
void printFrontier(std::string_view mode) {
  Out() << base::Sprintf("frontier: %s\n", mode);
  std::string_view line =
      mode == "off" ? "paused — no frontier (paid) tasks are dispatched"
      : mode == "on"
          ? "on — frontier tasks dispatch whenever a frontier worker is free"
      : mode == "auto"
          ? "auto — frontier tasks dispatch only when queued (idle = no spend)"
          : "";
  // Ten spaces line the description up under the text after "frontier: ".
  if (!line.empty()) Out() << "          " << line << "\n";
}

base::Status CmdPolicy(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  // Read once. Every subcommand uses it as the --project default.
  const std::string current = LoadConfig().project;
  auto [sub, rest] = SubCommand(args, "show");
  if (sub == "show") {
    auto project = ProjectOnly("policy show", current, rest);
    if (!project) return FinishOutput(base::Unexpected(project.error()));
    auto info = client.GetPolicy(ctx, *project);
    if (!info) return base::Unexpected(info.error());
    Out() << base::Sprintf("policy (%s)\n  data egress: %s\n", *project,
                           info->local_only
                               ? "LOCAL-ONLY (frontier/cloud blocked)"
                               : "standard (frontier permitted)");
    return FinishOutput();
  }
  if (sub == "set") {
    auto fs = NewFlagSet("policy set");
    std::string* project = fs->String("project", current, "project");
    bool* local_only =
        fs->Bool("local-only", true,
                 "pin the project to local models (no frontier/cloud)");
    if (auto st = ParseFlags(*fs, rest); !st) return FinishOutput(st);
    // The coordinator stores the record whole: sending the command policy
    // empty would drop a strict allow-list and let runners run any
    // verification command.
    auto command = client.GetCommandPolicy(ctx, *project);
    // A failed read stops before SetPolicy, so the stored record is left as it was.
    if (!command) return base::Fail("read command policy: %w", command.error());
    if (auto st =
            client.SetPolicy(ctx, *project, *local_only, command->command_mode,
                             command->allowed_commands);
        !st) {
      return st;
    }
    Out() << base::Sprintf("policy set: project %q local-only=%t\n", *project,
                           *local_only);
    return FinishOutput();
  }
  if (sub == "rm") {
    auto project = ProjectOnly("policy rm", current, rest);
    if (!project) return FinishOutput(base::Unexpected(project.error()));
    if (auto st = client.DeletePolicy(ctx, *project); !st) return st;
    Out() << base::Sprintf("policy removed for project %q\n", *project);
    return FinishOutput();
  }
  return base::Fail("unknown policy subcommand %q (want show|set|rm)", sub);
}

base::Status CmdLandPolicy(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  const std::string current = LoadConfig().project;
  auto [sub, rest] = SubCommand(args, "show");
  if (sub == "show") {
    auto project = ProjectOnly("land-policy show", current, rest);
    if (!project) return FinishOutput(base::Unexpected(project.error()));
    auto info = client.GetLandPolicy(ctx, *project);
    if (!info) return base::Unexpected(info.error());
    // An unconfigured project prints the default wording instead of the zero-valued fields.
    if (info->configured) {
      Out() << base::Sprintf(
          "land-policy (%s)\n  min approvers: %d\n  may land:      %s\n",
          info->project, info->min_approvers,
          info->allowed_landers.empty()
              ? std::string("any admin")
              : base::Join(info->allowed_landers, ", "));
    } else {
      Out() << base::Sprintf(
          "land-policy: none for project %q (default: 1 approver, any admin "
          "may land)\n",
          *project);
    }
    return FinishOutput();
  }
  if (sub == "set") {
    auto fs = NewFlagSet("land-policy set");
    std::string* project = fs->String("project", current, "project");
    // The value is sent as given; nothing here checks its range.
    int64_t* min_approvers = fs->Int64(
        "min-approvers", 1, "distinct approvals required before land");
    std::string* landers = fs->String(
        "landers", "",
        "comma list of principal names or roles allowed to land ('' = any "
        "admin)");
    if (auto st = ParseFlags(*fs, rest); !st) return FinishOutput(st);
    std::vector<std::string> names;
    // Splits on commas, trims each piece and drops empty ones, so " a, ,b " gives ["a", "b"] and
    // "" gives none.
    for (const std::string& piece : base::Split(*landers, ",")) {
      std::string name(base::TrimSpace(piece));
      if (!name.empty()) names.push_back(std::move(name));
    }
    // With no names, a default-constructed StrList is sent rather than one built from the empty
    // vector.
    record::StrList list =
        names.empty() ? record::StrList() : record::StrList(names);
    if (auto st = client.SetLandPolicy(ctx, *project, *min_approvers, list);
        !st)
      return st;
    // The echo joins the landers with spaces, not commas.
    Out() << base::Sprintf(
        "land-policy set: project %q → %d approver(s), landers=[%s]\n",
        *project, *min_approvers, base::Join(names, " "));
    return FinishOutput();
  }
  if (sub == "rm") {
    auto project = ProjectOnly("land-policy rm", current, rest);
    if (!project) return FinishOutput(base::Unexpected(project.error()));
    if (auto st = client.DeleteLandPolicy(ctx, *project); !st) return st;
    Out() << base::Sprintf("land-policy removed for project %q\n", *project);
    return FinishOutput();
  }
  return base::Fail("unknown land-policy subcommand %q (want show|set|rm)",
                    sub);
}

base::Status CmdFrontier(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  auto [sub, rest] = SubCommand(args, "status");
  // The mode printed is the one the coordinator returns, not the word typed.
  if (sub == "on" || sub == "off" || sub == "auto") {
    auto mode = client.SetFrontier(ctx, sub);
    if (!mode) return base::Unexpected(mode.error());
    printFrontier(*mode);
    return FinishOutput();
  }
  if (sub == "status") {
    auto mode = client.GetFrontier(ctx);
    if (!mode) return base::Unexpected(mode.error());
    printFrontier(*mode);
    return FinishOutput();
  }
  return base::Fail("unknown frontier subcommand %q (want status|off|on|auto)",
                    sub);
}

}  // namespace kelvo::cli
