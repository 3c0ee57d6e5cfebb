/*
 * Project commands: choosing the current project kept in config.json, creating, retiring,
 * reactivating and deleting projects on the coordinator, setting and showing their repository
 * config, listing them and reading or setting the current project's protocol. Words are read by
 * hand. ScanWords yields one name and whether an accepted flag appeared, while project set walks
 * value flags itself. Where the config is also written (use, create --use), the coordinator call
 * comes first and SwitchTo runs only after it succeeds.
 */
#include "cli/projects.h"

#include <istream>
#include <iterator>
#include <optional>
#include <string>

#include "apiclient/client.h"
#include "base/files.h"
#include "base/format.h"
#include "cli/common.h"
#include "cli/config.h"

namespace kelvo::cli {
namespace {

// Makes `name` the current project in config.json, keeping every other
// value in force for this run.
base::Status SwitchTo(const std::string& name) {
  // Reloads the config and saves it back with only the project replaced, so coordinator, token and
  // worker settings are kept.
  Config cfg = LoadConfig();
  if (auto st = SaveCLIConfigFull(cfg.coordinator, cfg.token, cfg.worker,
                                  cfg.worker_name, name);
      !st) {
    return base::Fail("save config: %w", st.error());
  }
  Out() << base::Sprintf("now on project %s\n", name);
  return base::Ok();
}

// The project of that exact name, when the listing succeeds and has one.
std::optional<record::Project> FindProject(const base::Context& ctx,
                                           apiclient::Client& client,
                                           const std::string& name) {
  // A failed listing is treated like a missing name, so callers go on as if the project does not
  // exist.
  auto list = client.ListProjects(ctx);
  if (!list) return std::nullopt;
  for (const record::Project& p : *list) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

// The first non-empty word that does not begin with "-"; `flags` are the
// accepted flag words, any other word with a leading "-" is refused.
struct Words {
  // The first non-empty positional word; later ones are ignored, so "create a b" names "a".
  std::string name;
  // Set when any of the accepted flag words appeared, wherever it stood.
  bool flag = false;
};
base::Result<Words> ScanWords(const Args& args,
                              std::initializer_list<std::string_view> flags,
                              std::string_view usage) {
  Words w;
  for (const std::string& a : args) {
    if (!a.empty() && a[0] == '-') {
      bool known = false;
      // Exact match only, so a form such as "--use=true" is refused as unknown.
      for (std::string_view f : flags) known = known || a == f;
      if (!known) return base::Fail("unknown flag %q (usage: %s)", a, usage);
      w.flag = true;
      continue;
    }
    if (w.name.empty() && !a.empty()) w.name = a;
  }
  return w;
}

}  // namespace

base::Status CmdProjectUse(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo project use <name>");
  // args[0] is taken as the name whatever it holds; no flags are read here.
  const std::string& name = args[0];
  // The retired check needs a successful listing. If listing fails, the command goes straight on
  // to CreateProject.
  if (auto p = FindProject(ctx, client, name); p && p->status == "retired") {
    return base::Fail(
        "project %q is retired — reactivate it first with: kelvo project "
        "reactivate %s",
        name, name);
  }
  // Called whether or not the name exists, as create also does. The config changes only after this
  // succeeds.
  if (auto st = client.CreateProject(ctx, name); !st) return st;
  return FinishOutput(SwitchTo(name));
}

base::Status CmdProjectCreate(const base::Context& ctx,
                              apiclient::Client& client, const Args& args) {
  constexpr std::string_view kUsage = "kelvo project create <name> [--use]";
  auto words = ScanWords(args, {"--use", "-use"}, kUsage);
  if (!words) return base::Unexpected(words.error());
  if (words->name.empty()) return base::Fail("usage: %s", kUsage);
  // Looked up before creating so the message can say "already exists". A failed listing reads as
  // new and prints "created".
  const bool exists = FindProject(ctx, client, words->name).has_value();
  if (auto st = client.CreateProject(ctx, words->name); !st) return st;
  Out() << base::Sprintf(
      exists ? "project %q already exists\n" : "created project %q\n",
      words->name);
  // --use switches only after the create call succeeded.
  if (words->flag) return FinishOutput(SwitchTo(words->name));
  return FinishOutput();
}

base::Status CmdProjectRetire(const base::Context& ctx,
                              apiclient::Client& client, const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo project retire <name>");
  if (auto st = client.RetireProject(ctx, args[0]); !st) return st;
  Out() << base::Sprintf(
      "retired project %q (reactivate with: kelvo project reactivate %s)\n",
      args[0], args[0]);
  return FinishOutput();
}

base::Status CmdProjectReactivate(const base::Context& ctx,
                                  apiclient::Client& client, const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo project reactivate <name>");
  if (auto st = client.ReactivateProject(ctx, args[0]); !st) return st;
  Out() << base::Sprintf("reactivated project %q\n", args[0]);
  return FinishOutput();
}

base::Status CmdProjectDelete(const base::Context& ctx,
                              apiclient::Client& client, const Args& args) {
  constexpr std::string_view kUsage = "kelvo project delete <name> --yes";
  auto words = ScanWords(args, {"--yes", "-yes", "-y"}, kUsage);
  if (!words) return base::Unexpected(words.error());
  if (words->name.empty()) return base::Fail("usage: %s", kUsage);
  // Without the flag, no request is sent at all.
  if (!words->flag) {
    return base::Fail(
        "refusing to delete %q without --yes: this permanently removes the "
        "project and ALL its data (board tasks, facts, protocol, "
        "integrations, policies). Retire it first if you haven't",
        words->name);
  }
  if (auto st = client.DeleteProject(ctx, words->name); !st) return st;
  Out() << base::Sprintf("deleted project %q and all of its data\n",
                         words->name);
  return FinishOutput();
}

base::Status CmdProjectSet(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  constexpr std::string_view kUsage =
      "kelvo project set <name> [--repo URL] [--base REF] [--build CMD]";
  apiclient::ProjectConfig config;
  std::string name;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Points at the optional field a value flag fills. A flag not given leaves its field empty,
    // and a repeated flag keeps its last value.
    std::optional<std::string>* slot = a == "--repo"    ? &config.repo_url
                                       : a == "--base"  ? &config.base_ref
                                       : a == "--build" ? &config.build_test
                                                        : nullptr;
    if (slot != nullptr) {
      if (i + 1 >= args.size()) return base::Fail("%s requires a value", a);
      const std::string& value = args[i + 1];
      // A value starting with "--" is refused as a probable missing value. A value such as "-x" is
      // accepted.
      if (value.starts_with("--")) {
        return base::Fail(
            "%s requires a value, got %q (which looks like a flag — did you "
            "omit the value?)",
            a, value);
      }
      *slot = value;
      // Skips the value word so it is not read as the name.
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      return base::Fail("unknown flag %q (usage: %s)", a, kUsage);
    }
    // The name may come before, between or after the flags; the first one wins.
    if (name.empty() && !a.empty()) name = a;
  }
  if (name.empty()) return base::Fail("usage: %s", kUsage);
  if (auto st = client.SetProjectConfig(ctx, name, config); !st) return st;
  Out() << base::Sprintf("updated config for project %q\n", name);
  return FinishOutput();
}

base::Status CmdProjectShow(const base::Context& ctx, apiclient::Client& client,
                            const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo project show <name>");
  auto config = client.GetProjectConfig(ctx, args[0]);
  if (!config) return base::Unexpected(config.error());
  // Fields the coordinator left unset print as empty text.
  Out() << base::Sprintf(
      "project %s:\n  repo:    %s\n  base:    %s\n  build:   %s\n", args[0],
      config->repo_url.value_or(""), config->base_ref.value_or(""),
      config->build_test.value_or(""));
  return FinishOutput();
}

base::Status CmdProjects(const base::Context& ctx, apiclient::Client& client,
                         const Args&) {
  auto list = client.ListProjects(ctx);
  if (!list) return base::Unexpected(list.error());
  // Loaded after the listing, only to mark the current project with "*". A retired project is
  // still listed, with a suffix.
  const std::string current = LoadConfig().project;
  for (const record::Project& p : *list) {
    Out() << base::Sprintf("%s %s%s\n", p.name == current ? "*" : " ", p.name,
                           p.status == "retired" ? "  (retired)" : "");
  }
  return FinishOutput();
}

base::Status CmdProtocol(const base::Context& ctx, apiclient::Client& client,
                         const Args&) {
  // The config's project is used as it is, with no fallback name.
  const std::string project = LoadConfig().project;
  auto content = client.GetProtocol(ctx, project);
  if (!content) return base::Unexpected(content.error());
  // Empty content is reported as no protocol, with a hint to set one.
  if (content->empty()) {
    Out() << base::Sprintf(
        "(no protocol set for project %q — set one with: kelvo protocol set "
        "<file>)\n",
        project);
  } else {
    Out() << *content << "\n";
  }
  return FinishOutput();
}

base::Status CmdProtocolSet(const base::Context& ctx, apiclient::Client& client,
                            const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo protocol set <file>|-");
  std::string text;
  if (args[0] == "-") {
    // "-" reads standard input to its end. Only bad() is checked, because reaching the end sets
    // eof and fail, which are not errors here.
    text.assign(std::istreambuf_iterator<char>(In()),
                std::istreambuf_iterator<char>());
    if (In().bad())
      return base::Fail("read protocol: read standard input failed");
  } else {
    auto file = base::ReadFile(args[0]);
    if (!file) return base::Fail("read protocol: %w", file.error());
    text = std::move(*file);
  }
  const std::string project = LoadConfig().project;
  if (auto st = client.SetProtocol(ctx, project, text); !st) return st;
  // The count is size() of the text, so it is bytes, not characters.
  Out() << base::Sprintf("protocol set for project %q (%d bytes)\n", project,
                         text.size());
  return FinishOutput();
}

}  // namespace kelvo::cli
