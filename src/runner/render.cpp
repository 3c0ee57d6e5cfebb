/*
 * Runs a render task as a shell command over ssh on the configured host. parseRenderSpec turns the
 * task's brief and context references into a command, working directory and time-out. runRender
 * checks the command against the allow-list, runs it under that deadline and turns its exit into a
 * result text. handleRender drives the whole task: staging inputs, running the job, capturing
 * outputs, then completing or failing the task and booking a zero-token ledger entry. The ssh and
 * rsync helpers build argument lists for local programs, and useBuiltInRenderHooks installs these
 * handlers into any runner hooks left empty.
 */
#include "runner/render.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/policy.h"
#include "proc/proc.h"
#include "runner/session.h"

namespace kelvo::runner {
namespace {

// Longer time-outs are held at this, so a deadline never overflows.
constexpr int64_t kMaxRenderTimeoutSec = int64_t{100} * 365 * 24 * 3600;

// The job's output as the result text holds it: its last
// kRenderOutputTail bytes, marked when more came.
std::string outputTail(const commandResult& res) {
  // The output comes back as it is only when nothing was cut. A 70000-byte output keeps its last
  // 65536 bytes, behind the marker.
  if (!res.truncated && res.output.size() <= kRenderOutputTail) {
    return res.output;
  }
  std::string_view tail = res.output;
  if (tail.size() > kRenderOutputTail) {
    tail = tail.substr(tail.size() - kRenderOutputTail);
  }
  // The marker is prepended, so the text can exceed kRenderOutputTail by the marker's length.
  return "… [output truncated]\n" + std::string(tail);
}

// The option wins first, then the configured host, then the machine's host name, and "" when even
// that lookup fails.
std::string thisHostName(const Config& cfg, const RenderOptions& opts) {
  if (opts.this_host) return *opts.this_host;
  if (!cfg.host.empty()) return cfg.host;
  auto name = base::Hostname();
  return name ? *name : "";
}

}  // namespace

const std::vector<std::string>& defaultRenderAllowList() {
  // The list is allocated once and never freed, so it outlives every caller, including those
  // running at exit.
  static const auto* list = new std::vector<std::string>{
      "blender",     "ffmpeg",   "ffprobe",  "magick", "convert",
      "oidnDenoise", "python3",  "python",   "bash",   "sh",
      "nvidia-smi",  "rocm-smi", "rocminfo", "echo",   "true"};
  return *list;
}

commandResult execCommandRunner(const base::Context& ctx,
                                const std::string& program,
                                const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = proc::Environ();
  // Output is capped at kRenderOutputTail and keeps its end, matching what outputTail expects.
  cmd.max_output = kRenderOutputTail;
  cmd.keep_tail = true;
  commandResult res;
  auto out = proc::Run(ctx, cmd);
  // A start failure gives code -1, the error set and empty output.
  if (!out) {
    res.code = -1;
    res.error = out.error();
    return res;
  }
  res.output = std::move(out->output);
  res.truncated = out->truncated;
  res.code = out->exit_code;  // -1 when a signal ended it
  return res;
}

// Each inner quote closes the quoted run, adds an escaped quote and reopens the run, so it's
// becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> sshOptions(const RenderConfig& cfg) {
  // BatchMode stops ssh from prompting for a password and hanging the job; ConnectTimeout bounds
  // the connect to 10 s. Configured options follow these.
  std::vector<std::string> opts = {"-o", "BatchMode=yes", "-o",
                                   "ConnectTimeout=10"};
  opts.insert(opts.end(), cfg.ssh_opts.begin(), cfg.ssh_opts.end());
  return opts;
}

std::string sshTarget(const RenderConfig& cfg) {
  if (cfg.ssh_user.empty()) return cfg.ssh_host;
  return cfg.ssh_user + "@" + cfg.ssh_host;
}

std::vector<std::string> buildSSHArgs(const RenderConfig& cfg,
                                      std::string_view command,
                                      std::string_view work_dir) {
  std::vector<std::string> args = sshOptions(cfg);
  args.push_back(sshTarget(cfg));
  // The command is not quoted and reaches the remote shell as written. The cd uses && so the job
  // never runs in the wrong directory; "/tmp/a b" gives cd '/tmp/a b' && cmd.
  if (work_dir.empty()) {
    args.emplace_back(command);
  } else {
    args.push_back("cd " + shellQuote(work_dir) + " && " +
                   std::string(command));
  }
  return args;
}

std::string rsyncShell(const RenderConfig& cfg) {
  // rsync splits its -e value at blanks, honouring single and double
  // quotes, with a doubled quote standing for itself inside quotes.
  std::string out = "ssh";
  for (const auto& opt : sshOptions(cfg)) {
    out.push_back(' ');
    // An option without blanks or quotes is appended bare.
    if (opt.find_first_of(" '\"") == std::string::npos) {
      out += opt;
      continue;
    }
    // Otherwise the option is single-quoted with each inner single quote doubled, so a'b becomes
    // 'a''b'.
    out.push_back('\'');
    for (char c : opt) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

std::string_view firstLineOf(std::string_view text) {
  auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

base::Result<renderSpec> parseRenderSpec(const record::Task& task,
                                         const RenderConfig& cfg) {
  renderSpec spec;
  // A brief of only whitespace trims to empty and fails.
  spec.command = std::string(base::TrimSpace(task.brief));
  if (spec.command.empty()) return base::Fail("render: empty command");
  // A positive configured time-out is capped at kMaxRenderTimeoutSec; zero or a negative value
  // gives the one-hour default.
  spec.timeout = cfg.timeout_sec > 0
                     ? base::Duration(std::chrono::seconds(
                           std::min(cfg.timeout_sec, kMaxRenderTimeoutSec)))
                     : base::Duration(kDefaultRenderTimeout);
  spec.work_dir = cfg.work_dir;
  // References without '=' (file: and output: entries) are skipped. A later timeout or workdir
  // overrides an earlier one, and a non-numeric or non-positive timeout keeps the previous value.
  for (const auto& ref : task.context_refs) {
    std::string_view key, value;
    if (!base::Cut(ref, "=", &key, &value)) continue;
    key = base::TrimSpace(key);
    value = base::TrimSpace(value);
    if (key == "timeout") {
      auto sec = base::Atoi(value);
      if (sec && *sec > 0) {
        spec.timeout =
            std::chrono::seconds(std::min(*sec, kMaxRenderTimeoutSec));
      }
    } else if (key == "workdir") {
      spec.work_dir = std::string(value);
    }
  }
  return spec;
}

base::Result<std::pair<std::string, bool>> runRender(const base::Context& ctx,
                                                     const renderEnv& env,
                                                     const record::Task& task) {
  auto spec = parseRenderSpec(task, env.cfg);
  if (!spec) return base::Unexpected(spec.error());
  // An empty configured list means the built-in defaults.
  const std::vector<std::string>& allowed = env.cfg.allowed_cmds.empty()
                                                ? defaultRenderAllowList()
                                                : env.cfg.allowed_cmds;
  if (auto refused = executor::CommandAllowed(spec->command, allowed)) {
    return base::Fail("render: %w", *refused);
  }
  // The deadline covers only this ssh run; staging and fetching get their own.
  auto [jctx, cancel] = base::WithTimeout(ctx, spec->timeout);
  const base::SteadyTime start = env.now();
  commandResult res = env.run(
      jctx, "ssh", buildSSHArgs(env.cfg, spec->command, spec->work_dir));
  // Elapsed time is rounded to whole seconds for the result text.
  base::DurationValue elapsed =
      std::chrono::round<std::chrono::seconds>(env.now() - start);
  // The deadline is checked before the start error, so a job killed at its time-out yields a
  // non-passing result text, not an error. Cancellation of the parent context does not match here
  // and falls through.
  if (auto err = jctx.Err(); err && base::Is(*err, base::ErrDeadlineExceeded)) {
    return std::pair{base::Sprintf("host=%s TIMED OUT after %s\n\n%s",
                                   env.cfg.ssh_host, elapsed, outputTail(res)),
                     false};
  }
  if (res.error) return base::Fail("render: ssh exec: %w", *res.error);
  // Only exit 0 passes; a signal gives -1.
  bool passed = res.code == 0;
  return std::pair{
      base::Sprintf("host=%s exit=%d passed=%v dur=%s\n\n%s", env.cfg.ssh_host,
                    res.code, passed, elapsed, outputTail(res)),
      passed};
}

std::string registerRenderEndpoint(const base::Context& ctx, Runner& r,
                                   std::string_view machine) {
  // The render configuration must be set before this is called.
  const RenderConfig& rc = *r.cfg().render;
  EndpointConfig ep;
  ep.provider = "render";
  ep.base_url = "ssh://" + rc.ssh_host;
  // Without a GPU label, the model name is "gpu:" plus the host.
  ep.model = rc.gpu_label.empty() ? "gpu:" + rc.ssh_host : rc.gpu_label;
  auto id = r.client().RegisterEndpoint(ctx, ep, machine, 0);
  if (!id) {
    base::Logf("register render endpoint %s: %v", rc.ssh_host, id.error());
    return "";
  }
  base::Logf("registered render target %s (%s)", rc.ssh_host, ep.model);
  return *id;
}

void handleRender(const base::Context& ctx, Runner& r, const record::Task& task,
                  const RenderOptions& opts) {
  const RenderConfig& rc = *r.cfg().render;
  // Time comes from the pacer, so tests control the measured duration.
  renderEnv env{.cfg = rc,
                .client = r.client(),
                .run = opts.run ? opts.run : CommandRunner(execCommandRunner),
                .this_host = thisHostName(r.cfg(), opts),
                .now = r.pacer().now};
  // The entry books zero tokens against the render endpoint.
  auto book = [&] {
    r.ledgerTokens(ctx, task.id, r.renderEndpointID(), 0, 0, "render");
  };
  auto fail = [&](const base::Error& err) {
    book();
    r.reportFail(ctx, task.id, err);
  };
  auto spec = parseRenderSpec(task, rc);
  // Every failure path books before reporting the failure, as the header promises.
  if (!spec) return fail(spec.error());
  if (auto st =
          materializeInputs(ctx, env, task, spec->work_dir, spec->timeout);
      !st) {
    return fail(base::Errorf("render: stage inputs: %w", st.error()));
  }
  auto ran = runRender(ctx, env, task);
  if (!ran) return fail(ran.error());
  const auto& [text, passed] = *ran;
  // Only the first line of the result, the host/exit summary, goes into the error.
  if (!passed) {
    return fail(base::Errorf("render job did not pass: %s", firstLineOf(text)));
  }
  // Outputs are fetched only after a passing job.
  auto ids = captureOutputs(ctx, env, task, spec->work_dir, spec->timeout);
  if (!ids) return fail(base::Errorf("render: %w", ids.error()));
  std::string ref = text;
  if (!ids->empty()) ref += "\n\noutputs: " + base::Join(*ids, ", ");
  // When the completion report fails, the task is neither booked nor failed here; it is only
  // logged.
  if (auto st = r.completeTask(ctx, task.id, ref); !st) {
    base::Logf("report render for %s: %v", task.id, st.error());
    return;
  }
  book();
  base::Logf("rendered task %s on %s (%s; %d output(s))", task.id, rc.ssh_host,
             firstLineOf(text), ids->size());
}

void useBuiltInRenderHooks(RunnerHooks* hooks) {
  // Only empty hooks are filled, so hooks set beforehand are kept; the session hook is installed
  // here too.
  if (!hooks->render) {
    hooks->render = [](const base::Context& ctx, Runner& r,
                       const record::Task& t) { handleRender(ctx, r, t); };
  }
  if (!hooks->register_render_endpoint) {
    hooks->register_render_endpoint = [](const base::Context& ctx, Runner& r,
                                         std::string_view host) {
      return registerRenderEndpoint(ctx, r, host);
    };
  }
  if (!hooks->session) {
    hooks->session = [](const base::Context& ctx, Runner& r,
                        const record::Task& t) { handleSession(ctx, r, t); };
  }
}

}  // namespace kelvo::runner
