/*
 * Holds the process-wide stream and clock pointers that In, Out, Err and Clock read, and the RAII
 * overrides that swap them and restore the previous values on destruction, so overrides nest.
 * FinishOutput turns any failed write on those streams into an error. The rest are stateless
 * helpers for commands: fixed word lists, flag and positional checks, attempt-budget text, version
 * parsing and table-cell cleaning.
 */
#include "cli/common.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>

#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"
#include "record/pipeline.h"

namespace kelvo::cli {
namespace {

std::istream* g_in = &std::cin;
std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;
// Null means Clock() falls back to the system clock.
const base::Clock* g_clock = nullptr;

// The empty type is listed, so a task with no type counts as having dispatch behaviour.
constexpr std::string_view kDispatchTypes[] = {
    "",      "execute", "review", "verify", "pipeline",
    "image", "render",  "plan",   "brief",  "land"};

constexpr std::string_view kTerminalStatuses[] = {"done", "failed", "cancelled",
                                                  "canceled"};

}  // namespace

std::istream& In() { return *g_in; }
std::ostream& Out() { return *g_out; }
std::ostream& Err() { return *g_err; }
// False whenever In() has been overridden, even if the real standard input is a terminal.
bool InIsTerminal() { return g_in == &std::cin && isatty(STDIN_FILENO) == 1; }

StreamsOverride::StreamsOverride(std::istream* in, std::ostream* out,
                                 std::ostream* err)
    : in_(g_in), out_(g_out), err_(g_err) {
  if (in != nullptr) g_in = in;
  if (out != nullptr) g_out = out;
  if (err != nullptr) g_err = err;
}

StreamsOverride::~StreamsOverride() {
  g_in = in_;
  g_out = out_;
  g_err = err_;
}

const base::Clock& Clock() {
  return g_clock != nullptr ? *g_clock : base::SystemClock();
}

ClockOverride::ClockOverride(const base::Clock* clock) : prev_(g_clock) {
  g_clock = clock;
}
ClockOverride::~ClockOverride() { g_clock = prev_; }

base::Status FinishOutput() {
  // errno is cleared so only a failure from these flushes is reported, and Err's errno is used
  // only if Out's flush set none. The fail bits are sticky, so a write that failed earlier in the
  // command is caught too.
  errno = 0;
  Out().flush();
  int cause = errno;
  Err().flush();
  if (cause == 0) cause = errno;
  if (Out().fail() || Err().fail()) {
    return base::Fail("write output: %s",
                      cause != 0 ? std::strerror(cause) : "write failed");
  }
  return base::Ok();
}

base::Status FinishOutput(base::Status status) {
  base::Status written = FinishOutput();
  // Output is flushed even on failure, and the command's own error wins over a write error.
  if (!status) return status;
  return written;
}

bool HasDispatchBehaviour(std::string_view type) {
  for (std::string_view t : kDispatchTypes) {
    if (t == type) return true;
  }
  return false;
}

bool IsTerminalStatus(std::string_view status) {
  std::string lower = base::ToLower(status);
  for (std::string_view t : kTerminalStatuses) {
    if (t == lower) return true;
  }
  return false;
}

const re2::RE2& TrailingIssueRefs() {
  // Matches optional blanks, a parenthesised comma-separated list of # references, then optional
  // blanks at the very end.
  static const re2::RE2 re(R"(\s*\(#\d+(?:\s*,\s*#\d+)*\)\s*$)");
  return re;
}

std::unique_ptr<base::FlagSet> NewFlagSet(std::string name) {
  auto fs = std::make_unique<base::FlagSet>(std::move(name));
  fs->SetOutput(&Err());
  return fs;
}

Leading TakeLeading(const Args& args) {
  Leading l;
  // An empty first word is taken as the positional, since it does not begin with "-".
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    l.found = true;
    l.value = args[0];
    l.rest.assign(args.begin() + 1, args.end());
  } else {
    l.rest = args;
  }
  return l;
}

base::Status rejectFlaglikeArg(std::string_view usage, const Args& words,
                               const std::vector<std::string>& accepted) {
  for (const std::string& w : words) {
    // A lone "-" and words not beginning with "-" pass as text.
    if (w.empty() || w[0] != '-' || w == "-") continue;
    bool ok = false;
    for (const std::string& a : accepted) ok = ok || a == w;
    if (ok) continue;
    std::string msg = base::Sprintf(
        "unknown flag %q — this command takes positional text, and an "
        "unrecognised flag would otherwise be recorded as part of it",
        w);
    if (!accepted.empty()) {
      msg += "\n  the flags it does accept: " + base::Join(accepted, " ");
    }
    msg += "\n  usage: ";
    msg += usage;
    return base::Unexpected(base::Error(msg));
  }
  return base::Ok();
}

base::Status rejectLeftoverArgs(std::string_view usage, std::string_view hint,
                                const Args& leftover) {
  if (leftover.empty()) return base::Ok();
  return base::Fail(
      "unexpected argument %q — it would be silently discarded\n  %s\n  "
      "usage: %s",
      leftover[0], hint, usage);
}

std::string attemptsBudget(int64_t used, int64_t maximum) {
  // A maximum of zero or less is unknown: used 3 gives "3 of ?".
  if (maximum <= 0) return base::Sprintf("%d of ?", used);
  return base::Sprintf("%d of %d", used, maximum);
}

std::string attemptsLine(const record::Pipeline* p) {
  if (p == nullptr) return attemptsBudget(0, 0);
  std::string s = attemptsBudget(p->AttemptsUsed(), p->max_attempts);
  if (p->RejectIsTerminal(p->max_attempts)) {
    s += "  ⛔ LAST ATTEMPT — the next reject is TERMINAL";
  }
  return s;
}

std::string attemptsCell(const record::Pipeline* p) {
  if (p == nullptr) return attemptsBudget(0, 0);
  std::string s = attemptsBudget(p->AttemptsUsed(), p->max_attempts);
  if (p->RejectIsTerminal(p->max_attempts)) s += " ⛔ LAST";
  return s;
}

std::pair<int64_t, bool> BuildNumber(std::string_view version) {
  size_t plus = version.find('+');
  if (plus == std::string_view::npos) return {0, false};
  std::string_view rest = version.substr(plus + 1);
  rest = rest.substr(0, rest.find('.'));
  if (rest.empty()) return {0, false};
  // Digits are checked by hand so a sign is refused; from_chars then catches overflow. Example:
  // "1.4.0+217.g3f" leaves "217" and gives (217, true).
  for (char c : rest) {
    if (c < '0' || c > '9') return {0, false};
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return {0, false};
  return {n, true};
}

std::string truncate(std::string_view text, size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  // The "..." counts toward n: n 10 on a 12-code-point text keeps 7 and appends it; for n below 3
  // the result is "..." alone.
  return base::TruncateRunes(text, n < 3 ? 0 : n - 3) + "...";
}

std::string CleanCell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text, &width);
    unsigned char byte = static_cast<unsigned char>(text[0]);
    // Code points below 0x20, DEL and the C1 range 0x80 to 0x9F are blanked; a lone invalid byte
    // in 0x80 to 0x9F, which DecodeRune reports as a one-byte error, is blanked too.
    bool control =
        r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) ||
        (r == base::kRuneError && width == 1 && byte >= 0x80 && byte <= 0x9F);
    if (control) {
      out += ' ';
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  return "[" + base::Join(items, " ") + "]";
}

std::pair<std::string, Args> SubCommand(const Args& args,
                                        std::string_view fallback) {
  if (args.empty()) return {std::string(fallback), {}};
  return {args[0], Args(args.begin() + 1, args.end())};
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kelvo::cli
