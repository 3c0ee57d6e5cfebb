// Pieces the client's commands share: the replaceable standard streams and
// clock, the package's fixed vocabularies, the guards against words that
// would be silently dropped or mis-recorded, the review attempt budget,
// the build number of a version string, and table-cell text.
//
//   StreamsOverride io(&in, &out, &err);   // tests: capture a command
//   base::Status st = CmdBoard(ctx, client, {"--all"});
//
// Commands write only through Out() and Err() and read only In(), and end
// with FinishOutput() so a failed write (a full disk, a closed pipe)
// becomes the command's error rather than a silent success.
//
// Not thread-safe: one command per process; overrides belong to one test.
#ifndef KELVO_CLI_COMMON_H_
#define KELVO_CLI_COMMON_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/flags.h"
#include "cli/dispatch.h"

namespace re2 {
class RE2;
}
namespace kelvo::record {
struct Pipeline;
}

namespace kelvo::cli {

// ---- Streams and clock ----

std::istream& In();
std::ostream& Out();
std::ostream& Err();
// In() is the process's own standard input, and that is a terminal.
bool InIsTerminal();

// Replaces the three streams for its lifetime (a nullptr keeps that one).
class StreamsOverride {
 public:
  StreamsOverride(std::istream* in, std::ostream* out, std::ostream* err);
  ~StreamsOverride();
  StreamsOverride(const StreamsOverride&) = delete;
  StreamsOverride& operator=(const StreamsOverride&) = delete;

 private:
  std::istream* in_;
  std::ostream* out_;
  std::ostream* err_;
};

// The clock through which commands read "now"; the system clock unless
// replaced.
const base::Clock& Clock();
// Replaces the clock for its lifetime; `clock` must outlive it.
class ClockOverride {
 public:
  explicit ClockOverride(const base::Clock* clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  const base::Clock* prev_;
};

// Flushes standard output and checks both streams: a write that failed
// anywhere in the command gives "write output: <cause>". Commands return it
// last, and also on their error paths' output.
base::Status FinishOutput();
// `status` unless it is a success and the output failed.
base::Status FinishOutput(base::Status status);

// ---- Package values ----

// Task types some stage of the system dispatches ("" included).
bool HasDispatchBehaviour(std::string_view type);
// "done", "failed", "cancelled", "canceled", compared lower-cased.
bool IsTerminalStatus(std::string_view status);
// A parenthesised list of issue references ending a text: " (#12, #13)".
const re2::RE2& TrailingIssueRefs();

// ---- Flags and words ----

// A flag set named after its command words, printing to Err().
std::unique_ptr<base::FlagSet> NewFlagSet(std::string name);

// The one positional a command accepts before its flags: taken when the
// first word is empty or does not begin with "-".
struct Leading {
  bool found = false;
  std::string value;
  Args rest;  // the words left for the flag parser
};
Leading TakeLeading(const Args& args);

// For commands whose words are free text: the first word that begins with
// "-", is not "-" alone and is none of `accepted` is refused.
base::Status rejectFlaglikeArg(std::string_view usage, const Args& words,
                               const std::vector<std::string>& accepted);
// Refuses positional words left after a command's flags.
base::Status rejectLeftoverArgs(std::string_view usage, std::string_view hint,
                                const Args& leftover);
// The sub-command word (`fallback` when there are no words) and the words
// left for it.
std::pair<std::string, Args> SubCommand(const Args& args,
                                        std::string_view fallback);

// ---- Review attempt budget ----

std::string attemptsBudget(int64_t used, int64_t maximum);
// With the terminal mark for the last attempt; "0 of ?" without a pipeline.
std::string attemptsLine(const record::Pipeline* pipeline);
std::string attemptsCell(const record::Pipeline* pipeline);

// ---- Versions ----

// The digits between the first "+" and the next "." (or the end): (value,
// true) when they are only 0-9, at least one, and fit; else (0, false).
std::pair<int64_t, bool> BuildNumber(std::string_view version);

// ---- Table cells ----

// `text` when it has at most n code points, else its first n-3 and "...".
std::string truncate(std::string_view text, size_t n);
// Stored text made safe for one table cell: every control character (C0,
// DEL, C1) becomes one blank, so it can neither shift columns nor reach
// the terminal as an escape sequence.
std::string CleanCell(std::string_view text);
// "[a b c]": a list of texts as a message prints it.
std::string ListText(const std::vector<std::string>& items);

// ---- Files ----

// `path` is a directory (after following symbolic links).
bool IsDir(const std::string& path);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_COMMON_H_
