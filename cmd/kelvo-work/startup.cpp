#include "startup.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/host.h"
#include "base/log.h"
#include "control.h"
#include "manager.h"
#include "net/server.h"
#include "opener.h"
#include "page.h"
#include "proc/signals.h"
#include "runner/config.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"

namespace kelvo::work {
namespace {

using std::chrono::seconds;

constexpr char kMinimalConfig[] =
    R"({"coordinator":"http://host:7080","token":"klv_...","name":"my-box"})";

// How long shutdown waits for the control page's requests in flight, and
// then for the runner and the update loop to unwind.
constexpr base::Duration kServerGrace = seconds(3);
constexpr base::Duration kUnwindWait = seconds(5);

struct workFlags {
  std::string config;
  std::string addr;
  bool contribute = true;
  bool no_browser = false;
  std::string update_url;
  base::Duration update_interval{0};
  bool freeze_updates = false;
};

void DefineFlags(base::FlagSet* fs, workFlags* f) {
  fs->StringVar(&f->config, "config", defaultConfigPath(),
                "path to the work config JSON (coordinator + token + what "
                "this machine offers)");
  fs->StringVar(&f->addr, "addr", "127.0.0.1:7788", "local control-UI address");
  fs->BoolVar(&f->contribute, "contribute", true,
              "start contributing this machine's compute on launch");
  fs->BoolVar(&f->no_browser, "no-browser", false,
              "don't open the control UI in a browser");
  fs->StringVar(&f->update_url, "update-url", "",
                "self-update channel base URL serving kelvo-work (/manifest + "
                "/binary); empty disables");
  fs->DurationVar(&f->update_interval, "update-interval",
                  std::chrono::hours(24),
                  "how often to check the update channel");
  fs->BoolVar(&f->freeze_updates, "freeze-updates", false,
              "keep checking for updates but never apply them; reports "
              "availability without downloading or replacing the binary. "
              "Default false: a host that silently stops updating is worse "
              "than one that updates unexpectedly, because nothing surfaces "
              "it.");
}

// The port of an "ip:port" address.
int PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(address.c_str() + colon + 1);
}

// A background task whose end can be waited for with a deadline.
class task {
 public:
  explicit task(std::function<void()> fn) : state_(std::make_shared<state>()) {
    thread_ = std::thread([fn = std::move(fn), st = state_] {
      fn();
      std::lock_guard lock(st->mu);
      st->done = true;
      st->cv.notify_all();
    });
  }
  ~task() {
    if (thread_.joinable()) thread_.join();
  }
  task(const task&) = delete;
  task& operator=(const task&) = delete;

  // Joins the thread when it ends before `deadline`.
  bool JoinBy(std::chrono::steady_clock::time_point deadline) {
    {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait_until(lock, deadline,
                                 [this] { return state_->done; }))
        return false;
    }
    thread_.join();
    return true;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<state> state_;
  std::thread thread_;
};

}  // namespace

std::string defaultConfigPath() {
  auto home = base::UserHomeDir();
  if (!home) return "work.json";
  return *home + "/.kelvo/work.json";
}

base::Result<runner::Config> loadWorkConfig(const std::string& path) {
  auto cfg = runner::LoadConfig(path);
  if (!cfg) return cfg;
  if (const char* token = std::getenv("KELVO_TOKEN");
      token != nullptr && *token != '\0') {
    cfg->token = token;
  }
  cfg->update_check_interval_sec = 0;
  return cfg;
}

int Main(const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1),
                                args.end());
  // The page's template, before anything else (it is part of the program).
  LoadPage();
  // 1-2: the version answer, then the flags.
  version::MaybePrint(rest);
  base::FlagSet fs("kelvo-work");
  workFlags flags;
  DefineFlags(&fs, &flags);
  base::ParseResult parsed = fs.Parse(rest);
  if (!parsed.ok()) return parsed.exit_code();

  // 3-4: the configuration, the token override, the hosted runner's own
  // update check off (this program replaces itself only through its own
  // channel).
  auto cfg = loadWorkConfig(flags.config);
  if (!cfg) {
    base::Logf("load config %s: %v\n(create it with at least %s)", flags.config,
               cfg.error(), kMinimalConfig);
    return 1;
  }

  // 5-7: the signal context, the manager, contributing on launch.
  base::Context stop = proc::StopOnSignals();
  // On the heap: when the runner outlives the shutdown wait the process
  // ends without running destructors.
  auto* manager = new workerManager(*cfg, stop);
  if (flags.contribute) {
    if (auto st = manager->Start(); !st)
      base::Logf("could not start contributing: %v", st.error());
  }

  // 8: the control page. Without it the runner and the update loop go on.
  auto port = std::make_shared<std::atomic<int>>(0);
  auto* server = new net::Server(ControlHandler(*manager, port));
  std::unique_ptr<task> serving;
  if (auto listening = server->Listen(flags.addr); !listening) {
    base::Logf("control UI: %v", listening.error());
  } else {
    port->store(PortOf(server->Address()));
    serving = std::make_unique<task>([server] {
      base::Status served = server->Serve();
      if (!served && !base::Is(served.error(), net::ErrServerClosed))
        base::Logf("control UI: %v", served.error());
    });
  }

  // 9: the update loop.
  selfupdate::Options update;
  update.base_url = flags.update_url;
  update.interval = flags.update_interval;
  update.local_version = version::Num().value_or(0);
  update.logf = [](std::string_view line) { base::Log(line); };
  update.frozen = flags.freeze_updates;
  update.force = false;
  update.no_exec = false;
  update.exe_path = selfupdate::ExecutablePath();
  update.args = args;
  auto updating =
      std::make_unique<task>([stop, update] { selfupdate::Run(stop, update); });

  // 10-11: tell the user where the page is.
  const std::string url = "http://" + flags.addr;
  base::Logf("kelvo-work control UI: %s", url);
  if (!flags.no_browser) openBrowser(url);

  // 12: until interrupt or terminate.
  while (!stop.WaitUntil(std::chrono::steady_clock::now() +
                         std::chrono::hours(1))) {
  }

  // 13: shutdown.
  manager->Stop();
  server->Shutdown(kServerGrace);
  const auto deadline = std::chrono::steady_clock::now() + kUnwindWait;
  bool unwound = (!serving || serving->JoinBy(deadline)) &&
                 updating->JoinBy(deadline) &&
                 manager->Wait(deadline - std::chrono::steady_clock::now());
  if (!unwound) {
    // A thread still unwinds: static destructors must not run under it.
    std::fflush(nullptr);
    _exit(0);
  }
  serving.reset();
  updating.reset();
  delete server;
  delete manager;
  return 0;
}

}  // namespace kelvo::work
