// The entry of kelvo: one process runs one command.
//
// Main takes the words after the program name (the version words were
// answered before it) and, in this order: prints the usage text and
// returns 2 when there is no command word; loads the configuration (for
// every word, so its discovery warning may come first); builds the
// coordinator client from the configured address and token; resolves the
// command word, and for groups the sub-command word, in the command table;
// runs the handler once with a background context; and turns the result
// into the exit status:
//   0  the handler succeeded
//   1  a group word without, or with an unknown, sub-command (its line on
//      standard error), or a handler error: "kelvo <word>: <error>" with
//      the first word only
//   2  no word, or an unknown one (the usage text on standard error)
// A handler whose flag parsing ended (help, bad flag) returns ExitWith(n)
// and Main returns n without a line of its own. An exception escaping a
// handler is reported as "kelvo <word>: internal error: <what>", exit 1.
// Nothing below main ends the process, and the program is named kelvo
// whatever file it was started from.
//
// Handlers print their own output to standard output; Main writes only to
// standard error. Not thread-safe: one Main per process.
#ifndef KELVO_CLI_DISPATCH_H_
#define KELVO_CLI_DISPATCH_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "cli/config.h"

namespace kelvo::apiclient {
class Client;
}

namespace kelvo::cli {

using Args = std::vector<std::string>;

// Every command: a cancellation context (the background one), the
// coordinator client and the words after its command words.
using Handler = base::Status (*)(const base::Context& ctx,
                                 apiclient::Client& client, const Args& args);

// Ends the command with exit status `code` and no fatal line.
std::unexpected<base::Error> ExitWith(int code);
// The status an ExitWith error asks for; nullopt for any other error.
std::optional<int> ExitCodeOf(const base::Error& err);

// Parses a handler's flags; an ended parse (-h, a bad flag: the flag set
// has printed to its output) becomes ExitWith(0 or 2).
base::Status ParseFlags(base::FlagSet& fs, const Args& args);

// Where a row's handler takes its words from: after the command word, or
// after the sub-command word.
enum class ArgsFrom { kCmd, kSub };

// One row of the command table. A row with an empty `sub` is a plain
// word's (for `workers` and `protocol`, the row taken when the second word
// is not their one sub-command).
struct Row {
  std::string_view word;
  std::string_view sub;
  Handler handler;
  ArgsFrom args;
};

// A word whose rows all have sub-commands: the fatal lines for a missing
// and for an unknown sub-command (the latter, when it holds a %q, gets the
// word as typed).
struct Group {
  std::string_view word;
  std::string_view usage;
  std::string_view refusal;
};

const std::vector<Row>& CommandTable();
const std::vector<Group>& CommandGroups();

// The usage text, its "%s" filled with the task-add usage line: 80 lines,
// each ending in a newline.
std::string UsageText();

// What a command line resolves to.
struct Resolution {
  enum class Kind { kRun, kUsage, kFatal };
  Kind kind = Kind::kUsage;
  const Row* row = nullptr;  // kRun
  Args args;                 // kRun: the handler's words
  std::string fatal;         // kFatal: the line, without a newline
};
// Resolves `args` (the words after the program name) in `table`.
Resolution Resolve(const Args& args,
                   const std::vector<Row>& table = CommandTable(),
                   const std::vector<Group>& groups = CommandGroups());

// Main with the table, the environment and standard error given.
int Main(const Args& args, const std::vector<Row>& table, const Env& env,
         WarningOnce& warning, std::ostream& err);
// Main of the kelvo program.
int Main(const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_DISPATCH_H_
