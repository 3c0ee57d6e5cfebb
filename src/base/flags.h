// Command-line flags with the rules and texts of Go's flag package, which
// the programs' operators and scripts rely on.
//
//   FlagSet fs("kelvo-coordinator");
//   std::string* db = fs.String("db", "kelvo.db", "path to the SQLite database file");
//   int* limit = fs.Int("rate-limit", 1200, "max requests/minute");
//   ParseResult r = fs.Parse(args);      // args without the program name
//   if (!r.ok()) return r.exit_code();   // 0 after -h, 2 after an error
//
// Parsing rules:
//   - A flag is "-name" or "--name"; its value follows "=" ("-n=5") or is
//     the next word ("-n 5"). A boolean flag takes a value only after "="
//     ("-v=false"); "-v false" sets it and leaves "false" positional.
//   - Parsing stops before the first word that is not a flag (a lone "-"
//     counts as one) and after "--", which is consumed. The rest is Args().
//   - Names match exactly, never by prefix. "-h", "-help" and "--help",
//     unless declared, print the usage and end with kHelp (exit 0).
//   - Any error prints Go's message and the usage to Output() and ends with
//     kError (exit 2):
//       flag provided but not defined: -x
//       invalid value "abc" for flag -n: parse error
//       invalid boolean value "x" for -b: parse error
//       flag needs an argument: -n
//       bad flag syntax: ---x
// Values: text; int and int64 in Go's literal forms (strconv base 0:
// "0x1F", "0o17", "017", "0b101", "1_000"; "value out of range" beyond
// the type); float (Go's ParseFloat forms); bool ("1 t T true TRUE True",
// "0 f F false FALSE False"); duration (ParseDuration).
//
// The usage lists every flag in name order in Go's PrintDefaults layout:
//   "  -name type\n    \tusage (default value)\n"
// with "  -x\tusage\n" for a one-letter boolean, the type word taken from
// the first `back-quoted` word of the usage (quotes removed) when there is
// one, and the default shown only when it differs from the type's zero
// value, quoted for text flags.
//
// Not thread-safe: build and parse on one thread, then read the values.
// Registering a name twice, or a name that begins with "-" or contains
// "=", is a programming error and aborts the process with Go's message.
#ifndef KELVO_BASE_FLAGS_H_
#define KELVO_BASE_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvo::base {

// One flag's value, settable from text. Implement it for a flag type of
// your own (a repeated flag, an enumeration) and register it with Var().
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // Parses and stores `text`. The error's text follows "for flag -name: ".
  virtual Status Set(std::string_view text) = 0;
  // A boolean flag needs no value word: "-v" means "-v=true".
  virtual bool IsBoolFlag() const { return false; }
  // The type word of the usage when the usage text back-quotes none.
  virtual std::string TypeName() const { return "value"; }
  // String() of the type's zero value; a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // Whether the usage shows the default quoted (text flags).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;  // owned by the FlagSet
  std::string def_value;       // value->String() when registered
};

// Go's flag.UnquoteUsage: the type word and the usage with the first
// back-quoted word unquoted ("a `file` path" gives {"file", "a file path"}),
// else the value's TypeName() ("" for booleans) and the usage unchanged.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// How a Parse ended.
struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string error;  // the message printed, for kError

  bool ok() const { return outcome == Outcome::kOk; }
  // The process exit status for an ended parse: 0 for help, 2 for an error.
  int exit_code() const { return outcome == Outcome::kError ? 2 : 0; }
};

class FlagSet {
 public:
  // `name` appears in the default usage header "Usage of <name>:"
  // ("Usage:" when empty).
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. The pointer forms return storage owned by the set; the
  // Var forms write into the caller's variable, which must outlive the set's
  // parsing, and set it to the default at once.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int* Int(std::string_view name, int def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);

  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds def, std::string_view usage);
  // A flag of a caller-defined type; its default is value->String() now.
  void Var(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);

  // Parses `args` (without the program name). Call once.
  ParseResult Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining word, "" when there is none.
  std::string Arg(size_t i) const;

  // The flag named `name`, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if given on the command line (it then counts as set).
  // Errors: "no such flag -<name>" or the value's own error.
  Status Set(std::string_view name, std::string_view value);
  // Whether the flag was given on the command line or through Set().
  bool IsSet(std::string_view name) const;
  // Flags that were set, in name order (Go's Visit).
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every flag, in name order (Go's VisitAll).
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // Number of flags that were set.
  size_t NFlag() const { return actual_.size(); }

  const std::string& Name() const { return name_; }
  // Where usage and errors go; std::cerr unless set. The stream must
  // outlive the set.
  void SetOutput(std::ostream* out) { out_ = out; }
  std::ostream& Output() const;
  // Replaces the default usage ("Usage of <name>:" then PrintDefaults()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Prints the usage as a help request or an error does.
  void Usage();
  // Every flag in Go's PrintDefaults layout, to Output().
  void PrintDefaults() const;

 private:
  void Define(std::unique_ptr<FlagValue> value, std::string_view name, std::string_view usage);
  // Parses one flag from args_; false when parsing ends.
  bool ParseOne(ParseResult* result);
  ParseResult Failed(std::string message);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace kelvo::base

#endif  // KELVO_BASE_FLAGS_H_
