/*
 * Runs one kelvo command. Main loads the configuration, builds the coordinator client, maps the
 * arguments to a table row through Resolve, and calls that row's handler with the remaining
 * arguments. Handlers signal a deliberate exit status by returning the error built by ExitWith,
 * which Main turns back into the code through ExitCodeOf without printing anything. Any other
 * error, and any exception, is printed to the error stream as one "kelvo <word>: ..." line with
 * status 1.
 */
#include "cli/dispatch.h"

#include <exception>
#include <iostream>
#include <memory>

#include "apiclient/client.h"
#include "base/format.h"
#include "net/client.h"

namespace kelvo::cli {
namespace {

// Carried by the error of ExitWith.
class ExitRequest final : public base::ErrorDetail {
 public:
  explicit ExitRequest(int code) : code(code) {}
  const int code;
};

void Fatal(std::ostream& err, std::string_view line) {
  err << line << '\n';
  err.flush();
}

int Usage(std::ostream& err) {
  err << UsageText();
  err.flush();
  return 2;
}

}  // namespace

std::unexpected<base::Error> ExitWith(int code) {
  return base::Unexpected(base::Error(base::Sprintf("exit status %d", code))
                              .WithDetail(std::make_shared<ExitRequest>(code)));
}

std::optional<int> ExitCodeOf(const base::Error& err) {
  if (const auto* exit = base::As<ExitRequest>(err)) return exit->code;
  return std::nullopt;
}

base::Status ParseFlags(base::FlagSet& fs, const Args& args) {
  base::ParseResult parsed = fs.Parse(args);
  // A failed parse becomes an exit request, so Main exits with the parser's code instead of
  // printing a second error line.
  if (!parsed.ok()) return ExitWith(parsed.exit_code());
  return base::Ok();
}

Resolution Resolve(const Args& args, const std::vector<Row>& table,
                   const std::vector<Group>& groups) {
  Resolution res;
  if (args.empty()) return res;
  const std::string& word = args[0];
  const Row* plain = nullptr;
  bool known = false;
  for (const Row& row : table) {
    if (row.word != word) continue;
    known = true;
    if (row.sub.empty()) {
      plain = &row;
    } else if (args.size() > 1 && row.sub == args[1]) {
      res.kind = Resolution::Kind::kRun;
      res.row = &row;
      res.args.assign(args.begin() + (row.args == ArgsFrom::kSub ? 2 : 1),
                      args.end());
      return res;
    }
  }
  // An unknown first word leaves the result as constructed, with no row.
  if (!known) return res;
  if (plain != nullptr) {
    res.kind = Resolution::Kind::kRun;
    res.row = plain;
    res.args.assign(args.begin() + 1, args.end());
    return res;
  }
  res.kind = Resolution::Kind::kFatal;
  for (const Group& g : groups) {
    if (g.word != word) continue;
    // The group word alone gets the group's usage text; a refusal containing %q is formatted with
    // the offered subcommand.
    if (args.size() < 2) {
      res.fatal = g.usage;
    } else if (g.refusal.find("%q") != std::string_view::npos) {
      res.fatal = base::Sprintf(g.refusal, args[1]);
    } else {
      res.fatal = g.refusal;
    }
    return res;
  }
  // A group the table knows but the group list does not: still a refusal.
  res.fatal = base::Sprintf("usage: kelvo %s <subcommand> ...", word);
  return res;
}

int Main(const Args& args, const std::vector<Row>& table, const Env& env,
         WarningOnce& warning, std::ostream& err) {
  if (args.empty()) return Usage(err);
  const std::string& word = args[0];
  try {
    Config cfg = LoadConfig(env, warning);
    net::GlobalInit();
    apiclient::Client client = apiclient::NewClient(cfg.coordinator, cfg.token);

    Resolution res = Resolve(args, table);
    switch (res.kind) {
      case Resolution::Kind::kUsage:
        return Usage(err);
      case Resolution::Kind::kFatal:
        Fatal(err, res.fatal);
        return 1;
      case Resolution::Kind::kRun:
        break;
    }
    base::Status status = res.row->handler(base::Context(), client, res.args);
    // Standard output is flushed before anything is written to the error stream, so the handler's
    // output precedes the error line.
    std::cout.flush();
    if (status) return 0;
    if (auto code = ExitCodeOf(status.error())) return *code;
    Fatal(err, base::Sprintf("kelvo %s: %v", word, status.error()));
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    Fatal(err, base::Sprintf("kelvo %s: internal error: %s", word, e.what()));
    return 1;
  } catch (...) {
    std::cout.flush();
    Fatal(err, base::Sprintf("kelvo %s: internal error: %s", word,
                             "unknown exception"));
    return 1;
  }
}

int Main(const Args& args) {
  return Main(args, CommandTable(), ProcessEnv(), ProcessWarning(), std::cerr);
}

}  // namespace kelvo::cli
