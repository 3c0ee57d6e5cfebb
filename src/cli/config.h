// The command-line client's configuration: where it lives, how it is read,
// overridden by the environment and written back.
//
// Several seats (one per agent role) may share a machine and a user
// account, each with its own directory ~/.kelvo-<role>. The loader never
// guesses between them: one such directory is used with a warning, several
// are refused as ambiguous, and a missing or broken config.json is recorded
// in the Config so that a command about to act as a session refuses with an
// explanation instead of minting a second identity.
//
//   Config cfg = LoadConfig();          // never fails
//   if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
//   ...
//   auto ok = SaveCLIConfigFull(cfg.coordinator, cfg.token, id, name,
//   cfg.project);
//
// config.json is one compact JSON object with five text members
// ("coordinator", "project", "token", "worker", "workerName"). It holds the
// bearer token: every save writes it atomically with mode 0600 (a reader
// never meets half a file), new directories get 0700, and a file that does
// not parse is copied to config.json.bak before it is replaced.
//
// Thread-safe: loading and saving share no state but the files, the
// process-wide directory override and the once-guard of the warning.
// Cost: a load reads the home directory listing and one small file.
#ifndef KELVO_CLI_CONFIG_H_
#define KELVO_CLI_CONFIG_H_

#include <atomic>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::cli {

// The coordinator a configuration names when nothing else does.
inline constexpr std::string_view kDefaultCoordinator = "http://localhost:7000";

// The process surroundings the configuration reads. The home directory is
// $HOME; there is none when it is empty.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value; "" when it is unset.
  virtual std::string Get(std::string_view name) const = 0;
  std::string Home() const { return Get("HOME"); }
};

// The environment of this process.
const Env& ProcessEnv();

// A fixed set of variables, for tests and callers that build one.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::string Get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Writes one warning at most once over its life. ProcessWarning() is the
// process-wide one on standard error; tests make their own.
class WarningOnce {
 public:
  explicit WarningOnce(std::ostream* out) : out_(out) {}
  // Writes `text` unless something was written before.
  void Warn(std::string_view text);

 private:
  std::ostream* out_;
  std::atomic<bool> done_{false};
};
WarningOnce& ProcessWarning();

// Where a configuration came from, or why it is unusable.
enum class Source {
  SourceOverride,     // the process-wide directory override
  SourceEnv,          // KELVO_CONFIG_DIR, with or without a config.json
  SourceDiscovered,   // the only per-role directory (with a warning)
  SourceDefault,      // ~/.kelvo holding a config.json
  SourceNone,         // nothing found, unreadable, or no home: unusable
  SourceUnparseable,  // the chosen config.json does not decode: unusable
  SourceAmbiguous,    // several per-role directories: unusable
};
using enum Source;

// The resolved configuration, returned by value and never shared.
struct Config {
  std::string coordinator{kDefaultCoordinator};
  std::string token;        // empty: no Authorization header
  std::string worker;       // this seat's worker id; empty: no session
  std::string worker_name;  // the session name registered under worker
  std::string project = "default";
  Source source = SourceNone;
  std::string config_dir;              // empty when none could be chosen
  std::vector<std::string> role_dirs;  // sorted per-role directories found
  bool coordinator_defaulted = true;   // coordinator is still the default

  // The refusal for an unusable configuration (none, unparseable,
  // ambiguous), a multi-line text; nullopt for the usable kinds.
  std::optional<base::Error> ConfigProblem() const;

  // ConfigProblem when there is one, else "no session registered in
  // <dir>/config.json; run `kelvo session register` first". Commands that
  // act as a session call it exactly when `worker` is empty.
  base::Error MissingSessionError() const;

  // With SourceDiscovered, the two-line discovery warning to `once`.
  void warnIfDiscovered(WarningOnce& once = ProcessWarning()) const;
};

// The process-wide directory override; when not empty it wins over
// everything and is used unchanged. The kelvo program never sets it.
void SetConfigDirOverride(std::string dir);
std::string ConfigDirOverride();

// The per-role directories of `home`: entries named ".kelvo-*" that are
// directories (through symbolic links) holding an entry named config.json,
// as full paths sorted in ascending byte order. An unreadable home gives
// none.
std::vector<std::string> discoverRoleDirs(const std::string& home);

// The configuration directory, its source and the per-role directories
// found: the override, else KELVO_CONFIG_DIR as given, else (with a home)
// the only per-role directory, else none when there are several, else
// ~/.kelvo (SourceDefault when it holds a config.json, else SourceNone).
struct ResolvedDir {
  std::string dir;
  Source source = SourceNone;
  std::vector<std::string> role_dirs;
};
ResolvedDir resolveConfigDir(const Env& env = ProcessEnv());

// Resolves the directory, reads its config.json, applies KELVO_COORDINATOR,
// KELVO_TOKEN and KELVO_WORKER (each with its CORVANT_ twin as fallback)
// and, for a discovered directory, warns once. Never fails: a problem is
// recorded in Source.
Config LoadConfig();
Config LoadConfig(const Env& env, WarningOnce& warning);
// The project of LoadConfig(): a command's default for --project.
std::string CurrentProject();

// Decodes config.json's text into `cfg` (coordinator and project only when
// not empty); false, leaving `cfg` alone, when the text is not a single
// JSON object whose five members, where present, are texts.
bool DecodeConfigFile(std::string_view text, Config* cfg);

// config.json's bytes for the five values: compact, members in
// alphabetical order, no trailing newline.
std::string EncodeConfigFile(std::string_view coordinator,
                             std::string_view token, std::string_view worker,
                             std::string_view worker_name,
                             std::string_view project);

// The directory to write into. Errors: several per-role directories
// ("KELVO_CONFIG_DIR is unset and this host has %d per-role config dirs
// (%s); refusing to guess which one to use — set KELVO_CONFIG_DIR"), no
// directory at all ("cannot determine a config directory (no
// KELVO_CONFIG_DIR and no home dir)").
base::Result<std::string> configDir(const Env& env = ProcessEnv());

// Writes config.json with exactly these five values, atomically, mode 0600
// (also over a looser existing file); creates the directory and missing
// parents with 0700. An existing config.json that does not decode is first
// copied to config.json.bak (0600). Errors: configDir's, "create config
// dir: %w", "write config: %w".
base::Status SaveCLIConfigFull(std::string_view coordinator,
                               std::string_view token, std::string_view worker,
                               std::string_view worker_name,
                               std::string_view project,
                               const Env& env = ProcessEnv());

// 32 lower-case hex characters from 16 bytes of `random` (the operating
// system's cryptographic source by default); "generate token: %w" when the
// source fails.
base::Result<std::string> genToken(
    const std::function<base::Result<std::string>(size_t)>& random = {});

}  // namespace kelvo::cli

#endif  // KELVO_CLI_CONFIG_H_
