/*
 * Runs the github and forge commands against the coordinator's integration endpoints. CmdGitHub
 * and CmdForge take the first word as the sub-command and pass the remaining words to one function
 * per sub-command, and cmdForgeDefault splits the words after "forge default" the same way. Each
 * set function builds its own flag set, resolves the token through SecretLineFromFlag and checks
 * the required values before it makes any client call. It then prints one line built from the flag
 * values, never from the token. The show functions print keys from the coordinator's JSON answer
 * through Field, so a missing key reads as "<nil>" rather than failing.
 */
#include "cli/forge.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "apiclient/client.h"
#include "base/format.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/integrations.h"
#include "cli/secret_input.h"

namespace kelvo::cli {
namespace {

// Shared by forge set and forge default set, so the -h listing of both shows the same provider
// list; the provider is not checked here, and an unknown one is refused only by the coordinator.
constexpr const char* kProviderHelp =
    "forge provider: forgejo|gitea|github|gitlab";
// Only forge set uses this; forge default set spells out its own help text with "(required)".
constexpr const char* kTokenHelp = "access token with issues:write scope";

// One key of a coordinator answer as Go's %v prints it; "<nil>" when the
// key is missing.
std::string Field(const nlohmann::json& info, const char* key) {
  // find is used because operator[] on a const json requires the key to be present.
  auto it = info.find(key);
  // Example: for {"project":7}, the "project" key prints as "7" through GoValue, and the
  // "serverUrl" key prints as "<nil>".
  return it == info.end() ? "<nil>" : GoValue(*it);
}

// Only a JSON boolean true counts, so "yes", 1, false or a missing key all take the not-configured
// branch.
bool Configured(const nlohmann::json& info) {
  auto it = info.find("configured");
  return it != info.end() && it->is_boolean() && it->get<bool>();
}

// Precondition: args is not empty, because args[0] is read unchecked; both callers return the
// usage error first. Example: {"set","--repo","o/r"} becomes {"set", {"--repo","o/r"}}.
std::pair<std::string, Args> Split(const Args& args) {
  return {args[0], Args(args.begin() + 1, args.end())};
}

base::Status GitHubSet(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  auto fs = NewFlagSet("github set");
  std::string* repo = fs->String("repo", "", "owner/name of the GitHub repo");
  std::string* token = fs->String("token", "", "PAT with issues:write scope");
  // The default is the configured project, read when the flag set is built, so LoadConfig runs
  // even when --project is given.
  std::string* project = fs->String("project", LoadConfig().project,
                                    "project to attach the integration to");
  // A failed parse, including -h, is returned through FinishOutput before any request. Positional
  // words left after the flags are not rejected.
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // With "--token -" this is the first line of standard input, so the required check below sees an
  // empty first line or empty input as a missing token.
  const std::string secret = SecretLineFromFlag(*token);
  if (repo->empty() || secret.empty()) {
    return base::Fail("--repo and --token are required");
  }
  // A client error is returned unchanged, so the caller sees the coordinator's own refusal text.
  if (auto st = client.SetGitHub(ctx, *project, *repo, secret); !st) return st;
  // Only the project and repo are printed; %q quotes the project.
  Out() << base::Sprintf("github integration set for project %q -> %s\n",
                         *project, *repo);
  return FinishOutput();
}

base::Status GitHubShow(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  auto fs = NewFlagSet("github show");
  std::string* project = fs->String("project", LoadConfig().project, "project");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto info = client.GetGitHub(ctx, *project);
  // The client's error is passed on as this command's failure.
  if (!info) return base::Unexpected(info.error());
  if (Configured(*info)) {
    // The project printed is the one the coordinator reports, not the flag value, so an empty
    // --project can show the coordinator's own default name.
    Out() << base::Sprintf("project %s: repo %s\n", Field(*info, "project"),
                           Field(*info, "repo"));
  } else {
    Out() << base::Sprintf("project %s: no GitHub integration\n",
                           Field(*info, "project"));
  }
  return FinishOutput();
}

base::Status ForgeSet(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  auto fs = NewFlagSet("forge set");
  std::string* repo = fs->String("repo", "", "owner/name of the repo");
  std::string* token = fs->String("token", "", kTokenHelp);
  std::string* provider = fs->String("provider", "forgejo", kProviderHelp);
  // A blank server is sent as an empty serverUrl and is accepted here.
  std::string* server = fs->String(
      "server", "",
      "forge base URL, e.g. https://git.example.com (blank = github.com)");
  std::string* project = fs->String("project", LoadConfig().project,
                                    "project to attach the integration to");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  const std::string secret = SecretLineFromFlag(*token);
  if (repo->empty() || secret.empty()) {
    return base::Fail("--repo and --token are required");
  }
  if (auto st =
          client.SetForge(ctx, *project, *provider, *server, *repo, secret);
      !st) {
    return st;
  }
  // With a blank server the line ends in "()", for example "forgejo o/r ()".
  Out() << base::Sprintf("forge integration set for project %q -> %s %s (%s)\n",
                         *project, *provider, *repo, *server);
  return FinishOutput();
}

base::Status ForgeShow(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  auto fs = NewFlagSet("forge show");
  std::string* project = fs->String("project", LoadConfig().project, "project");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto info = client.GetForge(ctx, *project);
  if (!info) return base::Unexpected(info.error());
  if (Configured(*info)) {
    // Each of the four keys may be missing or of any JSON type, and each prints in Go's %v form.
    Out() << base::Sprintf("project %s: %s %s @ %s\n", Field(*info, "project"),
                           Field(*info, "provider"), Field(*info, "repo"),
                           Field(*info, "serverUrl"));
  } else {
    Out() << base::Sprintf("project %s: no forge integration\n",
                           Field(*info, "project"));
  }
  return FinishOutput();
}

base::Status ForgeRm(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto fs = NewFlagSet("forge rm");
  std::string* project =
      fs->String("project", LoadConfig().project,
                 "project whose forge integration to remove");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // The removal is sent without any confirmation, and only a client error stops the success line.
  if (auto st = client.DeleteForge(ctx, *project); !st) return st;
  Out() << base::Sprintf("removed forge integration for project %q\n",
                         *project);
  return FinishOutput();
}

base::Status ForgeDefaultSet(const base::Context& ctx,
                             apiclient::Client& client, const Args& args) {
  auto fs = NewFlagSet("forge default set");
  std::string* provider = fs->String("provider", "forgejo", kProviderHelp);
  std::string* server = fs->String("server", "", "forge base URL (required)");
  std::string* owner =
      fs->String("owner", "", "org/user that owns the repos (required)");
  std::string* token = fs->String(
      "token", "", "access token with issues:write scope (required)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  const std::string secret = SecretLineFromFlag(*token);
  // The check uses the resolved token, so "--token -" with an empty first line fails here with no
  // request.
  if (server->empty() || owner->empty() || secret.empty()) {
    return base::Fail("--server, --owner and --token are required");
  }
  // This default is fleet-wide, so no project flag is defined or sent.
  if (auto st = client.SetForgeDefault(ctx, *provider, *server, *owner, secret);
      !st) {
    return st;
  }
  Out() << base::Sprintf("default forge set -> %s @ %s (owner %s)\n", *provider,
                         *server, *owner);
  return FinishOutput();
}

// Takes no words; anything after "show" is ignored by the caller.
base::Status ForgeDefaultShow(const base::Context& ctx,
                              apiclient::Client& client) {
  auto info = client.GetForgeDefault(ctx);
  if (!info) return base::Unexpected(info.error());
  if (Configured(*info)) {
    // The owner is read once because it fills two places: the owner and the "<owner>/<project>"
    // mapping hint.
    const std::string owner = Field(*info, "owner");
    Out() << base::Sprintf(
        "default forge: %s @ %s (owner %s) — new projects map to "
        "%s/<project>\n",
        Field(*info, "provider"), Field(*info, "serverUrl"), owner, owner);
  } else {
    Out() << "no default forge configured\n";
  }
  return FinishOutput();
}

}  // namespace

base::Status CmdGitHub(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  // With no words at all, the result is the usage line and no request.
  if (args.empty()) {
    return base::Fail(
        "usage: kelvo github <set --repo owner/name --token <t> [--project P] "
        "| show [--project P]>");
  }
  auto [sub, rest] = Split(args);
  if (sub == "set") return GitHubSet(ctx, client, rest);
  if (sub == "show") return GitHubShow(ctx, client, rest);
  // %q quotes the unknown word, for example "unknown github subcommand \"list\" (want set|show)".
  return base::Fail("unknown github subcommand %q (want set|show)", sub);
}

base::Status CmdForge(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  if (args.empty()) {
    return base::Fail(
        "usage: kelvo forge <set ... | show [--project P] | rm [--project P] "
        "| default set|show>");
  }
  auto [sub, rest] = Split(args);
  if (sub == "set") return ForgeSet(ctx, client, rest);
  if (sub == "show") return ForgeShow(ctx, client, rest);
  if (sub == "rm") return ForgeRm(ctx, client, rest);
  // The words after "default" go on to cmdForgeDefault, which is also declared in the header so it
  // can be called on its own.
  if (sub == "default") return cmdForgeDefault(ctx, client, rest);
  return base::Fail("unknown forge subcommand %q (want set|show)", sub);
}

base::Status cmdForgeDefault(const base::Context& ctx,
                             apiclient::Client& client, const Args& args) {
  // No word, or "show", leads to the show branch; any words after "show" are dropped, since
  // ForgeDefaultShow takes none.
  if (args.empty() || args[0] == "show") return ForgeDefaultShow(ctx, client);
  if (args[0] == "set") {
    // Only the words after "set" become the flag arguments.
    return ForgeDefaultSet(ctx, client, Args(args.begin() + 1, args.end()));
  }
  // Any other word, such as "rm", gives this usage error without a request.
  return base::Fail(
      "usage: kelvo forge default <set --server URL --owner O --token T "
      "[--provider P] | show>");
}

}  // namespace kelvo::cli
