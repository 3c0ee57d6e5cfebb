/*
 * Turns the runner's JSON configuration file into a Config and writes a Config back as JSON.
 * LoadConfig reads the file with ReadConfigFile, parses it and hands the document to the FromJson
 * overloads. Each overload decodes its plain fields through base::JsonReader and its optional
 * bools, nested records, project map and session block by hand. LoadConfig then fills zero
 * defaults, normalises the capability words with processCapabilities and refuses bad session
 * setups with validateSessionCapability. The ToJson overloads write the same key names, leaving
 * out some zero-valued optional keys. Within one record only the first error is reported, through
 * Keep.
 */
#include "runner/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvo::runner {
namespace {

using base::Json;
using base::OrderedJson;

// Returned whole through base::Error, not formatted, when a session block exists but its transport
// is nil.
constexpr char kSessionNoTransport[] =
    "\"session\" is set but has no transport: a SessionTransport is an "
    "interface, so it cannot "
    "come from a config file and must be supplied by the process that builds "
    "this Config";
// A format string: base::Fail fills %q with the declared capability word, normally "can-session".
constexpr char kSessionCapability[] =
    "capability %q is declared but this runner has no session transport: it "
    "would advertise "
    "can-session to the coordinator, be dispatched session tasks, and fail "
    "every one";

// Builds the message a Go decoder gives for a value of the wrong type. For example {"Transport":
// {}} gives "json: cannot unmarshal object into Go struct field SessionConfig.Transport of type
// runner.SessionTransport".
base::Error FieldTypeError(const Json& v, std::string_view record,
                           std::string_view key, std::string_view go_type) {
  return base::Errorf(
      "json: cannot unmarshal %s into Go struct field %s.%s of type %s",
      base::JsonKind(v), record, key, go_type);
}

// A pointer-to-bool member: absent or null leaves *out unchanged.
base::Status GetOptionalBool(const Json& obj, std::string_view key,
                             std::optional<bool>* out,
                             std::string_view record) {
  // A non-object gives no lookup and no error here; the caller's reader is what reports that type
  // error.
  const Json* v = obj.is_object() ? base::FindKey(obj, key) : nullptr;
  // Absent or null leaves *out as it was, so for autoDetectModels both read as "on" through
  // value_or(true).
  if (v == nullptr || v->is_null()) return base::Ok();
  // Only a JSON boolean is accepted; 0, 1 and "true" are all type errors.
  if (!v->is_boolean())
    return base::Unexpected(FieldTypeError(*v, record, key, "bool"));
  *out = v->get<bool>();
  return base::Ok();
}

// The first error of several reads, like JsonReader::status.
void Keep(base::Status* first, const base::Status& s) {
  // Only the first failure is kept; once *first holds an error, later errors are dropped.
  if (*first && !s) *first = s;
}

}  // namespace

// The records' decoders live outside the unnamed namespace so that the JSON
// reader finds them by argument-dependent lookup.
base::Status FromJson(const Json& j, EndpointConfig* e) {
  // Reader fields are taken in this order, so the first failing one among them is the one
  // reported.
  base::JsonReader r(j, "EndpointConfig");
  r.Get("provider", &e->provider)
      .Get("baseURL", &e->base_url)
      .Get("model", &e->model)
      .Get("apiKey", &e->api_key)
      .Get("tier", &e->tier)
      .Get("costInPerMtok", &e->cost_in_per_mtok)
      .Get("costOutPerMtok", &e->cost_out_per_mtok)
      .Get("numCtx", &e->num_ctx);
  base::Status st = r.status();
  // "local" is read only after the reader succeeded, so its error never hides an earlier one.
  if (r.ok())
    Keep(&st, GetOptionalBool(j, "local", &e->local, "EndpointConfig"));
  return st;
}

base::Status FromJson(const Json& j, ExecutorProject* p) {
  return base::JsonReader(j, "ExecutorProject")
      .Get("repoDir", &p->repo_dir)
      .Get("buildTest", &p->build_test)
      .Get("baseRef", &p->base_ref)
      .status();
}

base::Status FromJson(const Json& j, ExecutorConfig* e) {
  base::JsonReader r(j, "ExecutorConfig");
  r.Get("repoDir", &e->repo_dir)
      .Get("buildTest", &e->build_test)
      .Get("baseRef", &e->base_ref)
      .Get("maxIters", &e->max_iters)
      .Get("maxTokens", &e->max_tokens);
  base::Status st = r.status();
  // A reader failure ends decoding before the project map is touched.
  if (!r.ok()) return st;
  const Json* projects = base::FindKey(j, "projects");
  // An absent or null "projects" leaves the map as it was.
  if (projects == nullptr || projects->is_null()) return st;
  if (!projects->is_object()) {
    return base::Unexpected(
        FieldTypeError(*projects, "ExecutorConfig", "projects",
                       "map[string]runner.ExecutorProject"));
  }
  // Map keys are taken as written; entries decode into the existing map.
  for (const auto& [name, value] : projects->items()) {
    // operator[] creates the entry or reuses an existing one, so keys missing from the JSON keep
    // their earlier values. Only the first project error survives.
    Keep(&st, FromJson(value, &e->projects[name]));
  }
  return st;
}

base::Status FromJson(const Json& j, RenderConfig* c) {
  return base::JsonReader(j, "RenderConfig")
      .Get("sshHost", &c->ssh_host)
      .Get("sshUser", &c->ssh_user)
      .Get("sshOpts", &c->ssh_opts)
      .Get("workDir", &c->work_dir)
      .Get("allowedCmds", &c->allowed_cmds)
      .Get("timeoutSec", &c->timeout_sec)
      .Get("gpuLabel", &c->gpu_label)
      .status();
}

base::Status FromJson(const Json& j, SDConfig* c) {
  return base::JsonReader(j, "SDConfig")
      .Get("endpoint", &c->endpoint)
      .Get("defaultModel", &c->default_model)
      .Get("defaultSteps", &c->default_steps)
      .Get("defaultSize", &c->default_size)
      .Get("sharedGPU", &c->shared_gpu)
      .status();
}

base::Status FromJson(const Json& j, SessionConfig* c) {
  // Seeded with the current value so that an absent AckTimeout keeps the timeout unchanged. The
  // number is the Duration's raw count, the same number ToJson writes.
  int64_t ack_ns = c->ack_timeout.count();
  base::JsonReader r(j, "SessionConfig");
  r.Get("AckTimeout", &ack_ns);
  base::Status st = r.status();
  if (!r.ok()) return st;
  // Assigned only after a successful read, so a bad value leaves the timeout untouched.
  c->ack_timeout = base::Duration(ack_ns);
  // A transport is behaviour: no JSON value but null can become one.
  const Json* transport = base::FindKey(j, "Transport");
  // Only null or absence is accepted; the transport stays nil, which validateSessionCapability
  // later refuses.
  if (transport != nullptr && !transport->is_null()) {
    return base::Unexpected(FieldTypeError(
        *transport, "SessionConfig", "Transport", "runner.SessionTransport"));
  }
  return st;
}

namespace {

// A pointer-to-record member: null or absent leaves it absent.
template <typename T>
base::Status GetOptionalRecord(const Json& obj, std::string_view key,
                               std::optional<T>* out) {
  const Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  // Decodes into a copy of any existing record, or into a default one, so keys absent from the
  // JSON keep their values.
  T value = out->value_or(T{});
  auto st = FromJson(*v, &value);
  *out = std::move(value);
  return st;
}

// An empty list gives [], not null.
OrderedJson StringList(const std::vector<std::string>& list) {
  auto out = OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

OrderedJson ToJson(const EndpointConfig& e) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = e.provider;
  j["baseURL"] = e.base_url;
  j["model"] = e.model;
  j["apiKey"] = e.api_key;
  j["tier"] = e.tier;
  j["costInPerMtok"] = e.cost_in_per_mtok;
  j["costOutPerMtok"] = e.cost_out_per_mtok;
  // "local" is written only when set, so an unset value stays unset after a reload.
  if (e.local) j["local"] = *e.local;
  if (e.num_ctx != 0) j["numCtx"] = e.num_ctx;
  return j;
}

OrderedJson ToJson(const ExecutorConfig& e) {
  OrderedJson j = OrderedJson::object();
  j["repoDir"] = e.repo_dir;
  j["buildTest"] = e.build_test;
  j["baseRef"] = e.base_ref;
  j["maxIters"] = e.max_iters;
  j["maxTokens"] = e.max_tokens;
  if (!e.projects.empty()) {
    OrderedJson projects = OrderedJson::object();
    for (const auto& [name, p] : e.projects) {
      OrderedJson pj = OrderedJson::object();
      pj["repoDir"] = p.repo_dir;
      pj["buildTest"] = p.build_test;
      // A project's repoDir and buildTest are always written; only an empty baseRef is left out.
      if (!p.base_ref.empty()) pj["baseRef"] = p.base_ref;
      projects[name] = std::move(pj);
    }
    j["projects"] = std::move(projects);
  }
  return j;
}

OrderedJson ToJson(const RenderConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["sshHost"] = c.ssh_host;
  // Only sshHost is written unconditionally; every other field appears only when it is non-zero.
  if (!c.ssh_user.empty()) j["sshUser"] = c.ssh_user;
  if (!c.ssh_opts.empty()) j["sshOpts"] = StringList(c.ssh_opts);
  if (!c.work_dir.empty()) j["workDir"] = c.work_dir;
  if (!c.allowed_cmds.empty()) j["allowedCmds"] = StringList(c.allowed_cmds);
  if (c.timeout_sec != 0) j["timeoutSec"] = c.timeout_sec;
  if (!c.gpu_label.empty()) j["gpuLabel"] = c.gpu_label;
  return j;
}

OrderedJson ToJson(const SDConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["endpoint"] = c.endpoint;
  if (!c.default_model.empty()) j["defaultModel"] = c.default_model;
  if (c.default_steps != 0) j["defaultSteps"] = c.default_steps;
  if (!c.default_size.empty()) j["defaultSize"] = c.default_size;
  if (c.shared_gpu) j["sharedGPU"] = true;
  return j;
}

// Reads the whole file; open failures and read failures are told apart
// because only the first means the file is not there to load.
base::Status ReadConfigFile(const std::string& path, std::string* data) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec. An errno of ENOENT becomes a
  // PathError that base::Is matches against ErrNotExist.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail("open config %q: %w", path,
                      base::PathError("open", path, errno));
  // Reads in 64 KiB chunks until read returns 0; data is appended to and never cleared.
  char buf[64 * 1024];
  base::Status st = base::Ok();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      // A failure after a successful open is reported as "decode config", so only open failures
      // carry the "open config" prefix.
      st = base::Fail("decode config %q: %w", path,
                      base::PathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    data->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return st;
}

}  // namespace

ExecutorConfig For(const std::optional<ExecutorConfig>& executor,
                   std::string_view project) {
  ExecutorConfig out;
  if (executor) {
    // The whole record is copied, the projects map included; only the three string fields are
    // overridden.
    out = *executor;
    if (auto it = executor->projects.find(std::string(project));
        it != executor->projects.end()) {
      const ExecutorProject& p = it->second;
      // Only non-empty project values override. For example project "only-base" {"", "", "dev"}
      // keeps repo_dir "/r" and takes base_ref "dev".
      if (!p.repo_dir.empty()) out.repo_dir = p.repo_dir;
      if (!p.build_test.empty()) out.build_test = p.build_test;
      if (!p.base_ref.empty()) out.base_ref = p.base_ref;
    }
  }
  // Applied after the overrides, so an empty base branch from either level ends up as "main".
  if (out.base_ref.empty()) out.base_ref = "main";
  return out;
}

base::Status FromJson(const Json& j, Config* cfg) {
  base::JsonReader r(j, "Config");
  r.Get("coordinator", &cfg->coordinator)
      .Get("token", &cfg->token)
      .Get("name", &cfg->name)
      .Get("host", &cfg->host)
      .Get("capabilities", &cfg->capabilities)
      .Get("endpoints", &cfg->endpoints)
      .Get("pollIntervalSec", &cfg->poll_interval_sec)
      .Get("heartbeatIntervalSec", &cfg->heartbeat_interval_sec)
      .Get("updateCheckIntervalSec", &cfg->update_check_interval_sec)
      .Get("frontierRefInPerMtok", &cfg->frontier_ref_in_per_mtok)
      .Get("frontierRefOutPerMtok", &cfg->frontier_ref_out_per_mtok)
      .Get("modelByType", &cfg->model_by_type);
  base::Status st = r.status();
  // Nested records and optional bools are decoded only for an object. A null document yields an
  // empty Config whose defaults LoadConfig still fills.
  if (!j.is_object()) return st;  // null, or the type error reported above
  // Each block is decoded even after an earlier failure, but only the first error is returned.
  Keep(&st, GetOptionalRecord(j, "executor", &cfg->executor));
  Keep(&st, GetOptionalRecord(j, "render", &cfg->render));
  Keep(&st, GetOptionalRecord(j, "sd", &cfg->sd));
  Keep(&st, GetOptionalRecord(j, "session", &cfg->session));
  Keep(&st, GetOptionalBool(j, "autoDetectModels", &cfg->auto_detect_models,
                            "Config"));
  return st;
}

OrderedJson ToJson(const Config& cfg) {
  OrderedJson j = OrderedJson::object();
  j["coordinator"] = cfg.coordinator;
  j["token"] = cfg.token;
  j["name"] = cfg.name;
  if (!cfg.host.empty()) j["host"] = cfg.host;
  // A nil capability list is written as null, as the OmitsEmptyKeys test shows.
  j["capabilities"] = record::ToJson(cfg.capabilities);
  if (cfg.endpoints.empty()) {
    // An empty endpoint list is written as null, not [].
    j["endpoints"] = nullptr;
  } else {
    OrderedJson eps = OrderedJson::array();
    for (const auto& e : cfg.endpoints) eps.push_back(ToJson(e));
    j["endpoints"] = std::move(eps);
  }
  // The poll and heartbeat intervals are always written, even when 0. updateCheckIntervalSec is
  // left out at 0, which a reload turns back into 86400.
  j["pollIntervalSec"] = cfg.poll_interval_sec;
  j["heartbeatIntervalSec"] = cfg.heartbeat_interval_sec;
  if (cfg.update_check_interval_sec != 0) {
    j["updateCheckIntervalSec"] = cfg.update_check_interval_sec;
  }
  j["frontierRefInPerMtok"] = cfg.frontier_ref_in_per_mtok;
  j["frontierRefOutPerMtok"] = cfg.frontier_ref_out_per_mtok;
  if (cfg.executor) j["executor"] = ToJson(*cfg.executor);
  if (cfg.render) j["render"] = ToJson(*cfg.render);
  if (cfg.sd) j["sd"] = ToJson(*cfg.sd);
  if (cfg.session) {
    // A transport cannot be written; the block keeps its place.
    OrderedJson s = OrderedJson::object();
    // Transport is always null here, so loading this file again gives a session with a nil
    // transport, which LoadConfig refuses.
    s["Transport"] = nullptr;
    s["AckTimeout"] = cfg.session->ack_timeout.count();
    j["session"] = std::move(s);
  }
  if (!cfg.model_by_type.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : cfg.model_by_type) m[k] = v;
    j["modelByType"] = std::move(m);
  }
  if (cfg.auto_detect_models) j["autoDetectModels"] = *cfg.auto_detect_models;
  return j;
}

record::StrList processCapabilities(const record::StrList& words) {
  // Starts from an empty, non-nil list, so an absent or all-blank input still gives a list rather
  // than null.
  record::StrList out = record::StrList::Empty();
  for (const auto& raw : words) {
    std::string word(base::TrimSpace(raw));
    if (word.empty()) continue;
    auto retired =
        std::find_if(kRetiredCapabilities.begin(), kRetiredCapabilities.end(),
                     [&](const auto& r) { return r.first == word; });
    if (retired != kRetiredCapabilities.end()) {
      if (!retired->second.empty()) {
        base::Logf("warn: capability %q is retired -- use %q", word,
                   retired->second);
      } else {
        base::Logf("warn: capability %q is retired and has no replacement",
                   word);
      }
    } else if (std::find(kKnownCapabilities.begin(), kKnownCapabilities.end(),
                         word) == kKnownCapabilities.end() &&
               !base::HasPrefix(word, "image-model:")) {
      base::Logf("warn: unsupported capability %q", word);
    }
    // Retired and unknown words are kept as written, not replaced; duplicates stay too.
    out.push_back(std::move(word));
  }
  return out;
}

bool isNilTransport(const std::shared_ptr<SessionTransport>& transport) {
  return transport == nullptr;
}

bool hasUsableSessionTransport(const Config& cfg) {
  return cfg.session.has_value() && !isNilTransport(cfg.session->transport);
}

base::Status validateSessionCapability(const Config& cfg) {
  // Checked first, so {"session": {}} is refused with this message even when no capability
  // mentions sessions.
  if (cfg.session && isNilTransport(cfg.session->transport)) {
    return base::Unexpected(base::Error(kSessionNoTransport));
  }
  if (!hasUsableSessionTransport(cfg)) {
    for (const auto& c : cfg.capabilities) {
      // An exact comparison: LoadConfig trims the words first, but a Config built in code is
      // compared untrimmed.
      if (c == "can-session") return base::Fail(kSessionCapability, c);
    }
  }
  return base::Ok();
}

base::Result<Config> LoadConfig(const std::string& path) {
  std::string data;
  if (auto st = ReadConfigFile(path, &data); !st)
    return base::Unexpected(st.error());
  auto doc = base::ParseJson(data);
  // Parse errors cover an empty file (": EOF") and malformed text; text after the first value is
  // not read.
  if (!doc) return base::Fail("decode config %q: %w", path, doc.error());
  Config cfg;
  if (auto st = FromJson(*doc, &cfg); !st) {
    return base::Fail("decode config %q: %w", path, st.error());
  }
  // Only an exact 0 is replaced: pollIntervalSec -1 stays -1, and frontierRefInPerMtok 0.5 stays
  // 0.5.
  if (cfg.poll_interval_sec == 0) cfg.poll_interval_sec = 3;
  if (cfg.heartbeat_interval_sec == 0) cfg.heartbeat_interval_sec = 30;
  if (cfg.update_check_interval_sec == 0) cfg.update_check_interval_sec = 86400;
  if (cfg.frontier_ref_in_per_mtok == 0) cfg.frontier_ref_in_per_mtok = 3.0;
  if (cfg.frontier_ref_out_per_mtok == 0) cfg.frontier_ref_out_per_mtok = 15.0;
  // The capabilities are normalised before the session check, so " can-session " is caught as
  // "can-session".
  cfg.capabilities = processCapabilities(cfg.capabilities);
  if (auto st = validateSessionCapability(cfg); !st) {
    return base::Fail("config %q: %w", path, st.error());
  }
  return cfg;
}

}  // namespace kelvo::runner
