/*
 * Finds, reads, overrides and writes the command-line client's config.json. resolveConfigDir picks
 * the directory in a fixed order (process override, KELVO_CONFIG_DIR, a single .kelvo- role
 * directory under home, then home/.kelvo); LoadConfig reads the file there, records any problem in
 * Config::source instead of failing, and then lets environment variables replace coordinator,
 * token and worker. ConfigProblem and MissingSessionError turn that source into refusal text.
 * SaveCLIConfigFull resolves its directory through configDir, which refuses the ambiguous and
 * directory-less cases, and backs up an undecodable file before writing atomically. The override
 * string is the only mutable shared state and sits behind a mutex.
 */
#include "cli/config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/common.h"

namespace kelvo::cli {
namespace {

constexpr std::string_view kConfigFile = "config.json";
// Names are matched by prefix alone, so an entry named exactly ".kelvo-" qualifies as well.
constexpr std::string_view kRolePrefix = ".kelvo-";

// Function-local statics are built on first use, so no other static's initialisation order can
// meet them unconstructed.
std::mutex& OverrideMu() {
  static std::mutex mu;
  return mu;
}
std::string& OverrideDir() {
  static std::string dir;
  return dir;
}

// `dir` and `name` joined by one slash, as a path join would ("/" + name
// for the root, `name` alone for no directory).
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // After the strip only the root can still end in a slash, and it gets no second one.
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Any entry of that name, a dangling symbolic link included.
bool EntryExists(const std::string& path) {
  struct stat st;
  // lstat does not follow the final link, so a link pointing at nothing still counts as present.
  return lstat(path.c_str(), &st) == 0;
}

// The first non-empty of two variables.
std::string FirstSet(const Env& env, std::string_view name,
                     std::string_view legacy) {
  // A variable set to empty text is treated like an unset one and falls through to the second
  // name.
  std::string v = env.Get(name);
  return v.empty() ? env.Get(legacy) : v;
}

}  // namespace

std::string MapEnv::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? "" : it->second;
}

const Env& ProcessEnv() {
  class Process final : public Env {
   public:
    std::string Get(std::string_view name) const override {
      // getenv needs a terminated string, so the view is copied first; unset and empty both come
      // back as "".
      const char* v = std::getenv(std::string(name).c_str());
      return v ? v : "";
    }
  };
  static const Process env;
  return env;
}

void WarningOnce::Warn(std::string_view text) {
  // exchange sets the flag and returns its old value in one atomic step, so among concurrent
  // callers exactly one writes.
  if (done_.exchange(true)) return;
  *out_ << text;
  out_->flush();
}

WarningOnce& ProcessWarning() {
  static WarningOnce warning(&std::cerr);
  return warning;
}

void SetConfigDirOverride(std::string dir) {
  std::lock_guard<std::mutex> lock(OverrideMu());
  OverrideDir() = std::move(dir);
}

std::string ConfigDirOverride() {
  std::lock_guard<std::mutex> lock(OverrideMu());
  return OverrideDir();
}

std::vector<std::string> discoverRoleDirs(const std::string& home) {
  std::vector<std::string> found;
  // An empty home lists the current directory; one that cannot be opened yields no directories.
  DIR* d = opendir(home.empty() ? "." : home.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kRolePrefix)) continue;
    std::string path = JoinPath(home, name);
    // The config entry is tested with lstat, so a dangling config.json link still makes the
    // directory count.
    if (IsDir(path) && EntryExists(JoinPath(path, kConfigFile)))
      found.push_back(path);
  }
  closedir(d);
  // readdir order is unspecified; sorting keeps the chosen list and the ambiguity message stable.
  std::sort(found.begin(), found.end());
  return found;
}

ResolvedDir resolveConfigDir(const Env& env) {
  // The override wins even over KELVO_CONFIG_DIR and is returned without checking that it exists.
  if (std::string dir = ConfigDirOverride(); !dir.empty()) {
    return {std::move(dir), SourceOverride, {}};
  }
  // The variable is used without any config.json check, so a fresh directory can be named before
  // the first save.
  if (std::string dir = env.Get("KELVO_CONFIG_DIR"); !dir.empty()) {
    return {std::move(dir), SourceEnv, {}};
  }
  const std::string home = env.Home();
  if (home.empty()) return {"", SourceNone, {}};
  std::vector<std::string> roles = discoverRoleDirs(home);
  // One role directory is chosen and the list kept for the warning; two or more give an empty dir
  // marked ambiguous.
  if (roles.size() == 1) return {roles[0], SourceDiscovered, roles};
  if (roles.size() > 1) return {"", SourceAmbiguous, std::move(roles)};
  // This fallback path is returned even without a config.json, so a first save still knows where
  // to write; only the source tells the two cases apart.
  std::string dir = JoinPath(home, ".kelvo");
  Source source =
      EntryExists(JoinPath(dir, kConfigFile)) ? SourceDefault : SourceNone;
  return {std::move(dir), source, {}};
}

bool DecodeConfigFile(std::string_view text, Config* cfg) {
  size_t consumed = 0;
  auto parsed = base::ParseJson(text, &consumed);
  if (!parsed || !parsed->is_object()) return false;
  // ParseJson reports how much text it used; anything but white space after the object makes the
  // file invalid, so two objects back to back are refused.
  if (!base::TrimSpace(text.substr(consumed)).empty()) return false;
  struct Member {
    std::string_view key;
    std::string value;
  };
  // The fixed positions are relied on below: 0 coordinator, 1 token, 2 worker, 3 workerName, 4
  // project.
  Member members[] = {{"coordinator", {}},
                      {"token", {}},
                      {"worker", {}},
                      {"workerName", {}},
                      {"project", {}}};
  // Every member is checked before cfg is touched, so a non-text value anywhere returns false with
  // cfg unchanged; absent members stay empty.
  for (Member& m : members) {
    const base::Json* v = base::FindKey(*parsed, m.key);
    if (v == nullptr) continue;
    if (!v->is_string()) return false;
    m.value = v->get<std::string>();
  }
  // Coordinator and project replace their defaults only when non-empty, while token, worker and
  // worker name are overwritten even with empty text when absent.
  if (!members[0].value.empty()) {
    cfg->coordinator = members[0].value;
    cfg->coordinator_defaulted = false;
  }
  cfg->token = members[1].value;
  cfg->worker = members[2].value;
  cfg->worker_name = members[3].value;
  if (!members[4].value.empty()) cfg->project = members[4].value;
  return true;
}

std::string EncodeConfigFile(std::string_view coordinator,
                             std::string_view token, std::string_view worker,
                             std::string_view worker_name,
                             std::string_view project) {
  base::Json j = base::Json::object();  // sorted keys: the alphabetical order
  j["coordinator"] = std::string(coordinator);
  j["project"] = std::string(project);
  j["token"] = std::string(token);
  j["worker"] = std::string(worker);
  j["workerName"] = std::string(worker_name);
  return base::DumpJson(j);
}

Config LoadConfig() { return LoadConfig(ProcessEnv(), ProcessWarning()); }

std::string CurrentProject() { return LoadConfig().project; }

Config LoadConfig(const Env& env, WarningOnce& warning) {
  Config cfg;
  ResolvedDir resolved = resolveConfigDir(env);
  cfg.source = resolved.source;
  cfg.config_dir = resolved.dir;
  cfg.role_dirs = std::move(resolved.role_dirs);

  // An ambiguous result has no directory to read, and an empty directory means no home was found.
  if (cfg.source != SourceAmbiguous && !cfg.config_dir.empty()) {
    auto text = base::ReadFile(JoinPath(cfg.config_dir, kConfigFile));
    if (!text) {
      // An unreadable file demotes every source to SourceNone except KELVO_CONFIG_DIR, which stays
      // SourceEnv so a named but still empty directory is not reported as missing configuration.
      if (cfg.source != SourceEnv) cfg.source = SourceNone;
    } else if (!DecodeConfigFile(*text, &cfg)) {
      // The decoder left cfg's defaults untouched, so only the source records the failure.
      cfg.source = SourceUnparseable;
    }
  }

  // Environment values are applied after the file and so win over it, even when the file was
  // missing, unparseable or ambiguous; an empty variable keeps the file's value.
  if (std::string v = FirstSet(env, "KELVO_COORDINATOR", "CORVANT_COORDINATOR");
      !v.empty()) {
    cfg.coordinator = std::move(v);
    cfg.coordinator_defaulted = false;
  }
  if (std::string v = FirstSet(env, "KELVO_TOKEN", "CORVANT_TOKEN");
      !v.empty()) {
    cfg.token = std::move(v);
  }
  if (std::string v = FirstSet(env, "KELVO_WORKER", "CORVANT_WORKER");
      !v.empty()) {
    cfg.worker = std::move(v);
  }

  // The warning comes last, after any demotion, so a discovered directory whose file is unreadable
  // or unparseable gives no warning.
  cfg.warnIfDiscovered(warning);
  return cfg;
}

std::optional<base::Error> Config::ConfigProblem() const {
  const std::string file = JoinPath(config_dir, kConfigFile);
  switch (source) {
    // The text names the file looked for and the coordinator in force, which may already come from
    // KELVO_COORDINATOR.
    case SourceNone:
      return base::Errorf(
          "no KelvoVorsk configuration found — KELVO_CONFIG_DIR is unset and "
          "there is no %s\n"
          "  Falling back to %s, which is almost certainly not your "
          "coordinator.\n"
          "  ⛔ Do NOT run `kelvo session register`: this seat may already have "
          "a session, and\n"
          "     registering again mints a SECOND identity — two worker rows "
          "and your mail split\n"
          "     between them.\n"
          "  ✅ Set the variable to this seat's own config dir, e.g.\n"
          "       export KELVO_CONFIG_DIR=~/.kelvo-<role>",
          file, coordinator);
    case SourceUnparseable:
      return base::Errorf(
          "the configuration at %s exists but could not be parsed\n"
          "  ⛔ Do NOT run `kelvo session register` — that would write a NEW "
          "identity over a\n"
          "     config that may still name a valid one. Repair or inspect the "
          "file first.",
          file);
    case SourceAmbiguous:
      // The role directories are joined so each sits on its own indented line below the heading.
      return base::Errorf(
          "KELVO_CONFIG_DIR is unset and this host has %d per-role config "
          "dirs, so I will not "
          "guess:\n"
          "    %s\n"
          "  ⛔ Picking one silently is exactly how a seat ends up on another "
          "seat's identity.\n"
          "  ✅ export KELVO_CONFIG_DIR=<the one for this seat>",
          role_dirs.size(), base::Join(role_dirs, "\n    "));
    // Override, env, discovered and default sources give no problem, even when token or worker is
    // empty.
    default:
      return std::nullopt;
  }
}

base::Error Config::MissingSessionError() const {
  // A usable configuration without a session gets the plain registration hint; an unusable one
  // gets the fuller refusal instead.
  if (auto problem = ConfigProblem()) return *problem;
  return base::Errorf(
      "no session registered in %s; run `kelvo session register` first",
      JoinPath(config_dir, kConfigFile));
}

void Config::warnIfDiscovered(WarningOnce& once) const {
  if (source != SourceDiscovered) return;
  once.Warn(
      base::Sprintf("⚠ KELVO_CONFIG_DIR is unset; using the only per-role "
                    "config dir on this host: %s\n"
                    "  Set it explicitly to make this deterministic: export "
                    "KELVO_CONFIG_DIR=%s\n",
                    config_dir, config_dir));
}

base::Result<std::string> configDir(const Env& env) {
  ResolvedDir resolved = resolveConfigDir(env);
  // Unlike LoadConfig this treats ambiguity as an error; a SourceNone result with the fallback
  // path is accepted, which is how a first save finds home/.kelvo.
  if (resolved.source == SourceAmbiguous) {
    return base::Fail(
        "KELVO_CONFIG_DIR is unset and this host has %d per-role config dirs "
        "(%s); refusing to "
        "guess which one to use — set KELVO_CONFIG_DIR",
        resolved.role_dirs.size(), base::Join(resolved.role_dirs, ", "));
  }
  // Reached only with no override, no variable and no home, since every other path yields a
  // non-empty dir.
  if (resolved.dir.empty()) {
    return base::Fail(
        "cannot determine a config directory (no KELVO_CONFIG_DIR and no home "
        "dir)");
  }
  return resolved.dir;
}

namespace {

// A config.json that does not decode may still name a valid identity: it
// is kept as config.json.bak before the new file replaces it. A file that
// cannot be read at all is not replaced either.
base::Status KeepUnparseable(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file needs no backup, while any other read failure stops the save so an unreadable
    // file is not overwritten.
    if (base::Is(text.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail("write config: %w", text.error());
  }
  Config probe;
  // Decoding into a throwaway Config keeps the check free of side effects; a decodable file is
  // simply replaced.
  if (DecodeConfigFile(*text, &probe)) return base::Ok();
  // The backup gets mode 0600 like the file itself, since it may hold a token.
  if (auto ok = base::WriteFileAtomic(path + ".bak", *text, 0600); !ok) {
    return base::Fail("write config: %w", ok.error());
  }
  return base::Ok();
}

}  // namespace

base::Status SaveCLIConfigFull(std::string_view coordinator,
                               std::string_view token, std::string_view worker,
                               std::string_view worker_name,
                               std::string_view project, const Env& env) {
  auto dir = configDir(env);
  if (!dir) return base::Unexpected(dir.error());
  // The directory and its parents are created at 0700 only when missing; an existing directory
  // keeps its mode.
  if (!IsDir(*dir)) {
    if (auto ok = base::MkdirAll(*dir, 0700); !ok) {
      return base::Fail("create config dir: %w", ok.error());
    }
  }
  const std::string path = JoinPath(*dir, kConfigFile);
  // The backup runs before encoding and writing, so a failed backup leaves the old file in place.
  if (auto ok = KeepUnparseable(path); !ok) return ok;
  std::string data =
      EncodeConfigFile(coordinator, token, worker, worker_name, project);
  if (auto ok = base::WriteFileAtomic(path, data, 0600); !ok) {
    return base::Fail("write config: %w", ok.error());
  }
  return base::Ok();
}

base::Result<std::string> genToken(
    const std::function<base::Result<std::string>(size_t)>& random) {
  // An empty function falls back to the system source; either way exactly 16 bytes are requested.
  auto bytes = random ? random(16) : base::RandomBytes(16);
  if (!bytes) return base::Fail("generate token: %w", bytes.error());
  // A source returning any other length is refused rather than yielding a token of another size;
  // 16 bytes hex-encode to 32 characters.
  if (bytes->size() != 16) {
    return base::Fail(
        "generate token: %w",
        base::Errorf("short read from the random source (%d of 16 bytes)",
                     bytes->size()));
  }
  return base::HexEncode(*bytes);
}

}  // namespace kelvo::cli
