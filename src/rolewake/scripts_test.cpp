// The payload scripts run for real: bash, a private tmux server per case
// (TMUX_TMPDIR in the case's own directory; no case touches a real tmux
// server), a stand-in agent in the pane, and a stub command-line client
// that prints fixture text and records its arguments. Shims in the seat's
// ~/.local/bin, which the scripts put first on the search path, replace
// sleep (a few milliseconds), date (a pinned time), systemctl and
// systemd-run (argv recorded), so no case waits real seconds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "rolewake/rolewake.h"
#include "testsupport/wait.h"

namespace kelvo::rolewake {
namespace {

namespace fs = std::filesystem;

// 2025-12-15T10:00:00Z.
constexpr long kNow = 1765792800;

// The client stub logs each call's arguments to calls, then picks a key from the subcommand. It
// replays <key>.err to stderr, <key>.out to stdout and <key>.rc as the exit status (0 when
// absent). "task" keys on its third argument, so a lookup of kTask1 reads
// task-0123456789abcdef.out; "session" maps to heartbeat and "role-wake" to converge.
constexpr char kStub[] = R"SH(#!/usr/bin/env bash
d="$STUB_DIR"
printf '%s\n' "$*" >>"$d/calls"
case "$1" in
  sessions) key=sessions ;;
  board) key=board ;;
  task) key="task-${3:-}" ;;
  inbox) key=inbox ;;
  session) key=heartbeat ;;
  role-wake) key=converge ;;
  *) key=other ;;
esac
if [ -f "$d/$key.err" ]; then cat "$d/$key.err" >&2; fi
if [ -f "$d/$key.out" ]; then cat "$d/$key.out"; fi
rc=0
if [ -f "$d/$key.rc" ]; then rc=$(cat "$d/$key.rc"); fi
exit "$rc"
)SH";

// The stand-in agent: "idle" shows a prompt and, after each line it reads,
// clears the screen and shows the first 18 characters of what it got;
// "busy" shows the live-turn spinner line; "prompt" waits at a blocking
// prompt.
constexpr char kAgent[] = R"SH(#!/usr/bin/env bash
mode="${1:-idle}"
show() {
  case "$mode" in
    busy) printf '✻ Pondering… (12s · esc to interrupt)\n> ' ;;
    prompt) printf 'Do you trust this folder? Enter to confirm\n> ' ;;
    *) printf 'agent ready\n> ' ;;
  esac
}
show
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$AGENT_LOG"
  # A full-screen agent redraws in place: nothing of the typed line stays
  # on the screen or in the history.
  printf '\033[2J\033[H'
  tmux clear-history -t "$TMUX_PANE" 2>/dev/null
  printf 'got: %s\n' "${line:0:18}"
  show
done
)SH";

// Logs each requested duration to sleeps, which the sample-setting test reads, then pauses 20 ms
// whatever was asked.
constexpr char kSleep[] = R"SH(#!/usr/bin/env bash
printf '%s\n' "$*" >>"$STUB_DIR/sleeps"
exec /bin/sleep 0.02
)SH";
// Prints the pinned time in any requested format, so +%s gives kNow and a nanosecond field gives
// nine zeros.
constexpr char kDate[] = R"SH(#!/usr/bin/env bash
exec /usr/bin/date -d "@$FAKE_NOW" "$@"
)SH";
// Stands in for systemd-run: one line per call (the program's base name, then its arguments) in
// the same units file systemctl writes, so a test sees stops and arms in call order.
constexpr char kRecorder[] = R"SH(#!/usr/bin/env bash
printf '%s %s\n' "$(basename "$0")" "$*" >>"$STUB_DIR/units"
exit 0
)SH";
// systemctl: records its arguments like the recorder; "list-units" prints
// list-units.out (no such file: no manager answers, status 1), and "show"
// prints invocation-<unit>, the unit's invocation id.
constexpr char kSystemctl[] = R"SH(#!/usr/bin/env bash
printf 'systemctl %s\n' "$*" >>"$STUB_DIR/units"
case "${2:-}" in
  list-units)
    [ -f "$STUB_DIR/list-units.out" ] || exit 1
    cat "$STUB_DIR/list-units.out" ;;
  show)
    f="$STUB_DIR/invocation-${!#}"
    if [ -f "$f" ]; then cat "$f"; else echo; fi ;;
esac
exit 0
)SH";

// Fakes the sessions listing: a reviewer seat, then seat-a holding `role` with `caps`. PadRight to
// 10 keeps the columns aligned; seat-a is the name the self-mail cases use as the sender.
std::string Roster(std::string_view role, std::string_view caps) {
  return "NAME        ROLE       HOST    STATUS  LAST-SEEN  MAX-TIER  CAPS\n"
         "other-seat  reviewer   box1    idle    5s         -         review\n"
         "seat-a      " +
         base::PadRight(role, 10) + " box2    idle    3s         2         " +
         std::string(caps) + "\n";
}

// One throwaway seat: a temporary root holding home, the stub directory and a private tmux socket
// directory. Each case builds its own, so stamps, logs and tmux sessions never carry over between
// cases.
class Seat {
 public:
  Seat() {
    std::string tmpl = ::testing::TempDir() + "kelvo-seat-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's path.
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(Bin());
    fs::create_directories(Stub());
    fs::create_directories(root_ + "/tmux");
    // Only the scripts are installed; the unit files are not needed because systemctl and
    // systemd-run are shims.
    for (const File& f : Files()) {
      if (f.Dir == kBinDir) Write(Bin() + "/" + f.Base, f.Data, f.Mode);
    }
    Write(Stub() + "/kelvo-stub", kStub, 0755);
    Write(root_ + "/agent.sh", kAgent, 0755);
    Write(Bin() + "/sleep", kSleep, 0755);
    Write(Bin() + "/date", kDate, 0755);
    Write(Bin() + "/systemctl", kSystemctl, 0755);
    Write(Bin() + "/systemd-run", kRecorder, 0755);
    // The defaults give a seat with nothing to do: role worker with caps go and review, an empty
    // board and an empty inbox. Each case changes only what it tests.
    env_["ROLE_NAME"] = "worker";
    env_["KELVO_BIN"] = Stub() + "/kelvo-stub";
    StubOut("sessions", Roster("worker", "go,review"));
    StubOut("board", "ID                STATUS  TITLE\n");
    StubOut("inbox", "(no messages)\n");
  }
  ~Seat() {
    // TMUX_TMPDIR in Sh points at this seat's socket directory, so this kills only the seat's own
    // server.
    Sh("tmux kill-server >/dev/null 2>&1");
    std::error_code ec;
    // The error_code overload does not throw, which keeps the destructor from throwing.
    fs::remove_all(root_, ec);
  }

  std::string Bin() const { return home_ + "/.local/bin"; }
  std::string Stub() const { return root_ + "/stub"; }
  std::string HomeDir() const { return home_; }
  std::string Home(std::string_view name) const {
    return home_ + "/" + std::string(name);
  }
  void Write(const std::string& path, std::string_view text,
             mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteFile(path, text, mode)) << path;
    // Sets the mode again with fs::permissions, which the umask does not mask, so scripts get
    // exactly 0755 whatever WriteFile leaves.
    fs::permissions(path, static_cast<fs::perms>(mode));
  }
  void StubOut(std::string_view key, std::string_view text) {
    Write(Stub() + "/" + std::string(key) + ".out", text);
  }
  void StubFile(std::string_view name, std::string_view text) {
    Write(Stub() + "/" + std::string(name), text);
  }
  void Stamp(std::string_view name, std::string_view text) {
    Write(Home(name), text);
  }
  std::string Read(const std::string& path) const {
    auto r = base::ReadFile(path);
    // A missing file reads as "<absent>", distinct from an empty one: a cleared busy-since stamp
    // reads "", while one never written reads "<absent>".
    return r ? *r : "<absent>";
  }
  std::string StampText(std::string_view name) const {
    return Read(Home(name));
  }
  std::string Calls() const { return Read(Stub() + "/calls"); }
  std::string Sleeps() const { return Read(Stub() + "/sleeps"); }
  std::string Units() const { return Read(Stub() + "/units"); }
  std::string Typed() const { return Read(root_ + "/agent.log"); }
  // The shim's record of arming the follow-up the tick arms at the pinned
  // time.
  std::string Arm() const {
    // The unit suffix is the pinned time in nanoseconds from the date shim: kNow followed by nine
    // zeros.
    return "systemd-run --user --quiet --unit=role-wake-soon-worker-" +
           std::to_string(kNow) + "000000000 --on-active=60s " + Bin() +
           "/role-wake-tick.sh\n";
  }
  // Replaces the check with one that only exits `rc`.
  void CheckExits(int rc) {
    Write(Bin() + "/role-wake.sh",
          "#!/usr/bin/env bash\nexit " + std::to_string(rc) + "\n", 0755);
  }
  // Extra variables for Sh. The value "<unset>" leaves the name out entirely, which under env -i
  // means the script sees it unset, not empty.
  std::map<std::string, std::string>& env() { return env_; }
  std::string AgentPath() const { return root_ + "/agent.sh"; }

  // Starts the agent's session running the stand-in in `mode`.
  void StartAgent(std::string_view mode, std::string_view session = "claude") {
    int rc = Sh("tmux new-session -d -s " + std::string(session) +
                " -x 160 -y 40 'bash " + root_ + "/agent.sh " +
                std::string(mode) + "'");
    ASSERT_EQ(rc, 0);
    // Until the agent has drawn its first screen.
    const auto limit =
        std::chrono::seconds(testsupport::kArrivalDeadline).count();
    // Polls until a ">" shows in the pane, within kArrivalDeadline seconds. It calls /bin/sleep
    // directly because sleep on the seat's PATH is the shim, whose log the sample test counts.
    if (Sh("end=$((SECONDS + " + std::to_string(limit) +
           ")); while [ $SECONDS -lt $end ]; do tmux capture-pane -p -t " +
           std::string(session) +
           " | grep -q '>' && exit 0; /bin/sleep 0.01; done; exit 1") == 0) {
      return;
    }
    // Reached only after the deadline; the failure is non-fatal, so the case goes on and later
    // expectations report too.
    ADD_FAILURE() << "agent never drew its screen";
  }

  // Runs `script` (a file in ~/.local/bin) with bash; the exit status, and
  // the combined output in `out`.
  int Run(std::string_view script, std::string* out) {
    return Sh("bash " + Bin() + "/" + std::string(script), out);
  }

  // Runs a shell command line in the seat's clean environment.
  int Sh(const std::string& cmd, std::string* out = nullptr) const {
    // Builds cd <root> && env -i NAME='value' ... bash -c '<cmd>' 2>&1. env -i drops the test
    // process's environment, so only the variables listed here and in env_ reach the scripts, and
    // stderr is folded into the captured output.
    std::string line = "cd " + root_ + " && env -i";
    auto add = [&line](std::string_view k, std::string_view v) {
      line += " " + std::string(k) + "='" + std::string(v) + "'";
    };
    add("HOME", home_);
    // The shims first, as the scripts put them.
    add("PATH", home_ + "/.local/bin:/usr/local/bin:/usr/bin:/bin");
    // Keeps tmux sockets under the seat's root, apart from any server the user runs.
    add("TMUX_TMPDIR", root_ + "/tmux");
    add("STUB_DIR", Stub());
    add("AGENT_LOG", root_ + "/agent.log");
    // Read by the date shim.
    add("FAKE_NOW", std::to_string(kNow));
    add("TZ", "UTC");
    add("LANG", "C.UTF-8");
    add("LC_ALL", "C.UTF-8");
    // The map iterates in key order, after the fixed variables.
    for (const auto& [k, v] : env_) {
      if (v != "<unset>") add(k, v);
    }
    // cmd sits inside single quotes, so Escape must rewrite any quote it holds.
    line += " bash -c '" + Escape(cmd) + "' 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = ::pclose(p);
    if (out != nullptr) *out = text;
    // pclose returns the wait status; a command ended by a signal, or a failed popen, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Closes the quote, adds an escaped quote and reopens: it's becomes it'\''s.
  static std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string root_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

// Counts overlapping matches because the next search starts one past the last hit: Count("aaa",
// "aa") is 2.
int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// One case of the check: the seat's setting-up, then what must hold.
struct CheckCase {
  std::string name;
  std::function<void(Seat&)> setup;
  // The check's expected exit status. In these cases it is 0 after a delivered wake; 3 when there
  // is nothing to do, the agent is busy, it is blocked on a prompt or the restart cap is reached;
  // and 1 on a setup or delivery error.
  int want_rc;
  // Substrings that must each appear in the combined output; not_log holds ones that must not.
  std::vector<std::string> want_log;
  std::vector<std::string> not_log;
  // Runs after the script for stamp and call checks; null when there are none.
  std::function<void(Seat&)> verify;
};

// Sixteen hexadecimal characters, as wide as the ID column the fake listings pad to. The mail ids
// sort A, B, C in byte order.
const std::string kTask1 = "0123456789abcdef";
const std::string kTask2 = "1111111111111111";
const std::string kMailA = "aaaaaaaaaaaaaaaa";
const std::string kMailB = "bbbbbbbbbbbbbbbb";
const std::string kMailC = "cccccccccccccccc";

// Fake board listing: one queued row per id, under the same header the Seat default uses for an
// empty board.
std::string Board(std::vector<std::string> ids) {
  std::string out = "ID                STATUS  TITLE\n";
  for (const auto& id : ids) out += id + "  queued  something to do\n";
  return out;
}
// Each message row is followed by an indented body line, so the check must take ids only from
// rows, not from lines starting with blanks.
std::string Inbox(std::vector<std::pair<std::string, std::string>> rows) {
  std::string out =
      "ID                FROM     TO      KIND  ACK  WHEN  BODY\n";
  for (const auto& [id, from] : rows) {
    out += id + "  " + from + "  worker  note  -    1m    hello\n";
    out += "    a body line that starts with blanks\n";
  }
  return out;
}

std::vector<CheckCase> CheckCases() {
  return {
      {"claimable task wakes the idle agent",
       [](Seat& s) {
         s.StartAgent("idle");
         s.StubOut("board", Board({kTask1}));
         // Required caps go and review are both among the role's, so the task is claimable.
         s.StubOut("task-" + kTask1, "id: x\nrequired caps: go, review\n");
       },
       0,
       {"role=worker capabilities=[go,review]",
        "waking worker: queued task " + kTask1 + " — claim and start",
        "— wake text left the prompt (submitted)"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.Typed(), "queued task " + kTask1 + " — claim and start\n");
         EXPECT_EQ(s.StampText(".role-wake.fails"), "0\n");
         EXPECT_NE(s.Calls().find("session heartbeat"), std::string::npos);
         EXPECT_NE(s.Calls().find("board --status queued --all"),
                   std::string::npos);
         // A task reason ends the search, so the inbox is never read.
         EXPECT_EQ(s.Calls().find("inbox"), std::string::npos)
             << "no mail read after a task reason";
       }},
      {"role without capabilities is not woken by a task without required caps",
       [](Seat& s) {
         s.StartAgent("idle");
         // An empty caps column: even a task with no required caps is not claimable for this role.
         s.StubOut("sessions", Roster("worker", ""));
         s.StubOut("board", Board({kTask1}));
         s.StubOut("task-" + kTask1, "id: x\n");
       },
       3,
       {"role=worker capabilities=[]",
        "nothing to do (no claimable task for role worker (caps=[]), no duty "
        "due)"},
       {"waking"},
       nullptr},
      {"role without capabilities is woken by mail",
       [](Seat& s) {
         s.StartAgent("idle");
         s.StubOut("sessions", Roster("worker", ""));
         s.StubOut("board", Board({kTask1}));
         // The same caps-less role is woken by mail, and the delivered wake records the mail id in
         // the role's seen stamp.
         s.StubOut("inbox", Inbox({{kMailA, "boss"}}));
       },
       0,
       {"waking worker: new mail (" + kMailA + ")",
        "stamp advanced after delivered wake for role worker"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.worker.seen"), kMailA + "\n");
       }},
      {"pipeline parent never wakes",
       [](Seat& s) {
         s.StartAgent("idle");
         s.StubOut("board", Board({kTask1}));
         // The caps fit, but a task carrying a pipeline id is passed over.
         s.StubOut("task-" + kTask1,
                   "required caps: go\npipeline id: 9999999999999999\n");
       },
       3,
       {"nothing to do"},
       {"waking"},
       nullptr},
      {"task needing a capability the role lacks; the next one fits",
       [](Seat& s) {
         s.StartAgent("idle");
         s.StubOut("board", Board({kTask1, kTask2}));
         // kTask1 needs gpu, which the role lacks, so the check moves on to kTask2.
         s.StubOut("task-" + kTask1, "required caps: go, gpu\n");
         s.StubOut("task-" + kTask2, "required caps: review\n");
       },
       0,
       {"waking worker: queued task " + kTask2},
       {},
       nullptr},
      {"failed task lookup counts as empty output",
       [](Seat& s) {
         s.StartAgent("idle");
         s.StubOut("board", Board({kTask1}));
         // The lookup fails, so the task reads as having no required caps; a role with caps still
         // claims it.
         s.StubFile("task-" + kTask1 + ".rc", "1");
       },
       0,
       {"waking worker: queued task " + kTask1},
       {},
       nullptr},
      {"self-mail never wakes",
       [](Seat& s) {
         s.StartAgent("idle");
         // The sender seat-a is this role's own seat in the roster, so the mail is no reason and
         // the seen stamp is not written.
         s.StubOut("inbox", Inbox({{kMailA, "seat-a"}}));
       },
       3,
       {"nothing to do"},
       {"waking"},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.worker.seen"), "<absent>");
       }},
      {"self-mail joins the seen set with the next mail wake",
       [](Seat& s) {
         s.StartAgent("idle");
         // Only kMailB is announced, but the stamp then holds both ids, kMailA first, so the
         // self-mail never counts later.
         s.StubOut("inbox", Inbox({{kMailA, "seat-a"}, {kMailB, "boss"}}));
       },
       0,
       {"waking worker: new mail (" + kMailB + ")"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.worker.seen"),
                   kMailA + "\n" + kMailB + "\n");
       }},
      {"busy agent: seen stamp and fail count alone, busy-since set",
       [](Seat& s) {
         s.StartAgent("busy");
         s.StubOut("inbox", Inbox({{kMailA, "boss"}}));
         // A busy agent changes neither the seen stamp nor the fail count. The check sets
         // busy-since to kNow, types nothing and leaves no staged seen file behind.
         s.Stamp(".role-wake.worker.seen", "0000000000000001\n");
         s.Stamp(".role-wake.fails", "2\n");
       },
       3,
       {"role worker is BUSY in claude:0.0 — not interrupting"},
       {"wake FAILED"},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.worker.seen"), "0000000000000001\n");
         EXPECT_EQ(s.StampText(".role-wake.fails"), "2\n");
         EXPECT_EQ(s.StampText(".role-wake.busy-since"),
                   std::to_string(kNow) + "\n");
         EXPECT_EQ(s.Typed(), "<absent>");
         for (const auto& e : fs::directory_iterator(s.Home(""))) {
           EXPECT_FALSE(
               e.path().filename().string().starts_with(".role-wake.seen."))
               << "staged seen set left behind";
         }
       }},
      {"busy for longer than BUSY_STUCK_MINUTES warns",
       [](Seat& s) {
         s.StartAgent("busy");
         s.StubOut("inbox", Inbox({{kMailA, "boss"}}));
         // Busy since 50 minutes before the pinned time, which exceeds the stuck threshold in
         // effect, so the warning reports 50m.
         s.Stamp(".role-wake.busy-since",
                 std::to_string(kNow - 50 * 60) + "\n");
       },
       3,
       {"WARNING: worker has read BUSY for 50m — a session hung mid-turn "
        "blocks "
        "every wake; check the pane"},
       {},
       nullptr},
      {"failed inbox read is logged and is no reason",
       [](Seat& s) {
         s.StartAgent("idle");
         s.StubFile("inbox.rc", "4");
         // Exit 4 with two stderr lines: the log quotes only the first. A failed read counts as no
         // reason, not as an empty inbox.
         s.StubFile("inbox.err",
                    "kelvo inbox: connection refused\nsecond line\n");
       },
       3,
       {"inbox read FAILING (rc=4): kelvo inbox: connection refused — new mail "
        "is "
        "NOT being detected; this is a failed read, not an empty inbox",
        "nothing to do"},
       {"second line"},
       nullptr},
      {"MAIL_WAKE=0 turns mail off",
       [](Seat& s) {
         s.StartAgent("idle");
         // With mail turned off, the inbox is never called.
         s.env()["MAIL_WAKE"] = "0";
         s.StubOut("inbox", Inbox({{kMailA, "boss"}}));
       },
       3,
       {"nothing to do"},
       {},
       [](Seat& s) { EXPECT_EQ(s.Calls().find("inbox"), std::string::npos); }},
      {"missing ROLE_NAME",
       [](Seat& s) { s.env()["ROLE_NAME"] = "<unset>"; },
       1,
       {"ERROR: ROLE_NAME must be set in "},
       {},
       nullptr},
      {"ROLE_NAME from the environment file",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["ROLE_NAME"] = "<unset>";
         // The environment file in home supplies ROLE_NAME and DUTY_EVERY. With no duty-run stamp,
         // the 5m sweep is due at once.
         s.Stamp(".role-wake.env", "ROLE_NAME=worker\nDUTY_EVERY=5m\n");
       },
       0,
       {"waking worker: scheduled sweep (every 5m)"},
       {},
       nullptr},
      {"bad busy pattern",
       [](Seat& s) {
         s.StartAgent("idle");
         // The pattern is checked before any client call; verify shows sessions never ran.
         s.env()["BUSY_PATTERN"] = "(unclosed";
       },
       1,
       {"ERROR: BUSY_PATTERN is not a valid extended regular expression"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.Calls().find("sessions"), std::string::npos);
       }},
      {"role missing from the roster",
       [](Seat& s) {
         s.StartAgent("idle");
         // planner is absent from the roster, which must be an error, not an empty caps list.
         s.env()["ROLE_NAME"] = "planner";
       },
       1,
       {"ERROR: no worker in the roster has role \"planner\"; refusing to wake "
        "(a "
        "lookup miss must never masquerade as empty caps / an idle fleet)"},
       {},
       nullptr},
      {"unreadable roster",
       [](Seat& s) { s.StubFile("sessions.rc", "1"); },
       1,
       {"ERROR: cannot list sessions via '"},
       {},
       nullptr},
      {"unreadable board",
       [](Seat& s) {
         s.StartAgent("idle");
         // The board read fails after the roster read succeeds, and the check stops with 1.
         s.StubFile("board.rc", "1");
       },
       1,
       {"ERROR: cannot read the board via '"},
       {},
       nullptr},
      {"duty back-off not yet due",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["DUTY_EVERY"] = "10m";
         s.Stamp(".role-wake.fails", "2\n");
         // Two failures back the 600 s interval off to 600 × 2² = 2400 s. The last sweep was 1500
         // s ago, so it is not due.
         s.Stamp(".role-wake.duty-run", std::to_string(kNow - 1500) + "\n");
       },
       3,
       {"nothing to do"},
       {},
       nullptr},
      {"duty back-off due, then reset by the delivered wake",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["DUTY_EVERY"] = "10m";
         s.Stamp(".role-wake.fails", "2\n");
         // Exactly 2400 s ago, so the backed-off sweep is due. The delivered wake then resets
         // fails to 0, stamps duty-run with kNow and empties busy-since.
         s.Stamp(".role-wake.duty-run", std::to_string(kNow - 2400) + "\n");
       },
       0,
       {"WARNING: 2 consecutive failed wakes — interval backed off from 600s "
        "to 2400s",
        "waking worker: scheduled sweep (every 10m)"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.fails"), "0\n");
         EXPECT_EQ(s.StampText(".role-wake.duty-run"),
                   std::to_string(kNow) + "\n");
         EXPECT_EQ(s.StampText(".role-wake.busy-since"), "");
       }},
      {"failed wake counts, stamps the sweep time and warns",
       [](Seat& s) {
         // No session: the delivery primitive refuses to create one.
         s.env()["DUTY_EVERY"] = "1h";
         // With no tmux session, the failed wake raises fails from 1 to 2 and still stamps
         // duty-run, so the back-off counts from this attempt; no heartbeat goes out.
         s.Stamp(".role-wake.fails", "1\n");
       },
       1,
       {"ERROR: no live tmux session 'claude' for role worker",
        "ERROR: no tmux session 'claude' for role worker — refusing to create "
        "one",
        "WARNING: wake FAILED (rc=1), 2 consecutive — next scheduled wake is "
        "backed off"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.fails"), "2\n");
         EXPECT_EQ(s.StampText(".role-wake.duty-run"),
                   std::to_string(kNow) + "\n");
         EXPECT_EQ(s.Calls().find("session heartbeat"), std::string::npos);
       }},
      {"daily duty at 09:30 (not an octal number)",
       [](Seat& s) {
         s.StartAgent("idle");
         // 09:30 must be read as decimal, since shell arithmetic would reject 09 as an invalid
         // octal number. The stamp names the previous day, so the duty is due and the stamp moves
         // to today.
         s.env()["DUTY_TIME"] = "09:30";
         s.Stamp(".role-wake.duty-day", "2025-12-14\n");
       },
       0,
       {"waking worker: daily duty (09:30)"},
       {"invalid", "octal"},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.duty-day"), "2025-12-15\n");
       }},
      {"daily duty already done today",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["DUTY_TIME"] = "08:00";
         // The stamp already names today, so no duty runs.
         s.Stamp(".role-wake.duty-day", "2025-12-15\n");
       },
       3,
       {"nothing to do"},
       {},
       nullptr},
      {"stamps holding code or 08 count as 0 and run nothing",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["DUTY_EVERY"] = "10m";
         // Stamps that are not plain decimal numbers must read as 0. A subscript holding a command
         // substitution would run that command if the text reached shell arithmetic, and 08 would
         // fail as octal. The touch targets prove nothing ran; duty-run read as 0 makes the sweep
         // due.
         s.Stamp(".role-wake.fails",
                 "a[$(touch " + s.Home("pwned-fails") + ")]\n");
         s.Stamp(".role-wake.duty-run", "08\n");
         s.Stamp(".role-wake.restarts",
                 "a[$(touch " + s.Home("pwned-restarts") + ")]\n");
         s.Stamp(".role-wake.busy-since",
                 "a[$(touch " + s.Home("pwned-busy") + ")]\n");
       },
       0,
       {"waking worker: scheduled sweep (every 10m)"},
       {"backed off", "value too great"},
       [](Seat& s) {
         EXPECT_FALSE(fs::exists(s.Home("pwned-fails")));
         EXPECT_FALSE(fs::exists(s.Home("pwned-restarts")));
         EXPECT_FALSE(fs::exists(s.Home("pwned-busy")));
         EXPECT_EQ(s.StampText(".role-wake.fails"), "0\n");
       }},
      {"restart-eligible session blocked on a prompt is not heartbeated",
       [](Seat& s) {
         // A session blocked on a prompt. manager is restart-eligible without
         // ROLE_WAKE_RESTART_ROLES set, yet the check neither heartbeats nor touches the restart
         // count.
         s.StartAgent("prompt");
         s.env()["ROLE_NAME"] = "manager";
         s.StubOut("sessions", Roster("manager", "plan"));
         s.Stamp(".role-wake.restarts", "2\n");
       },
       3,
       {"exists but is blocked on a prompt"},
       {},
       [](Seat& s) {
         EXPECT_EQ(s.Calls().find("session heartbeat"), std::string::npos);
         EXPECT_EQ(s.StampText(".role-wake.restarts"), "2\n");
       }},
      {"restart cap reached leaves the session dead",
       [](Seat& s) {
         s.env()["ROLE_NAME"] = "manager";
         // The list separates names with a comma and a tab, and both are accepted. With no session
         // and the count at the cap of 4, nothing is started.
         s.env()["ROLE_WAKE_RESTART_ROLES"] = "lead,\tmanager";
         s.StubOut("sessions", Roster("manager", "plan"));
         s.Stamp(".role-wake.restarts", "4\n");
       },
       3,
       {"restart cap reached"},
       {},
       [](Seat& s) {
         EXPECT_NE(s.Sh("tmux has-session -t claude 2>/dev/null"), 0);
         EXPECT_EQ(s.StampText(".role-wake.restarts"), "4\n");
         EXPECT_EQ(s.Calls().find("session heartbeat"), std::string::npos);
       }},
      {"a live session started by someone else resets the restart count",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["ROLE_NAME"] = "manager";
         s.StubOut("sessions", Roster("manager", "plan"));
         // A live session found at the cap resets the count to 0 and is heartbeated like any
         // other.
         s.Stamp(".role-wake.restarts", "4\n");
       },
       3,
       {},
       {"restart cap reached"},
       [](Seat& s) {
         EXPECT_EQ(s.StampText(".role-wake.restarts"), "0\n");
         EXPECT_NE(s.Calls().find("session heartbeat"), std::string::npos);
       }},
      {"dead session of a restart role is restarted and told so",
       [](Seat& s) {
         s.env()["ROLE_NAME"] = "manager";
         s.env()["ROLE_WAKE_START_CMD"] = "bash " + s.AgentPath() + " idle";
         s.StubOut("sessions", Roster("manager", "plan"));
         s.Stamp(".role-wake.restarts", "1\n");
         s.Stamp(".role-wake.duty-run", std::to_string(kNow - 90) + "\n");
       },
       3,
       {"restart attempt 2 of 4"},
       {"notice was not delivered"},
       [](Seat& s) {
         EXPECT_EQ(s.Sh("tmux has-session -t claude 2>/dev/null"), 0);
         EXPECT_EQ(s.StampText(".role-wake.restarts"), "0\n");
         EXPECT_NE(s.Calls().find("session heartbeat"), std::string::npos);
         EXPECT_EQ(
             s.Typed(),
             "[role-wake NOTICE] Session DIED and was AUTO-RESTARTED by "
             "role-wake. Was dead for 90s. This is restart attempt 2 out of "
             "4 before role-wake stops trying to prevent crash-loop burn.\n");
         EXPECT_NE(s.StampText(".role-wake.restart-log").find("attempt=2"),
                   std::string::npos);
       }},
  };
}

TEST(RoleWakeCheck, Table) {
  // A missing tmux fails the whole table rather than skipping it.
  ASSERT_EQ(std::system("command -v tmux >/dev/null"), 0) << "tmux is required";
  for (const CheckCase& c : CheckCases()) {
    SCOPED_TRACE(c.name);
    // A fresh seat per case keeps stamps and tmux state from leaking between cases.
    Seat seat;
    if (c.setup) c.setup(seat);
    std::string out;
    int rc = seat.Run("role-wake.sh", &out);
    EXPECT_EQ(rc, c.want_rc) << out;
    for (const auto& want : c.want_log) {
      EXPECT_NE(out.find(want), std::string::npos) << "want: " << want << "\n"
                                                   << out;
    }
    for (const auto& bad : c.not_log) {
      EXPECT_EQ(out.find(bad), std::string::npos) << "unwanted: " << bad << "\n"
                                                  << out;
    }
    if (c.verify) c.verify(seat);
  }
}

// The inbox lists C, A, B, yet each run announces one mail, lowest id first, and appends it to the
// seen stamp; the fourth run finds nothing new and exits 3.
TEST(RoleWakeCheck, ThreeMailsAnnouncedOnePerDeliveredWake) {
  Seat seat;
  seat.StartAgent("idle");
  seat.StubOut("inbox",
               Inbox({{kMailC, "boss"}, {kMailA, "boss"}, {kMailB, "ops"}}));
  std::string out;
  const std::string want[] = {kMailA, kMailB, kMailC};
  std::string seen;
  for (const auto& id : want) {
    ASSERT_EQ(seat.Run("role-wake.sh", &out), 0) << out;
    EXPECT_NE(out.find("waking worker: new mail (" + id + ")"),
              std::string::npos)
        << out;
    seen += id + "\n";
    EXPECT_EQ(seat.StampText(".role-wake.worker.seen"), seen);
  }
  EXPECT_EQ(seat.Run("role-wake.sh", &out), 3) << out;
  EXPECT_EQ(seat.Typed(), "new mail (" + kMailA + ")\nnew mail (" + kMailB +
                              ")\nnew mail (" + kMailC + ")\n");
}

// BUSY_SAMPLES and BUSY_SAMPLE_INTERVAL as the delivery primitive reads
// them: the samples of an idle agent are counted by the pauses between
// them.
TEST(RoleWakeCheck, SampleSettingsAreClampedAndReadAsDecimal) {
  struct Row {
    std::string samples, interval;
    int want_pauses;
    std::string want_interval;
    bool warns;
  };
  // Each row gives the samples and interval set, how many interval pauses come before delivery,
  // the interval they use and whether a warning appears. Pauses are samples minus one: 4 gives 3;
  // 11 and 123 clamp to 10 and give 9; 0, 08 and abc give three samples with a warning. An
  // interval of 0 is kept; 08 and an empty one become 2, and 99 clamps to 10.
  const Row rows[] = {
      {"0", "7", 2, "7", true},   {"08", "7", 2, "7", true},
      {"abc", "7", 2, "7", true}, {"11", "7", 9, "7", true},
      {"123", "7", 9, "7", true}, {"4", "7", 3, "7", false},
      {"3", "0", 2, "0", false},  {"3", "08", 2, "2", true},
      {"3", "99", 2, "10", true}, {"3", "", 2, "2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("samples=" + row.samples + " interval=" + row.interval);
    Seat seat;
    seat.StartAgent("idle");
    // A bare 5 makes a duty due with no stamp, so every row delivers a wake and the sampling runs.
    seat.env()["DUTY_EVERY"] = "5";
    seat.env()["BUSY_SAMPLES"] = row.samples;
    seat.env()["BUSY_SAMPLE_INTERVAL"] = row.interval;
    std::string out;
    EXPECT_EQ(seat.Run("role-wake.sh", &out), 0) << out;
    std::vector<std::string> pauses;
    for (const auto& line : base::Split(seat.Sleeps(), "\n")) {
      if (line != "1" && !line.empty()) pauses.push_back(line);
    }
    // Before delivery: want_pauses pauses of the interval (1 s pauses are
    // the delivery's own; an interval of 1 is not used here).
    EXPECT_EQ(static_cast<int>(pauses.size()), row.want_pauses)
        << seat.Sleeps();
    for (const auto& p : pauses) EXPECT_EQ(p, row.want_interval);
    EXPECT_EQ(out.find("WARNING: BUSY_SAMPLE") != std::string::npos, row.warns)
        << out;
  }
}

// The delivery primitive types its text literally: tmux key names, an option-like -n and $(x)
// arrive unchanged. Text holding a tab or newline, or no text at all, fails with 1 and types
// nothing.
TEST(WakeRole, TypesLiterallyAndRefusesControlCharacters) {
  Seat seat;
  seat.StartAgent("idle");
  std::string out;
  const std::string lib = seat.Bin() + "/wake-role.sh";
  EXPECT_EQ(
      seat.Sh(". " + lib + " && wake_role worker '-n Enter C-c $(x) and more'",
              &out),
      0)
      << out;
  EXPECT_EQ(seat.Typed(), "-n Enter C-c $(x) and more\n");
  EXPECT_NE(
      out.find(
          "[wake-role] 2025-12-15T10:00:00Z delivered to worker in claude:0.0"),
      std::string::npos)
      << out;
  EXPECT_EQ(
      seat.Sh(". " + lib + " && wake_role worker \"$(printf 'a\\tb')\"", &out),
      1);
  EXPECT_EQ(
      seat.Sh(". " + lib + " && wake_role worker \"$(printf 'a\\nb')\"", &out),
      1);
  EXPECT_EQ(seat.Sh(". " + lib + " && wake_role worker", &out), 1);
  EXPECT_EQ(seat.Typed(), "-n Enter C-c $(x) and more\n");
  // No session: never created.
  seat.env()["TMUX_SESSION"] = "other";
  EXPECT_EQ(seat.Sh(". " + lib + " && wake_role worker hi", &out), 1);
  EXPECT_NE(
      out.find("ERROR: no tmux session 'other' for role worker — refusing to "
               "create one; start the role's session first"),
      std::string::npos)
      << out;
  // =other asks tmux for an exact session name, so this confirms that no session called other was
  // created.
  EXPECT_NE(seat.Sh("tmux has-session -t =other 2>/dev/null"), 0);
  // No tmux on the path.
  seat.env()["TMUX_SESSION"] = "claude";
  // PATH is cleared inside the command before sourcing, so tmux cannot be found.
  EXPECT_EQ(
      seat.Sh("PATH=/nonexistent; . " + lib + " && wake_role worker hi", &out),
      1);
  EXPECT_NE(out.find("ERROR: tmux not on PATH — cannot deliver"),
            std::string::npos)
      << out;
}

// The pane never reads input, so after Enter the text is still in the prompt; the primitive
// retries Enter once and then fails with 1.
TEST(WakeRole, UnsentPromptIsAnError) {
  Seat seat;
  // An agent that never reads its input: the text stays in the prompt.
  ASSERT_EQ(seat.Sh("tmux new-session -d -s claude -x 160 -y 40 'printf \"> "
                    "\"; exec /bin/sleep 600'"),
            0);
  std::string out;
  EXPECT_EQ(seat.Sh(". " + seat.Bin() +
                        "/wake-role.sh && wake_role worker 'wake up now'",
                    &out),
            1)
      << out;
  EXPECT_NE(
      out.find("WARNING: wake text still sitting in the prompt at claude:0.0 — "
               "retrying Enter once"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find("ERROR: wake typed into claude:0.0 but the agent never started "
               "working — the prompt is unsent"),
      std::string::npos)
      << out;
}

// How the tick asks for the role's follow-ups.
const std::string kListFollowUps =
    "systemctl --user list-units --all --plain --no-legend --full "
    "role-wake-soon-worker*\n";

// The tick exits 0 in every row. It arms a follow-up only when the check delivered a wake (rc 0),
// not for rc 3, an error or a missing check. Without kelvo on PATH it never converges, even though
// KELVO_BIN points at the stub.
TEST(RoleWakeTick, ArmsTheFollowUpOnlyAfterADeliveredWakeAndAlwaysExitsZero) {
  struct Row {
    std::string name;
    std::function<void(Seat&)> setup;
    bool armed;
  };
  const Row rows[] = {
      {"delivered",
       [](Seat& s) {
         s.StartAgent("idle");
         s.env()["DUTY_EVERY"] = "5m";
       },
       true},
      {"nothing to do", [](Seat& s) { s.StartAgent("idle"); }, false},
      {"failed", [](Seat& s) { s.env()["ROLE_NAME"] = "<unset>"; }, false},
      {"check missing", [](Seat& s) { fs::remove(s.Bin() + "/role-wake.sh"); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Seat seat;
    row.setup(seat);
    std::string out;
    EXPECT_EQ(seat.Run("role-wake-tick.sh", &out), 0) << out;
    if (row.armed) {
      // No user manager answers the shim: nothing to stop, one to arm.
      EXPECT_EQ(seat.Units(), kListFollowUps + seat.Arm());
    } else {
      EXPECT_EQ(seat.Units(), "<absent>");
    }
    // No kelvo on the search path: no converge.
    EXPECT_EQ(seat.Calls().find("role-wake converge"), std::string::npos);
  }
}

// A delivered wake replaces the role's pending follow-ups, whatever unit
// the tick runs in. The shim lists the units a user manager would hold at
// that moment; the recorded calls are what the tick stopped and armed.
TEST(RoleWakeTick, ReplacesPendingFollowUpsButNeverARunningOne) {
  // Follow-up units are named role-wake-soon-<role>-<nanoseconds>; legacy is the fixed-name form
  // with no time suffix.
  const std::string own = "role-wake-soon-worker-1765792740000000000";
  const std::string pending = "role-wake-soon-worker-1765792790000000000";
  const std::string failed = "role-wake-soon-worker-1765792500000000000";
  const std::string other = "role-wake-soon-worker-1765792795000000000";
  const std::string legacy = "role-wake-soon-worker";
  // Builds one row as list-units prints it: unit, load, active and sub states, then the
  // description.
  auto row = [](const std::string& unit, std::string_view state) {
    return unit + "  loaded " + std::string(state) +
           "  /home/u/.local/bin/role-wake-tick.sh\n";
  };
  // A stop is always followed by reset-failed on the same units, service before timer.
  auto stop = [](const std::string& units) {
    return "systemctl --user stop " + units +
           "\nsystemctl --user reset-failed " + units + "\n";
  };
  // The tick asks each listed service for its invocation id to recognise the unit it is running
  // in.
  auto show = [](const std::string& unit) {
    return "systemctl --user show --property=InvocationID --value " + unit +
           "\n";
  };
  struct Case {
    std::string name;
    std::string invocation_id;  // the tick's own, empty: not run by systemd
    std::string listed;
    std::map<std::string, std::string> invocations;  // by service
    std::string want;  // the recorded calls, without the final arm
  };
  // In the first case, the failed row carries a marker before its name and has no invocation file,
  // so show prints an empty line. Units for worker-2 and workers share the prefix but belong to
  // other roles, so they are neither shown nor stopped. A service whose id matches INVOCATION_ID,
  // or one still running, is left alone; stopping takes a service and its timer together. With no
  // INVOCATION_ID there are no show calls at all.
  const Case cases[] = {
      {"from the floor timer: the pending follow-up, a failed one and the "
       "fixed-name one of an earlier payload are stopped; another role's "
       "unit is not",
       "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1",
       row(legacy + ".service", "inactive dead   ") +
           row(legacy + ".timer", "active   waiting ") + "\xe2\x97\x8f " +
           row(failed + ".service", "failed   failed  ") +
           row(pending + ".service", "inactive dead   ") +
           row(pending + ".timer", "active   waiting ") +
           row("role-wake-soon-worker-2-1765792790000000000.timer",
               "active   waiting ") +
           row("role-wake-soon-workers.timer", "active   waiting "),
       {{legacy + ".service", "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a"},
        {pending + ".service", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"}},
       kListFollowUps + show(legacy + ".service") + show(failed + ".service") +
           show(pending + ".service") +
           stop(legacy + ".service " + legacy + ".timer") +
           stop(failed + ".service") +
           stop(pending + ".service " + pending + ".timer")},
      {"from the follow-up: its own unit is left running, the one the floor "
       "tick armed meanwhile is stopped",
       "c0ffeec0ffeec0ffeec0ffeec0ffee00",
       row(own + ".service", "active   running ") +
           row(own + ".timer", "active   running ") +
           row(pending + ".service", "inactive dead   ") +
           row(pending + ".timer", "active   waiting "),
       {{own + ".service", "c0ffeec0ffeec0ffeec0ffeec0ffee00"}},
       kListFollowUps + show(own + ".service") + show(pending + ".service") +
           stop(pending + ".service " + pending + ".timer")},
      {"another tick still running in its follow-up is left to finish",
       "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1",
       row(other + ".service", "active   running ") +
           row(other + ".timer", "active   running "),
       {{other + ".service", "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c"}},
       kListFollowUps + show(other + ".service")},
      {"run by hand, outside any unit: no invocation id to compare",
       "",
       row(pending + ".service", "inactive dead   ") +
           row(pending + ".timer", "active   waiting "),
       {},
       kListFollowUps + stop(pending + ".service " + pending + ".timer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seat seat;
    // The check always succeeds, so every case ends with one arm after the stops.
    seat.CheckExits(0);
    if (c.invocation_id.empty()) {
      // Sh starts from env -i, so erasing the override leaves INVOCATION_ID unset.
      seat.env().erase("INVOCATION_ID");
    } else {
      seat.env()["INVOCATION_ID"] = c.invocation_id;
    }
    seat.StubFile("list-units.out", c.listed);
    for (const auto& [unit, id] : c.invocations) {
      seat.StubFile("invocation-" + unit, id + "\n");
    }
    std::string out;
    EXPECT_EQ(seat.Run("role-wake-tick.sh", &out), 0) << out;
    EXPECT_EQ(seat.Units(), c.want + seat.Arm());
  }
}

// The same two runs against the machine's own user service manager: the
// follow-up a tick arms outside any unit is replaced by the next tick's, and
// a tick running inside a follow-up finishes (it converges) and leaves
// exactly one new follow-up pending.
TEST(RoleWakeTick, AgainstTheRealUserManager) {
  if (std::system("systemctl --user list-units --no-legend >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "no systemd user manager answers `systemctl --user` on "
                    "this machine";
  }
  Seat seat;
  // Without the shims, the real systemctl and systemd-run run against the user manager.
  fs::remove(seat.Bin() + "/systemctl");
  fs::remove(seat.Bin() + "/systemd-run");
  fs::remove(seat.Bin() + "/date");  // follow-up names need the real clock
  seat.CheckExits(0);
  // kelvo on PATH makes each tick converge through the stub, which the call count checks later.
  fs::create_symlink(seat.Stub() + "/kelvo-stub", seat.Bin() + "/kelvo");
  // The process id keeps this run's units apart from any other run's.
  const std::string role = "kelvotest" + std::to_string(::getpid());
  const std::string prefix = "role-wake-soon-" + role;
  seat.env()["ROLE_NAME"] = role;
  // env -i would strip these, and systemctl --user needs them to reach the user manager.
  for (const char* k : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* v = std::getenv(k)) seat.env()[k] = v;
  }
  struct Cleanup {
    Seat& seat;
    std::string pattern;
    // Runs on every exit from the test, including a failed ASSERT, stopping and clearing every
    // unit under the prefix.
    ~Cleanup() {
      seat.Sh("systemctl --user stop '" + pattern +
              "' >/dev/null 2>&1; systemctl --user reset-failed '" + pattern +
              "' >/dev/null 2>&1");
    }
  } cleanup{seat, prefix + "*"};
  auto pending = [&seat, &prefix] {
    std::string out;
    // Active timers only: a stopped one may stay loaded for a moment.
    seat.Sh(
        "systemctl --user list-units --state=active --type=timer --plain "
        "--no-legend --full '" +
            prefix + "*'",
        &out);
    std::vector<std::string> timers;
    for (const std::string& word : base::Fields(out)) {
      // Keeps only unit names that start with the role's prefix and a dash, dropping the state
      // columns.
      if (word.rfind(prefix + "-", 0) == 0) timers.push_back(word);
    }
    return timers;
  };

  std::string out;
  ASSERT_EQ(seat.Run("role-wake-tick.sh", &out), 0) << out;
  std::vector<std::string> first = pending();
  ASSERT_EQ(first.size(), 1u) << base::Join(first, " ");
  ASSERT_EQ(seat.Run("role-wake-tick.sh", &out), 0) << out;
  std::vector<std::string> second = pending();
  ASSERT_EQ(second.size(), 1u) << base::Join(second, " ");
  EXPECT_NE(second[0], first[0]);

  // Run as the follow-up itself, waiting for it to end.
  const std::string self = prefix + "-1";
  // --wait runs the tick inside the unit prefix-1 and returns its status. A unit does not inherit
  // this shell's environment, so -E passes the variables it needs. Its own running unit is left
  // alone, while the pending one is replaced.
  EXPECT_EQ(seat.Sh("systemd-run --user --quiet --wait --unit=" + self +
                        " -E HOME=" + seat.HomeDir() + " -E ROLE_NAME=" + role +
                        " -E STUB_DIR=" + seat.Stub() + " /bin/bash " +
                        seat.Bin() + "/role-wake-tick.sh",
                    &out),
            0)
      << out;
  // Three ticks, three converges.
  EXPECT_EQ(Count(seat.Calls(), "role-wake converge\n"), 3) << seat.Calls();
  std::vector<std::string> third = pending();
  ASSERT_EQ(third.size(), 1u) << base::Join(third, " ");
  EXPECT_NE(third[0], second[0]);
}

// With kelvo on PATH, the tick runs role-wake converge, drops its stdout, keeps its stderr and
// ignores its exit status of 1. The check fails for want of ROLE_NAME, so nothing is armed, and
// the tick still exits 0.
TEST(RoleWakeTick, ConvergesWhenKelvoIsOnThePathAndKeepsItsStderr) {
  Seat seat;
  seat.StartAgent("idle");
  fs::create_symlink(seat.Stub() + "/kelvo-stub", seat.Bin() + "/kelvo");
  seat.StubOut("converge", "stdout is discarded\n");
  seat.StubFile("converge.err", "converge complaint\n");
  seat.StubFile("converge.rc", "1");
  seat.env()["ROLE_NAME"] = "<unset>";  // the check fails; the tick goes on
  std::string out;
  EXPECT_EQ(seat.Run("role-wake-tick.sh", &out), 0) << out;
  EXPECT_NE(seat.Calls().find("role-wake converge\n"), std::string::npos)
      << seat.Calls();
  EXPECT_NE(out.find("converge complaint"), std::string::npos) << out;
  EXPECT_EQ(out.find("stdout is discarded"), std::string::npos) << out;
  EXPECT_EQ(seat.Units(), "<absent>");
}

TEST(RoleWakeTick, SourcedOnlyDefinesItsFunctions) {
  Seat seat;
  std::string out;
  // Sourcing must define tick_main without running it; declare -F succeeds only for a defined
  // function.
  EXPECT_EQ(
      seat.Sh(". " + seat.Bin() + "/role-wake-tick.sh && declare -F tick_main",
              &out),
      0)
      << out;
  EXPECT_EQ(seat.Calls(), "<absent>") << "the check ran";
}

}  // namespace
}  // namespace kelvo::rolewake
