/*
 * Tests FlagSet against Go's flag rules. Each table case builds a fresh Fixture with eleven flags
 * of every kind, parses one argument list, and compares a one-line Summary, the ParseResult and
 * the text captured in the fixture's stream. Errors and help must write the message and then
 * exactly kUsage, while a successful parse must write nothing. Later tests cover an unnamed set, a
 * replaced usage, Set/Visit/Lookup, a caller-defined FlagValue, and the aborts on bad
 * registration.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/duration.h"
#include "base/format.h"

namespace kelvo::base {
namespace {

using std::chrono::nanoseconds;
using Outcome = ParseResult::Outcome;

// One of each flag type, printed as a single line so a table can state the
// whole outcome of a parse.
struct Fixture {
  // Output goes here instead of std::cerr, so a test can compare the exact text written.
  std::ostringstream out;
  FlagSet fs{"prog"};
  std::string name;
  bool b = false;
  bool verbose = false;
  int n = 0;
  int64_t big = 0;
  double f = 0;
  nanoseconds d{0};

  Fixture() {
    fs.SetOutput(&out);
    // The quoted default and the newline in the usage produce the escaped "(default ...)" and the
    // second "    \t" line in kUsage.
    fs.StringVar(&name, "name", "a \"b\"", "who\nto greet");
    fs.BoolVar(&b, "b", false, "enable b");
    // A true default differs from the zero value, so the usage shows "(default true)"; the name is
    // longer than one letter, so the entry takes two lines.
    fs.BoolVar(&verbose, "verbose", true, "talk more");
    fs.IntVar(&n, "n", 7, "count of things");
    // The back-quoted word becomes the type word, giving "-big number".
    fs.Int64Var(&big, "big", 0, "a big `number`");
    fs.Float64Var(&f, "f", 1.5, "ratio");
    fs.DurationVar(&d, "d", std::chrono::seconds(90), "wait time");
    // These owned-storage flags have zero defaults, so kUsage shows no "(default ...)" for -e or
    // -z.
    fs.String("e", "", "empty default");
    fs.Duration("z", nanoseconds(0), "zero duration");
    // A boolean with a back-quoted word gets the type word "mode" and so the two-line layout,
    // unlike the one-line "-b".
    fs.Bool("q", false, "a `mode` switch");
    // A single back-quote has no partner, so the usage stays as written and the type word stays
    // "string".
    fs.String("w", "", "one ` quote");
  }

  // d goes through DurationValue so %v prints the duration form of the tables, e.g. 90 seconds as
  // "1m30s"; %q prints Args() as a list of quoted words.
  std::string Summary() const {
    return Sprintf("name=%q b=%t verbose=%t n=%d big=%d f=%v d=%v args=%q", name, b, verbose,
                   n, big, f, DurationValue(d), fs.Args());
  }
};

// Flags appear in name order, so "b" comes before "big". The name default is Go-quoted, so its
// inner quotes appear escaped.
constexpr char kUsage[] =
    "Usage of prog:\n"
    "  -b\tenable b\n"
    "  -big number\n"
    "    \ta big number\n"
    "  -d duration\n"
    "    \twait time (default 1m30s)\n"
    "  -e string\n"
    "    \tempty default\n"
    "  -f float\n"
    "    \tratio (default 1.5)\n"
    "  -n int\n"
    "    \tcount of things (default 7)\n"
    "  -name string\n"
    "    \twho\n"
    "    \tto greet (default \"a \\\"b\\\"\")\n"
    "  -q mode\n"
    "    \ta mode switch\n"
    "  -verbose\n"
    "    \ttalk more (default true)\n"
    "  -w string\n"
    "    \tone ` quote\n"
    "  -z duration\n"
    "    \tzero duration\n";

TEST(FlagsTest, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Integer cases trace base-0 parsing: "0x10" is 16, "-0o17" is -15, the leading-zero "017" is
  // octal 15, "1_000" is 1000, and the largest int64 is accepted.
  const Case cases[] = {
      {{}, R"(name="a \"b\"" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=[])"},
      {{"-name", "x"}, R"(name="x" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=[])"},
      {{"--name=x"}, R"(name="x" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=[])"},
      {{"-name="}, R"(name="" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=[])"},
      {{"-name=a=b"}, R"(name="a=b" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=[])"},
      // A value word is taken even when it looks like a flag.
      {{"-name", "-n"}, R"(name="-n" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=[])"},
      {{"-n", "0x10", "--big", "-0o17"},
       R"(name="a \"b\"" b=false verbose=true n=16 big=-15 f=1.5 d=1m30s args=[])"},
      {{"-n=1_000", "-big=017"},
       R"(name="a \"b\"" b=false verbose=true n=1000 big=15 f=1.5 d=1m30s args=[])"},
      {{"-big", "9223372036854775807"},
       R"(name="a \"b\"" b=false verbose=true n=7 big=9223372036854775807 f=1.5 d=1m30s args=[])"},
      {{"-b", "--verbose=false"},
       R"(name="a \"b\"" b=true verbose=false n=7 big=0 f=1.5 d=1m30s args=[])"},
      {{"-b=T", "-verbose=0"},
       R"(name="a \"b\"" b=true verbose=false n=7 big=0 f=1.5 d=1m30s args=[])"},
      // A boolean takes no value word: "false" is the first positional.
      {{"-b", "false", "-n", "3"},
       R"(name="a \"b\"" b=true verbose=true n=7 big=0 f=1.5 d=1m30s args=["false" "-n" "3"])"},
      {{"-n", "3", "rest", "-name", "x"},
       R"(name="a \"b\"" b=false verbose=true n=3 big=0 f=1.5 d=1m30s args=["rest" "-name" "x"])"},
      {{"--", "-name", "x"},
       R"(name="a \"b\"" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=["-name" "x"])"},
      {{"-n=5", "--", "--"},
       R"(name="a \"b\"" b=false verbose=true n=5 big=0 f=1.5 d=1m30s args=["--"])"},
      {{"-", "-name", "x"},
       R"(name="a \"b\"" b=false verbose=true n=7 big=0 f=1.5 d=1m30s args=["-" "-name" "x"])"},
      {{"-d", "1h30m", "-f", "2e3"},
       R"(name="a \"b\"" b=false verbose=true n=7 big=0 f=2000 d=1h30m0s args=[])"},
      {{"-d=-1.5s", "-f=-.25"},
       R"(name="a \"b\"" b=false verbose=true n=7 big=0 f=-0.25 d=-1.5s args=[])"},
      {{"-n", "1", "-n", "2"},  // the last one wins
       R"(name="a \"b\"" b=false verbose=true n=2 big=0 f=1.5 d=1m30s args=[])"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, since Parse is called once per set and the Var targets keep their
    // values.
    Fixture fx;
    ParseResult r = fx.fs.Parse(c.args);
    EXPECT_TRUE(r.ok()) << Sprintf("%q: %s", c.args, r.error);
    EXPECT_EQ(fx.Summary(), c.want) << Sprintf("%q", c.args);
    EXPECT_EQ(fx.out.str(), "") << Sprintf("%q", c.args);
  }
}

TEST(FlagsTest, ErrorsPrintMessageThenUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // "-name=" succeeds above but "-n=" fails here, because an empty word is a valid string and not
  // a valid int; in "-b --name" the boolean takes no value, so "--name" is the next flag and lacks
  // its argument.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nam", "x"}, "flag provided but not defined: -nam"},  // never a prefix match
      {{"-names=x"}, "flag provided but not defined: -names"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "99999999999"}, R"(invalid value "99999999999" for flag -n: value out of range)"},
      {{"-big=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -big: value out of range)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-f", "x"}, R"(invalid value "x" for flag -f: parse error)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-b=x"}, R"(invalid boolean value "x" for -b: parse error)"},
      {{"--verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b", "--name"}, "flag needs an argument: -name"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    ParseResult r = fx.fs.Parse(c.args);
    EXPECT_EQ(r.outcome, Outcome::kError) << Sprintf("%q", c.args);
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_EQ(r.error, c.want);
    // The message line comes first, then the whole default usage.
    EXPECT_EQ(fx.out.str(), std::string(c.want) + "\n" + kUsage) << Sprintf("%q", c.args);
  }
}

TEST(FlagsTest, HelpPrintsUsageAndExits0) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-n", "3", "-h"}}) {
    Fixture fx;
    ParseResult r = fx.fs.Parse(args);
    EXPECT_EQ(r.outcome, Outcome::kHelp) << Sprintf("%q", args);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(fx.out.str(), kUsage);
  }
  // A program that declares -h gets its flag, not the help.
  std::ostringstream out;
  FlagSet fs("prog");
  fs.SetOutput(&out);
  bool* h = fs.Bool("h", false, "host mode");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagsTest, UsageWithoutNameAndCustomUsage) {
  std::ostringstream out;
  FlagSet anon("");
  anon.SetOutput(&out);
  // The back-quoted "port" becomes both the type word and plain text in the usage.
  anon.Int("port", 0, "listen `port`");
  anon.Bool("x", true, "");
  anon.Usage();
  // A one-letter boolean with an empty usage prints the tab, nothing, then " (default true)".
  EXPECT_EQ(out.str(), "Usage:\n  -port port\n    \tlisten port\n  -x\t (default true)\n");

  out.str("");
  // A replaced usage drops both the "Usage:" header and the PrintDefaults list, but the error
  // message is still printed before it.
  anon.SetUsage([&] { out << "usage: tool [flags]\n"; });
  ParseResult r = anon.Parse({"-y"});
  EXPECT_EQ(r.exit_code(), 2);
  EXPECT_EQ(out.str(), "flag provided but not defined: -y\nusage: tool [flags]\n");
}

TEST(FlagsTest, SetVisitAndLookup) {
  Fixture fx;
  // "-n 7" repeats the default yet still counts as set, and "tail" ends parsing, leaving one
  // positional word.
  ASSERT_TRUE(fx.fs.Parse({"-n", "7", "-b", "tail"}).ok());
  // Set explicitly counts even when the value equals the default.
  EXPECT_TRUE(fx.fs.IsSet("n"));
  EXPECT_TRUE(fx.fs.IsSet("b"));
  EXPECT_FALSE(fx.fs.IsSet("name"));
  EXPECT_EQ(fx.fs.NFlag(), 2u);
  std::vector<std::string> visited;
  // Visit reports only the two set flags, in name order.
  fx.fs.Visit([&](const Flag& f) { visited.push_back(f.name + "=" + f.value->String()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"b=true", "n=7"}));
  size_t all = 0;
  std::string previous;
  // Names must come in strictly increasing order, and the count must match the eleven flags the
  // Fixture registers.
  fx.fs.VisitAll([&](const Flag& f) {
    EXPECT_LT(previous, f.name);
    previous = f.name;
    all++;
  });
  EXPECT_EQ(all, 11u);

  EXPECT_EQ(fx.fs.NArg(), 1u);
  EXPECT_EQ(fx.fs.Arg(0), "tail");
  EXPECT_EQ(fx.fs.Arg(1), "");

  const Flag* d = fx.fs.Lookup("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->def_value, "1m30s");
  EXPECT_EQ(d->usage, "wait time");
  EXPECT_EQ(fx.fs.Lookup("nope"), nullptr);

  ASSERT_TRUE(fx.fs.Set("name", "x").has_value());
  EXPECT_EQ(fx.name, "x");
  EXPECT_TRUE(fx.fs.IsSet("name"));
  auto missing = fx.fs.Set("nope", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "no such flag -nope");
  // A failed Set returns only the value's own error text and leaves the variable at its previous
  // value.
  auto bad = fx.fs.Set("n", "abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "parse error");
  EXPECT_EQ(fx.n, 7);
}

// A flag that collects every occurrence.
class ListValue : public FlagValue {
 public:
  explicit ListValue(std::vector<std::string>* items) : items_(items) {}
  // Prints the collected items in %v list form, e.g. "[a b]".
  std::string String() const override { return Sprintf("%v", *items_); }
  Status Set(std::string_view text) override {
    // An empty word is rejected; Parse shows this text after "for flag -tag: ".
    if (text.empty()) return Unexpected(Error("empty tag"));
    items_->emplace_back(text);
    return Ok();
  }
  // Matches String() of an empty list, so PrintDefaults shows no default; the type word falls back
  // to "value".
  std::string ZeroString() const override { return "[]"; }

 private:
  std::vector<std::string>* items_;
};

TEST(FlagsTest, CustomValue) {
  std::ostringstream out;
  std::vector<std::string> tags;
  FlagSet fs("prog");
  fs.SetOutput(&out);
  fs.Var(std::make_unique<ListValue>(&tags), "tag", "add a tag");
  ASSERT_TRUE(fs.Parse({"-tag", "a", "--tag=b"}).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  fs.PrintDefaults();
  EXPECT_EQ(out.str(), "  -tag value\n    \tadd a tag\n");

  // A second set, because each set is parsed once.
  FlagSet again("prog");
  again.SetOutput(&out);
  again.Var(std::make_unique<ListValue>(&tags), "tag", "add a tag");
  ParseResult r = again.Parse({"-tag="});
  EXPECT_EQ(r.error, R"(invalid value "" for flag -tag: empty tag)");
}

TEST(FlagsDeathTest, RedefinitionAborts) {
  FlagSet fs("prog");  // messages go to std::cerr
  fs.Bool("b", false, "");
  // EXPECT_DEATH runs each statement in a child process and matches the message written to
  // std::cerr.
  EXPECT_DEATH(fs.Bool("b", false, ""), "prog flag redefined: b");
  EXPECT_DEATH(fs.Int("-n", 0, ""), "flag \"-n\" begins with -");
  EXPECT_DEATH(fs.Int("a=b", 0, ""), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace kelvo::base
