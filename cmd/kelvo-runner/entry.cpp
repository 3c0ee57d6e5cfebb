#include "entry.h"

#include "base/flags.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "proc/signals.h"
#include "runner/config.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::runnercmd {
namespace {

// The address with a password in its user information shown as "***".
std::string ShowURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                      : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) +
         std::string(authority.substr(0, colon)) + ":***" +
         std::string(url.substr(start + at));
}

int Fatal(std::string_view line) {
  base::Log(line);
  return 1;
}

// The wake command: status or converge of the role-wake payload.
int Wake(bool converge, bool dry_run, std::ostream& out, std::ostream& err) {
  auto home = base::UserHomeDir();
  if (!home) {
    err << base::Sprintf("cannot resolve home dir: %v", home.error()) << "\n";
    return 1;
  }
  const std::string v = version::String();
  wakeconverge::ConvergeOptions opts = wakeconverge::DefaultOptions(*home, v);
  opts.dry_run = dry_run;
  if (!converge) {
    auto rows = wakeconverge::Status(opts);
    out << base::Sprintf("role-wake payload on this seat (binary build %s):", v)
        << "\n"
        << wakeconverge::StatusReport(rows);
    for (const auto& r : rows) {
      if (r.State == "locally modified") return 2;
    }
    return 0;
  }
  std::vector<wakeconverge::Result> results;
  if (auto st = wakeconverge::Converge(opts, &results); !st) {
    err << base::Sprintf("role-wake converge: %v", st.error()) << "\n";
    return 1;
  }
  out << wakeconverge::Report(results) << wakeconverge::OutcomeLine(v, results)
      << "\n";
  bool modified = false;
  for (const auto& r : results) {
    if (r.Outcome == wakeconverge::kLocallyModified) {
      modified = true;
    } else if (r.Outcome != wakeconverge::kAbsent &&
               r.Outcome != wakeconverge::kUpToDate &&
               r.Outcome != wakeconverge::kWritten) {
      return 1;
    }
  }
  return modified ? 2 : 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, const Getenv& getenv,
         std::ostream& out, std::ostream& err, const EntrySeams& seams) {
  for (const auto& a : args) {
    if (a == "version" || a == "-version" || a == "--version") {
      out << version::String() << "\n";
      return 0;
    }
  }
  base::FlagSet fs("kelvo-runner");
  fs.SetOutput(&err);
  std::string* config_path =
      fs.String("config", "", "path to the runner config JSON (required)");
  std::string* coordinator =
      fs.String("coordinator", "", "override the coordinator URL from config");
  bool* wake_status =
      fs.Bool("wake-status", false,
              "print which role-wake payload this seat is running, and exit");
  bool* wake_converge = fs.Bool("wake-converge", false,
                                "refresh the role-wake payload once and exit");
  bool* wake_dry_run =
      fs.Bool("wake-dry-run", false,
              "with -wake-converge: decide and report, write nothing");
  base::ParseResult parsed = fs.Parse(args);
  if (!parsed.ok()) return parsed.exit_code();

  if (*wake_status || *wake_converge) {
    return Wake(*wake_converge, *wake_dry_run, out, err);
  }
  if (config_path->empty()) return Fatal("--config is required");
  auto cfg = runner::LoadConfig(*config_path);
  if (!cfg) return Fatal(base::Sprintf("load config: %v", cfg.error()));
  if (!coordinator->empty()) cfg->coordinator = *coordinator;
  auto env = [&](const char* name) {
    std::optional<std::string> v = getenv ? getenv(name) : std::nullopt;
    return v.value_or("");
  };
  if (std::string t = env("KELVO_TOKEN"); !t.empty()) {
    cfg->token = t;
  } else if (std::string legacy = env("CORVANT_TOKEN"); !legacy.empty()) {
    cfg->token = legacy;
  }
  if (seams.inspect_config) seams.inspect_config(*cfg);
  runner::RunnerOptions opts;
  // The executable is resolved once, now: after an outside replacement
  // /proc/self/exe no longer names the file.
  opts.self_update.exe_path = selfupdate::ExecutablePath();
  opts.hooks.self_update_loop = [](const base::Context& ctx,
                                   runner::Runner& r) {
    r.selfUpdateLoop(ctx);
  };
  if (seams.options) seams.options(opts);
  // Before the runner starts any thread: threads inherit the blocked
  // signals, and one started earlier would take SIGTERM's default action
  // and kill the process instead of stopping it in order.
  base::Context ctx =
      seams.stop_context ? seams.stop_context() : proc::StopOnSignals();
  auto r = runner::NewRunner(*cfg, std::move(opts));
  if (!r) return Fatal(base::Sprintf("create runner: %v", r.error()));
  base::Logf("kelvo-runner starting: coordinator=%s name=%s",
             ShowURL(cfg->coordinator), cfg->name);
  if (seams.dry_start) return 0;
  base::Status st = (*r)->Run(ctx);
  if (!st) {
    // Only the context's own cancellation error, by identity, is a clean
    // stop; a wrapped one is a run error.
    std::optional<base::Error> own = ctx.Err();
    if (!own || !st.error().SameAs(*own)) {
      return Fatal(base::Sprintf("runner: %v", st.error()));
    }
  }
  return 0;
}

}  // namespace kelvo::runnercmd
