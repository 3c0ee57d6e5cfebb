/*
 * Brings machines into a fleet. CmdInit saves a fresh join token as the local config, publishes an
 * enrolment profile built from API-key environment variables, and registers each model the local
 * Ollama server lists. CmdRunnerJoin reads that profile with a given token and merges local Ollama
 * models with the profile's frontier endpoints. It may swap an issued access token for a minted
 * runner-role one, then writes runner.json and optionally installs a systemd user service. Home
 * directory, host name and child programs are reached through the SetupHost that CurrentSetupHost
 * returns, which a SetupHostOverride replaces for its lifetime. installService writes the unit
 * text from renderRunnerUnit, whose paths pass through UnitWord, and then drives systemctl.
 */
#include "cli/setup.h"

#include <unistd.h>

#include <filesystem>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/secret_input.h"
#include "net/client.h"
#include "net/url_parts.h"
#include "proc/proc.h"
#include "record/settings.h"
#include "record/worker.h"
#include "runner/config.h"

namespace kelvo::cli {
namespace {

// Default for the --ollama flag of both init and runner join.
constexpr std::string_view kDefaultOllama = "http://127.0.0.1:11434";
constexpr auto kCoordinatorTimeout = std::chrono::seconds(30);
constexpr auto kOllamaTimeout = std::chrono::seconds(10);
// The "30s" in RunChild's time-out message is literal text, so changing this value leaves that
// message stale.
constexpr auto kChildTimeout = std::chrono::seconds(30);

// A function-local static pointer to the current override, where null means the real machine. It
// is returned by reference so SetupHostOverride can save and restore it, and nothing guards it
// against concurrent use.
const SetupHost*& HostOverride() {
  static const SetupHost* host = nullptr;
  return host;
}

// An access token the coordinator issued: "klv_" and 64 hex digits. A
// join string made by init has another form.
bool IsIssuedToken(std::string_view token) {
  constexpr std::string_view kPrefix = "klv_";
  // Exactly 4 + 64 = 68 characters are required, so a 67-character token fails here before any
  // digit is scanned.
  if (token.size() != kPrefix.size() + 64 || !token.starts_with(kPrefix))
    return false;
  for (char c : token.substr(kPrefix.size())) {
    // The cast keeps bytes above 0x7f from reaching isxdigit as negative values, which would be
    // undefined.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The frontier endpoints the environment's API keys give, openai first.
std::vector<record::ProfileEndpoint> FrontierFromEnv(const Env& env) {
  struct Source {
    const char* variable;
    const char* provider;
    const char* model;
  };
  // Table order is output order, and each variable that is set yields one endpoint.
  static constexpr Source kSources[] = {
      {"OPENAI_API_KEY", "openai", "gpt-4o"},
      {"XAI_API_KEY", "grok", "grok-2"},
  };
  std::vector<record::ProfileEndpoint> out;
  for (const Source& s : kSources) {
    std::string key = env.Get(s.variable);
    // An unset or empty variable adds no endpoint.
    if (key.empty()) continue;
    record::ProfileEndpoint e;
    e.provider = s.provider;
    e.model = s.model;
    // Frontier endpoints get tier 5, while local Ollama models get tier 3 in both commands.
    e.tier = 5;
    e.api_key = std::move(key);
    out.push_back(std::move(e));
  }
  return out;
}

bool IsUnitSafe(unsigned char c) {
  // Bytes at or above 0x80 pass, so a UTF-8 path can stay bare; in ASCII only letters, digits and
  // the listed punctuation need no quoting.
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("/._-+,@=:~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// One path as one word of a unit's command line: the program (`is_exec`)
// or an argument.
base::Result<std::string> UnitWord(std::string path, bool is_exec) {
  // The control-character check applies to both programs and arguments, and it runs before any
  // rewriting.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      return base::Fail("unit path %q holds a control character", path);
    }
  }
  // systemd takes no quote or backslash in a program's name, escaped or
  // not; such a path cannot be started from a unit at all.
  if (is_exec && path.find_first_of("\"\\") != std::string::npos) {
    return base::Fail(
        "runner path %q holds a character systemd refuses in a program name",
        path);
  }
  // A program name without a slash is left for systemd to look up, so it is never made absolute.
  const bool bare = is_exec && path.find('/') == std::string::npos;
  if (!bare && !path.empty() && path[0] != '/') {
    // systemd refuses a relative command and runs user services from the
    // home directory, so the path is anchored where the user typed it.
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return base::Fail("make %q absolute: %s", path, ec.message());
    // lexically_normal drops "." and "a/.." segments: with working directory /home/u,
    // "cfg/./r.json" becomes "/home/u/cfg/r.json".
    path = abs.lexically_normal().string();
  }
  // An empty path is never plain, so it comes out as the quoted empty word "".
  bool plain = !path.empty();
  for (unsigned char c : path) plain = plain && IsUnitSafe(c);
  if (plain) return path;
  // For example, "/my dir/r.json" holds a space, which is not listed, so it becomes "\"/my
  // dir/r.json\"".
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        // Percent is doubled in both kinds of word, because systemd expands %-specifiers
        // everywhere on the line.
        out += "%%";
        break;
      // Arguments are subject to variable expansion, the program's name
      // is not.
      case '$':
        // For example, the argument "/a$b" becomes "\"/a$$b\"", while a program path keeps a
        // single $.
        out += is_exec ? "$" : "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

base::Status RunChild(const base::Context& ctx,
                      const std::vector<std::string>& argv) {
  // The child is bounded by 30 s on top of the caller's context, and cancel runs as soon as Run
  // returns so the timer is released.
  auto [child_ctx, cancel] = base::WithTimeout(ctx, kChildTimeout);
  proc::Command cmd;
  cmd.argv = argv;
  cmd.env = proc::Environ();
  cmd.max_output = 0;
  // Only the exit status is used; the program's output never reaches the caller.
  cmd.discard_stderr = true;
  cmd.kill_group_on_exit = true;
  auto out = proc::Run(child_ctx, cmd);
  cancel();
  if (!out) return base::Unexpected(out.error());
  if (out->killed) {
    // A kill is reported as a time-out naming argv[0], so argv must not be empty.
    return base::Fail("%s did not finish within 30s", argv[0]);
  }
  // A non-zero exit becomes an error through ExitError; a clean exit is Ok.
  if (auto err = proc::ExitError(*out)) return base::Unexpected(*err);
  return base::Ok();
}

}  // namespace

// A failed home or host-name lookup collapses to "", which callers read as absent.
SetupHost ProcessSetupHost() {
  SetupHost h;
  h.home = [] {
    auto home = base::UserHomeDir();
    return home ? *home : std::string();
  };
  h.hostname = [] {
    auto name = base::Hostname();
    return name ? *name : std::string();
  };
  h.run = RunChild;
  return h;
}

const SetupHost& CurrentSetupHost() {
  // The real host is built once, on first use. The override is read on every call, so a
  // SetupHostOverride takes effect at once and ends with its scope.
  static const SetupHost process = ProcessSetupHost();
  const SetupHost* o = HostOverride();
  return o != nullptr ? *o : process;
}

SetupHostOverride::SetupHostOverride(const SetupHost* host)
    : prev_(HostOverride()) {
  HostOverride() = host;
}
SetupHostOverride::~SetupHostOverride() { HostOverride() = prev_; }

base::Result<std::vector<std::string>> DetectOllamaModels(
    const base::Context& ctx, const std::string& url) {
  // One client is created on first use, shared by every later call, and never freed.
  static const net::Client* http = new net::Client();
  net::Request req("GET", url + "/api/tags");
  // A malformed --ollama value fails here as "new request" before anything is sent.
  if (auto parts = net::ParseRequestURL("GET", req.url); !parts) {
    return base::Fail("new request: %w", parts.error());
  }
  net::Options opts;
  opts.timeout = kOllamaTimeout;
  opts.connect_timeout = kOllamaTimeout;
  // 16 << 20 is 16,777,216 bytes, the cap on the reply body.
  opts.max_body_bytes = 16 << 20;
  auto resp = http->Do(ctx, req, opts);
  if (!resp) return base::Fail("reach ollama at %s: %w", url, resp.error());
  if (resp->status != 200) {
    return base::Fail("ollama /api/tags: status %d", resp->status);
  }
  auto doc = base::ParseJson(resp->body);
  if (!doc) return base::Fail("decode /api/tags: %w", doc.error());
  std::vector<std::string> names;
  base::Json models;
  base::JsonReader reader(*doc, "");
  // A reply without "models" leaves models null, which yields an empty list rather than an error.
  reader.Get("models", &models);
  if (!reader.ok())
    return base::Fail("decode /api/tags: %w", reader.status().error());
  // Null is accepted as an empty list; any other non-array type fails.
  if (!models.is_null() && !models.is_array()) {
    return base::Fail(
        "decode /api/tags: json: cannot unmarshal %s into Go struct field "
        ".models of type []struct",
        std::string(models.type_name()));
  }
  if (models.is_array()) {
    for (const base::Json& m : models) {
      std::string name;
      // A null entry passes this check and is left to GetString; a string or a number fails here.
      if (!m.is_null() && !m.is_object()) {
        return base::Fail(
            "decode /api/tags: json: cannot unmarshal %s into Go struct "
            "field .models of type struct",
            std::string(m.type_name()));
      }
      if (auto st = base::GetString(m, "name", &name); !st) {
        return base::Fail("decode /api/tags: %w", st.error());
      }
      // Names keep the server's order, and duplicates are kept.
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::string resolveExec(const std::string& name) {
  // A path with a slash is returned unchanged even when relative; renderRunnerUnit makes it
  // absolute later.
  if (name.find('/') != std::string::npos) return name;
  if (auto found = proc::LookPath(name)) return *found;
  std::error_code ec;
  // On Linux this link names the running program. If it cannot be read, the search falls through
  // to the bare name.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) {
    auto candidate = self.parent_path() / name;
    // An error from exists counts as not found.
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return name;
}

base::Result<std::string> renderRunnerUnit(const std::string& exec_path,
                                           const std::string& config_path) {
  // The program path is checked before the config path, and the first failure is returned before
  // any text is built.
  auto exec_word = UnitWord(exec_path, /*is_exec=*/true);
  if (!exec_word) return base::Unexpected(exec_word.error());
  auto config_word = UnitWord(config_path, /*is_exec=*/false);
  if (!config_word) return base::Unexpected(config_word.error());
  // The service restarts 5 s after any exit, and WantedBy=default.target makes enable start it
  // with the user's manager.
  return "[Unit]\n"
         "Description=KelvoVorsk runner\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         *exec_word + " --config " + *config_word +
         "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

bool installService(const base::Context& ctx, const SetupHost& host,
                    const std::string& exec_path,
                    const std::string& config_path) {
  const std::string home = host.home();
  // Without a home directory there is nowhere to put the unit, so this returns false with no
  // warning.
  if (home.empty()) return false;
  const std::string dir = home + "/.config/systemd/user";
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    Out() << base::Sprintf("warning: create systemd user dir: %v\n",
                           st.error());
    return false;
  }
  auto unit = renderRunnerUnit(exec_path, config_path);
  // A render failure goes through the same warning and false return as a write failure.
  base::Status written =
      unit ? base::WriteFileAtomic(dir + "/kelvo-runner.service", *unit, 0644)
           : base::Status(base::Unexpected(unit.error()));
  if (!written) {
    Out() << base::Sprintf("warning: write service unit: %v\n",
                           written.error());
    return false;
  }
  (void)host.run(ctx, {"loginctl", "enable-linger"});
  // The reload must come before enable so systemd sees a new or changed unit file.
  if (auto st = host.run(ctx, {"systemctl", "--user", "daemon-reload"}); !st) {
    Out() << base::Sprintf(
        "systemd not available (%v); run manually:\n  systemctl --user "
        "daemon-reload && systemctl --user enable --now kelvo-runner\n",
        st.error());
    return false;
  }
  // enable --now both starts the service at future sessions and starts it immediately.
  if (auto st = host.run(
          ctx, {"systemctl", "--user", "enable", "--now", "kelvo-runner"});
      !st) {
    Out() << base::Sprintf(
        "could not start service (%v); run:\n  systemctl --user enable --now "
        "kelvo-runner\n",
        st.error());
    return false;
  }
  return true;
}

base::Status CmdInit(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto fs = NewFlagSet("init");
  std::string* coordinator =
      fs->String("coordinator", client.BaseURL(), "coordinator URL");
  std::string* ollama =
      fs->String("ollama", kDefaultOllama, "local Ollama URL");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);

  // Every call of init carries the token this client already had; the join
  // token below is new and unknown to the coordinator.
  Config cfg = LoadConfig();
  // coord authenticates with the token loaded above, before the save below replaces the config.
  apiclient::Client coord = apiclient::NewClient(
      *coordinator, cfg.token, apiclient::ClientOptions{kCoordinatorTimeout});

  auto token = genToken();
  if (!token) return base::Unexpected(token.error());
  // The config is replaced before any coordinator call, so a later failure still leaves the new
  // token saved locally.
  if (auto st = SaveCLIConfigFull(*coordinator, *token, "", "", "default");
      !st) {
    return base::Fail("save config: %w", st.error());
  }

  record::EnrollProfile profile = record::DefaultEnrollProfile();
  // Only provider names are kept for output; the API keys go to the coordinator and are never
  // printed.
  std::vector<record::ProfileEndpoint> frontier = FrontierFromEnv(ProcessEnv());
  std::vector<std::string> providers;
  for (const auto& e : frontier) providers.push_back(e.provider);
  // The default profile's frontier endpoints are replaced only when at least one key was found.
  if (!frontier.empty()) profile.frontier_endpoints = std::move(frontier);
  if (auto st = coord.SetEnrollProfile(ctx, profile); !st) {
    return base::Fail("set enroll profile: %w", st.error());
  }
  if (providers.empty()) {
    Out() << "enrollment profile set (no frontier providers — set "
             "OPENAI_API_KEY/XAI_API_KEY to add)\n";
  } else {
    Out() << base::Sprintf("enrollment profile set (frontier providers: %s)\n",
                           ListText(providers));
  }

  // A missing Ollama is only a warning. A failed registration, however, aborts the loop and leaves
  // the earlier models registered.
  auto models = DetectOllamaModels(ctx, *ollama);
  if (!models) {
    Out() << base::Sprintf(
        "warning: no local Ollama at %s (%v) — skipping local endpoint "
        "registration\n",
        *ollama, models.error());
  } else {
    for (const std::string& model : *models) {
      record::Endpoint ep;
      ep.provider = "ollama";
      ep.address = *ollama;
      ep.model = model;
      ep.capability_tier = 3;
      ep.available = true;
      auto id = coord.AddEndpoint(ctx, ep);
      if (!id) {
        return FinishOutput(
            base::Fail("register ollama/%s: %w", model, id.error()));
      }
      Out() << base::Sprintf("registered ollama/%s (id %s)\n", model, *id);
    }
  }

  Out() << base::Sprintf(
      "\n✓ coordinator: %s\n✓ join token:  %s\n\nRun this on every other "
      "machine:\n  kelvo runner join %s --token %s --install\n",
      *coordinator, *token, *coordinator, *token);
  return FinishOutput();
}

base::Status CmdRunnerJoin(const base::Context& ctx, apiclient::Client&,
                           const Args& args) {
  // The leading positional argument is the coordinator URL, and only the rest are parsed as flags.
  Leading lead = TakeLeading(args);
  std::string url = lead.found ? lead.value : "";
  auto fs = NewFlagSet("runner join");
  std::string* token_flag =
      fs->String("token", "", "join token from `kelvo init` (required)");
  std::string* name_flag =
      fs->String("name", "", "runner name (default: hostname)");
  std::string* ollama =
      fs->String("ollama", kDefaultOllama, "local Ollama URL");
  bool* install =
      fs->Bool("install", false, "install + start a systemd user service");
  std::string* runner_bin =
      fs->String("runner-bin", "kelvo-runner", "path to the runner binary");
  if (auto st = ParseFlags(*fs, lead.rest); !st) return FinishOutput(st);

  if (url.empty()) {
    return base::Fail(
        "coordinator URL is required: kelvo runner join <url> --token <t>");
  }
  // "-" keeps the token out of the process list and the shell history.
  std::string token = SecretFromFlag(*token_flag);
  if (token.empty()) return base::Fail("--token is required");

  apiclient::Client coord = apiclient::NewClient(
      url, token, apiclient::ClientOptions{kCoordinatorTimeout});
  // Reading the profile first also proves the URL and token work before anything is written
  // locally.
  auto profile = coord.GetEnrollProfile(ctx);
  if (!profile) {
    return base::Fail("get enroll profile from %s: %w", url, profile.error());
  }

  std::vector<runner::EndpointConfig> endpoints;
  auto models = DetectOllamaModels(ctx, *ollama);
  if (!models) {
    Out() << base::Sprintf(
        "warning: no local Ollama at %s (%v) — no local endpoints added\n",
        *ollama, models.error());
  } else {
    for (const std::string& model : *models) {
      runner::EndpointConfig e;
      e.provider = "ollama";
      e.base_url = *ollama;
      e.model = model;
      e.tier = 3;
      endpoints.push_back(std::move(e));
    }
  }
  // Local Ollama endpoints come first, then any frontier endpoints the profile carries; without
  // frontier endpoints only local ones are written.
  if (profile->frontier_endpoints) {
    for (const record::ProfileEndpoint& p : *profile->frontier_endpoints) {
      runner::EndpointConfig e;
      e.provider = p.provider;
      e.base_url = p.base_url;
      e.model = p.model;
      e.api_key = p.api_key;
      e.tier = static_cast<int>(p.tier);
      e.cost_in_per_mtok = p.cost_in_per_mtok;
      e.cost_out_per_mtok = p.cost_out_per_mtok;
      endpoints.push_back(std::move(e));
    }
  }

  const SetupHost& host = CurrentSetupHost();
  const std::string hostname = host.hostname();
  std::string name = *name_flag;
  // The name falls back from --name to the host name, then to "runner".
  if (name.empty()) name = hostname;
  if (name.empty()) name = "runner";

  // An administrator's token may read the profile, but a runner needs only
  // the runner role: the file every runner keeps gets a token of its own.
  std::string stored_token = token;
  std::string minted_id;
  // Only a "klv_"-form token is exchanged; a join string from init is stored as given.
  if (IsIssuedToken(token)) {
    // The minted token is labelled "runner <name>" and given the runner role.
    auto minted = coord.CreateToken(ctx, "runner " + name, "runner", "");
    if (!minted) {
      return FinishOutput(
          base::Fail("create runner token: %w", minted.error()));
    }
    stored_token = minted->secret;
    minted_id = minted->id;
  }

  runner::Config rc;
  rc.coordinator = url;
  rc.token = stored_token;
  rc.name = name;
  rc.host = hostname;
  rc.capabilities = profile->capabilities;
  rc.endpoints = std::move(endpoints);
  rc.poll_interval_sec = profile->poll_interval_sec;
  rc.heartbeat_interval_sec = profile->heartbeat_interval_sec;
  rc.frontier_ref_in_per_mtok = profile->frontier_ref_in_per_mtok;
  rc.frontier_ref_out_per_mtok = profile->frontier_ref_out_per_mtok;

  auto dir = configDir();
  if (!dir) return FinishOutput(base::Unexpected(dir.error()));
  // Mode 0700 keeps the directory that holds runner.json private to the user.
  if (auto st = base::MkdirAll(*dir, 0700); !st) {
    return FinishOutput(base::Fail("create config dir: %w", st.error()));
  }
  const std::string path = *dir + "/runner.json";
  const std::string text = base::DumpJsonIndent(runner::ToJson(rc), "", "  ");
  // Atomic and exactly 0600: the file holds the token and the API keys,
  // and an older file's looser mode must not carry over.
  if (auto st = base::WriteFileAtomic(path, text, 0600); !st) {
    return FinishOutput(base::Fail("write runner config: %w", st.error()));
  }
  Out() << base::Sprintf("wrote runner config to %s (%d endpoints)\n", path,
                         rc.endpoints.size());
  if (!minted_id.empty()) {
    Out() << base::Sprintf(
        "stored a runner-role token (id %s); the admin token was not "
        "written\n",
        minted_id);
  }

  // The resolved path serves both the unit and the printed manual command.
  const std::string exec = resolveExec(*runner_bin);
  // Without --install, or when installService fails after its own warning, the manual start
  // command is printed instead.
  if (*install && installService(ctx, host, exec, path)) {
    Out() << "✓ installed + started the kelvo-runner systemd service\n";
  } else {
    Out() << base::Sprintf("start it with:  %s --config %s\n", exec, path);
  }
  return FinishOutput();
}

}  // namespace kelvo::cli
