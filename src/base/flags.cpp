/*
 * A command-line flag parser modelled on Go's flag package. Each flag type is a FlagValue subclass
 * that parses its own text into a Slot, which either points at the caller's variable or owns the
 * storage. Var checks the name, keeps the value alive in values_ and records a Flag with its
 * default text in formal_. Parse consumes arguments one ParseOne call at a time, records
 * successfully set flags in actual_ and leaves the remaining arguments in args_. On error it
 * prints a message and the usage. PrintDefaults and UnquoteUsage build the help text from formal_.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <ostream>

#include "base/duration.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"

namespace kelvo::base {
namespace {

// Go's flag package reports every malformed number as "parse error" and
// every number beyond its type as "value out of range".
const Error kErrParse("parse error");
const Error kErrRange("value out of range");

// Number errors from the parse helpers collapse to two fixed texts: an error with ErrRange in its
// chain becomes kErrRange, and any other becomes kErrParse.
Status NumberError(const Error& err) {
  return Unexpected(Is(err, ErrRange) ? kErrRange : kErrParse);
}

// Storage either borrowed from the caller (the Var forms) or owned.
template <typename T>
class Slot {
 public:
  // A null pointer means the flag owns its storage. Either way the default is written through p_
  // at once, so a borrowed variable is overwritten at registration.
  Slot(T* borrowed, T def) : p_(borrowed) {
    if (p_ == nullptr) {
      owned_ = std::make_unique<T>();
      p_ = owned_.get();
    }
    *p_ = std::move(def);
  }
  T* get() const { return p_; }

 private:
  T* p_;
  // Holds heap storage only when none was borrowed, and p_ then points into it.
  std::unique_ptr<T> owned_;
};

class StringValue : public FlagValue {
 public:
  StringValue(std::string* p, std::string_view def) : v_(p, std::string(def)) {}
  std::string* get() const { return v_.get(); }
  std::string String() const override { return *v_.get(); }
  Status Set(std::string_view text) override {
    *v_.get() = std::string(text);
    return Ok();
  }
  std::string TypeName() const override { return "string"; }
  // Only string flags have their default quoted by PrintDefaults.
  bool QuoteDefault() const override { return true; }

 private:
  Slot<std::string> v_;
};

class BoolValue : public FlagValue {
 public:
  BoolValue(bool* p, bool def) : v_(p, def) {}
  bool* get() const { return v_.get(); }
  std::string String() const override { return *v_.get() ? "true" : "false"; }
  Status Set(std::string_view text) override {
    Result<bool> b = ParseBool(text);
    if (!b) return Unexpected(kErrParse);
    *v_.get() = *b;
    return Ok();
  }
  // A boolean flag takes no separate argument: ParseOne sets it to true unless a value is given
  // with "=".
  bool IsBoolFlag() const override { return true; }
  // PrintDefaults compares the default's text against this and omits the default when they match.
  std::string ZeroString() const override { return "false"; }

 private:
  Slot<bool> v_;
};

template <typename T>
class IntValue : public FlagValue {
 public:
  IntValue(T* p, T def) : v_(p, def) {}
  T* get() const { return v_.get(); }
  std::string String() const override { return std::to_string(*v_.get()); }
  Status Set(std::string_view text) override {
    // The text is parsed as a 64-bit number and then checked against T's own range. So an int flag
    // given 3000000000, where int is 32 bits, fails with "value out of range" rather than "parse
    // error".
    Result<int64_t> n = ParseInt(text, 0, 64);
    if (!n) return NumberError(n.error());
    if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return Unexpected(kErrRange);
    }
    *v_.get() = static_cast<T>(*n);
    return Ok();
  }
  // int and int64 flags both appear as "int" in the usage text.
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  Slot<T> v_;
};

class FloatValue : public FlagValue {
 public:
  FloatValue(double* p, double def) : v_(p, def) {}
  double* get() const { return v_.get(); }
  std::string String() const override { return Sprintf("%v", *v_.get()); }
  Status Set(std::string_view text) override {
    Result<double> f = ParseFloat(text);
    if (!f) return NumberError(f.error());
    *v_.get() = *f;
    return Ok();
  }
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  Slot<double> v_;
};

class DurationFlag : public FlagValue {
 public:
  DurationFlag(std::chrono::nanoseconds* p, std::chrono::nanoseconds def) : v_(p, def) {}
  std::chrono::nanoseconds* get() const { return v_.get(); }
  std::string String() const override { return DurationString(*v_.get()); }
  Status Set(std::string_view text) override {
    Result<std::chrono::nanoseconds> d = ParseDuration(text);
    // Every duration error, whatever ParseDuration reported, becomes plain "parse error".
    if (!d) return Unexpected(kErrParse);
    *v_.get() = *d;
    return Ok();
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  Slot<std::chrono::nanoseconds> v_;
};

// Registers `value` and returns its storage.
template <typename V>
auto Register(FlagSet* fs, std::unique_ptr<V> value, std::string_view name,
              std::string_view usage) {
  // The storage pointer is taken before the value is moved into the set. Owned storage lives on
  // the heap behind the Slot, so the pointer stays valid while the FlagSet keeps the value.
  auto* p = value->get();
  fs->Var(std::move(value), name, usage);
  return p;
}

}  // namespace

// A back-quoted word in the usage names the argument and is printed without its quotes: "load
// `file` now" gives "file" and "load file now". Without a pair of back quotes, a bool flag gets no
// name and any other flag gets its TypeName.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  if (flag.value->IsBoolFlag()) return {"", usage};
  return {flag.value->TypeName(), usage};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

std::string* FlagSet::String(std::string_view name, std::string_view def,
                             std::string_view usage) {
  return Register(this, std::make_unique<StringValue>(nullptr, def), name, usage);
}
bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  return Register(this, std::make_unique<BoolValue>(nullptr, def), name, usage);
}
int* FlagSet::Int(std::string_view name, int def, std::string_view usage) {
  return Register(this, std::make_unique<IntValue<int>>(nullptr, def), name, usage);
}
int64_t* FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  return Register(this, std::make_unique<IntValue<int64_t>>(nullptr, def), name, usage);
}
double* FlagSet::Float64(std::string_view name, double def, std::string_view usage) {
  return Register(this, std::make_unique<FloatValue>(nullptr, def), name, usage);
}
std::chrono::nanoseconds* FlagSet::Duration(std::string_view name,
                                            std::chrono::nanoseconds def,
                                            std::string_view usage) {
  return Register(this, std::make_unique<DurationFlag>(nullptr, def), name, usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  Var(std::make_unique<StringValue>(p, def), name, usage);
}
void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  Var(std::make_unique<BoolValue>(p, def), name, usage);
}
void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  Var(std::make_unique<IntValue<int>>(p, def), name, usage);
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def,
                       std::string_view usage) {
  Var(std::make_unique<IntValue<int64_t>>(p, def), name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double def,
                         std::string_view usage) {
  Var(std::make_unique<FloatValue>(p, def), name, usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  Var(std::make_unique<DurationFlag>(p, def), name, usage);
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string_view name,
                  std::string_view usage) {
  // The name is checked in this order: a leading dash, then '=', then redefinition. The
  // redefinition message includes the set's name when it has one.
  std::string message;
  if (name.starts_with("-")) {
    message = Sprintf("flag %q begins with -", name);
  } else if (name.find('=') != std::string_view::npos) {
    message = Sprintf("flag %q contains =", name);
  } else if (formal_.contains(name)) {
    message = name_.empty() ? Sprintf("flag redefined: %s", name)
                            : Sprintf("%s flag redefined: %s", name_, name);
  }
  if (!message.empty()) {
    // Two flags of one name are a bug in the program, not in its input.
    Output() << message << std::endl;
    std::abort();
  }
  // def_value is String() taken after the Slot has written the default, so it is the default's
  // text. The Flag holds a raw pointer to the value owned by values_.
  Flag flag{std::string(name), std::string(usage), value.get(), value->String()};
  values_.push_back(std::move(value));
  formal_.emplace(flag.name, std::move(flag));
}

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

void FlagSet::Usage() {
  // A custom usage function replaces the built-in text entirely, including PrintDefaults.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    // For example, a bool flag "v" gives "  -v", 4 characters long, so its usage follows a tab on
    // the same line. "  -port int" is longer and puts the usage on the next line.
    std::string line = "  -" + name;
    auto [type_word, usage] = UnquoteUsage(flag);
    if (!type_word.empty()) line += " " + type_word;
    // A one-letter boolean keeps its usage on the same line; the four
    // spaces before the tab align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage restarts with the same indent so that continuation lines align.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // The default is shown only when its text differs from the type's zero text: an int default of
    // 0 shows nothing, while a 90-second duration shows (default 1m30s).
    if (flag.def_value != flag.value->ZeroString()) {
      line += flag.value->QuoteDefault() ? Sprintf(" (default %q)", flag.def_value)
                                         : Sprintf(" (default %v)", flag.def_value);
    }
    Output() << line << "\n";
  }
}

// Prints the message and then the usage, and returns kError carrying the same message.
ParseResult FlagSet::Failed(std::string message) {
  Output() << message << "\n";
  Usage();
  return ParseResult{ParseResult::Outcome::kError, std::move(message)};
}

// Handles one argument and returns true only when a flag was consumed. On false, *result is set
// only for help or an error and is left untouched when the flags simply ended.
bool FlagSet::ParseOne(ParseResult* result) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or a word without a leading dash ends the flags and stays in args_ as the first
  // positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // The "--" itself is removed, and nothing after it is read as a flag.
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Names like "---x" or "-=x" are rejected here, before the erase, so the bad argument stays in
  // args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *result = Failed("bad flag syntax: " + s);
    return false;
  }

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The name cannot begin with "=", so a value starts after position 0.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // -help and -h are special only when no flag of that name is defined. They print the usage and
    // report kHelp, not an error.
    if (name == "help" || name == "h") {
      Usage();
      *result = ParseResult{ParseResult::Outcome::kHelp, ""};
      return false;
    }
    *result = Failed("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;

  // A bool never takes the next argument, so "-v false" sets v to true and leaves "false" as a
  // positional argument.
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (auto st = flag.value->Set(value); !st) {
        *result = Failed(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error()));
        return false;
      }
    } else if (auto st = flag.value->Set("true"); !st) {
      *result = Failed(Sprintf("invalid boolean flag %s: %v", name, st.error()));
      return false;
    }
  } else {
    // A non-bool flag without "=" takes the next argument whatever it looks like, even one that
    // starts with a dash.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      has_value = true;
      args_.erase(args_.begin());
    }
    if (!has_value) {
      *result = Failed("flag needs an argument: -" + name);
      return false;
    }
    if (auto st = flag.value->Set(value); !st) {
      *result = Failed(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
      return false;
    }
  }
  // Only flags whose Set succeeded are marked. Repeating a flag sets it again under the same
  // entry.
  actual_[name] = &flag;
  return true;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // Each call replaces args_ with the new list, but actual_ is not cleared, so flags set by an
  // earlier Parse stay marked.
  parsed_ = true;
  args_ = args;
  ParseResult result;
  while (ParseOne(&result)) {
  }
  return result;
}

// Indexes what Parse left after the flags. An out-of-range index gives an empty string.
std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : ""; }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Sets a flag from code with the same parsing as the command line and marks it as set, but prints
// nothing. The value's own error is returned unchanged.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail("no such flag -%s", name);
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_[it->first] = &it->second;
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Visits only the flags that were set, in actual_'s order, while VisitAll walks every defined
  // flag.
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

}  // namespace kelvo::base
