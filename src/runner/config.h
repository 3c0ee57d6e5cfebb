// The runner's configuration: one JSON file per machine, read once at start
// by kelvo-runner and kelvo-work and written by the command-line client's
// runner join.
//
// LoadConfig reads a file the way a Go decoder would: key names match
// without regard to case, unknown keys are ignored, text after the first
// JSON value is not read, and a value of the wrong type is an error. It
// then fills the defaults (only values that are exactly zero), normalises
// the capability words and refuses a configuration that would advertise
// session work it cannot do.
//
//   auto cfg = runner::LoadConfig(path);
//   if (!cfg) base::Fatalf("kelvo-runner: %v", cfg.error());
//
// No error text carries a value from the file (token, API keys): the
// loader's errors name the path and the decoder's reason only.
//
// Plain values; a loaded Config is read-only and may be shared between
// threads. LoadConfig and processCapabilities log through the program's
// logger.
#ifndef KELVO_RUNNER_CONFIG_H_
#define KELVO_RUNNER_CONFIG_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "record/strlist.h"

namespace kelvo::runner {

// One model endpoint of the machine.
struct EndpointConfig {
  std::string provider;  // "ollama", "openai", "grok", "openai-compatible",
                         // "claude", "anthropic"
  std::string base_url;  // "" means the provider's public default
  std::string model;
  std::string api_key;  // never leaves the machine
  int tier = 0;         // capability tier advertised for the endpoint
  double cost_in_per_mtok = 0;
  double cost_out_per_mtok = 0;
  // Whether the endpoint runs on this machine; absent: decided from the
  // provider and the costs by the runner.
  std::optional<bool> local;
  // Ollama context size; only the first endpoint's value counts.
  int num_ctx = 0;

  bool operator==(const EndpointConfig&) const = default;
};

// Per-project overrides of the executor's three paths and commands.
struct ExecutorProject {
  std::string repo_dir;
  std::string build_test;
  std::string base_ref;

  bool operator==(const ExecutorProject&) const = default;
};

// The coding executor; its presence enables execute and review work.
struct ExecutorConfig {
  std::string repo_dir;    // local checkout the executor works from
  std::string build_test;  // verification command
  std::string base_ref;    // base branch; "main" when empty (applied by For)
  int64_t max_iters = 0;   // turn limit of the agent loop
  int64_t max_tokens = 0;  // token budget of the agent loop
  std::map<std::string, ExecutorProject> projects;

  bool operator==(const ExecutorConfig&) const = default;
};

// The executor settings for a task of `project`: a copy of `executor` with
// the project's non-empty overrides applied and an empty base branch read
// as "main". Absent settings give empty ones with base branch "main".
ExecutorConfig For(const std::optional<ExecutorConfig>& executor,
                   std::string_view project);

// A remote render host; its presence enables render work.
struct RenderConfig {
  std::string ssh_host;
  std::string ssh_user;
  std::vector<std::string> ssh_opts;
  std::string work_dir;
  std::vector<std::string> allowed_cmds;
  int64_t timeout_sec =
      0;  // job time-out; 3600 when 0 (applied by the render handler)
  std::string gpu_label;

  bool operator==(const RenderConfig&) const = default;
};

// A ComfyUI image-generation target; its presence enables image work.
struct SDConfig {
  std::string endpoint;  // ComfyUI base URL
  std::string default_model;
  int64_t default_steps = 0;
  std::string default_size;  // "WxH"
  bool shared_gpu =
      false;  // shares the accelerator with the local model server

  bool operator==(const SDConfig&) const = default;
};

// What a session transport answered to Ack.
struct SessionAck {
  std::string task_id;  // the id the session confirmed
  bool ok = false;      // whether it confirmed in time
};

// Hands session tasks to an interactive seat. Behaviour, not data: it can
// only be supplied in code, never by a configuration file. Implementations
// must be safe to call from the runner's task thread while another thread
// waits in Ack.
class SessionTransport {
 public:
  virtual ~SessionTransport() = default;
  // Waits until the session confirms it took a delivered task, or gives up
  // after `timeout`; returns once `ctx` ends.
  virtual SessionAck Ack(const base::Context& ctx, std::string_view task_id,
                         base::Duration timeout) = 0;
  // Creates a session; the runner never calls it.
  virtual base::Status CreateSession(const base::Context& ctx) = 0;
  // Hands the task's brief to the session; an error means it did not arrive.
  virtual base::Status Deliver(const base::Context& ctx,
                               std::string_view task_id,
                               std::string_view brief) = 0;
};

struct SessionConfig {
  std::shared_ptr<SessionTransport> transport;  // nil when none is set
  base::Duration ack_timeout{0};  // 10 s when 0 (applied by the session route)

  bool operator==(const SessionConfig&) const = default;
};

struct Config {
  std::string coordinator;  // base URL; route paths are appended to it
  std::string token;        // runner-role bearer token
  std::string name;         // worker name
  std::string host;         // host binding; "" for none
  // Capability words as registered, before derived ones. Absent (null) only
  // in a Config built in code; LoadConfig always leaves a list.
  record::StrList capabilities;
  std::vector<EndpointConfig> endpoints;  // the first is the base endpoint
  int64_t poll_interval_sec = 0;
  int64_t heartbeat_interval_sec = 0;
  int64_t update_check_interval_sec = 0;  // negative: no update check
  double frontier_ref_in_per_mtok = 0;
  double frontier_ref_out_per_mtok = 0;
  std::optional<ExecutorConfig> executor;
  std::optional<RenderConfig> render;
  std::optional<SDConfig> sd;
  std::optional<SessionConfig> session;
  std::map<std::string, std::string> model_by_type;
  std::optional<bool> auto_detect_models;  // absent or null: detection on

  // True unless auto_detect_models is present and false.
  bool autoDetectModels() const { return auto_detect_models.value_or(true); }

  bool operator==(const Config&) const = default;
};

// The capability words the coordinator knows. Any word beginning
// "image-model:" also counts as known.
inline constexpr std::array<std::string_view, 10> kKnownCapabilities = {
    "can-execute", "can-review", "can-test", "can-write", "gpu-render",
    "can-session", "image-gen",  "is-lead",  "has-gpu",   "is-server",
};
// Retired words and their replacements ("" when there is none).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2>
    kRetiredCapabilities = {{{"can-code", "can-execute"}, {"frontier", ""}}};

// Reads, defaults, normalises and checks the configuration file at `path`.
// Errors: "open config %q: %w", "decode config %q: %w", "config %q: %w"
// (the session check's refusal).
base::Result<Config> LoadConfig(const std::string& path);

// Decodes one configuration object without defaults or checks (the second
// step of LoadConfig). A JSON null gives an empty configuration.
base::Status FromJson(const nlohmann::json& j, Config* cfg);

// The configuration as a writer writes it: keys in the file's order, the
// optional keys left out when they hold their zero value.
nlohmann::ordered_json ToJson(const Config& cfg);

// Trims every word, drops empty ones and keeps the rest in order,
// duplicates and unknown words included, logging one warning per retired
// or unsupported word. An absent list gives an empty one.
record::StrList processCapabilities(const record::StrList& words);

// Refuses a session block without a transport, and "can-session" without a
// usable transport.
base::Status validateSessionCapability(const Config& cfg);

// True when no transport is set.
bool isNilTransport(const std::shared_ptr<SessionTransport>& transport);

// True when the configuration has a session block whose transport is set.
bool hasUsableSessionTransport(const Config& cfg);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_CONFIG_H_
