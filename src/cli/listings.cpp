/*
 * Implements the registry subcommands: each one parses its words, calls the api client, and writes
 * either a TabWriter table or fixed-width lines to Out() before returning through FinishOutput.
 * The account changes (disable, enable, role, rm) first resolve the typed username with
 * FindAccount, which fetches the whole account list and matches with EqualFold, then send the
 * change by the matched account's id. Flag-parse results pass through FinishOutput, which gives -h
 * and an unknown flag their own exit statuses, while a failing client call is returned as its own
 * error.
 */
#include "cli/listings.h"

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/secret_input.h"
#include "cli/times.h"
#include "record/account.h"

namespace kelvo::cli {
namespace {

// Returned for a missing or unknown account subcommand; kCreateUsage below is returned when create
// is not left with exactly one username.
constexpr std::string_view kAccountUsage =
    "usage: kelvo account <create <username> --password <pw> | ls | disable "
    "<u> | enable <u> | role <u> <role> | rm <u>>";
constexpr std::string_view kCreateUsage =
    "usage: kelvo account create <username> --password <pw> [--role user] "
    "[--name ..] [--project ..]";

// The first listed account whose username folds to `typed`.
base::Result<record::Account> FindAccount(const base::Context& ctx,
                                          apiclient::Client& client,
                                          const std::string& typed) {
  // Every lookup fetches the full list, so with "bob" and "BOB" both stored, typing either one
  // matches whichever the server lists first.
  auto accounts = client.ListAccounts(ctx);
  if (!accounts) return base::Unexpected(accounts.error());
  for (const record::Account& a : *accounts) {
    if (EqualFold(a.username, typed)) return a;
  }
  return base::Fail("no account %q", typed);
}

base::Status AccountCreate(const base::Context& ctx, apiclient::Client& client,
                           const Args& words) {
  auto fs = NewFlagSet("account create");
  std::string* role = fs->String("role", "user", "role: user|runner|admin");
  std::string* name = fs->String("name", "", "display name");
  std::string* project =
      fs->String("project", "", "project scope (empty = all)");
  std::string* password =
      fs->String("password", "", "initial password (min 8 chars)");
  // A parse failure, -h included, goes out through FinishOutput so it keeps the flag set's exit
  // status.
  if (auto st = ParseFlags(*fs, words); !st) return FinishOutput(st);
  // Parsing stops at the first word that is not a flag, so the username must come last: "alice
  // --password pw" leaves three arguments and gets this usage error.
  if (fs->NArg() != 1) return base::Fail("%s", kCreateUsage);
  // "-" keeps the password out of the argument list and shell history; it
  // can never be a password itself (too short). Typed at a terminal, it is
  // asked for and not echoed.
  *password = SecretLineFromFlag(*password, "Password: ");
  // Only an empty result is refused here: no flag, `--password=` and an empty first line on
  // standard input all land in this branch.
  if (password->empty()) {
    return base::Fail("--password is required (min 8 chars)");
  }
  auto account =
      client.CreateAccount(ctx, fs->Arg(0), *password, *name, *role, *project);
  if (!account) return base::Unexpected(account.error());
  // Prints the username and role from the coordinator's reply, not the typed ones.
  Out() << base::Sprintf("created account %s (role %s)\n",
                         CleanCell(account->username),
                         CleanCell(account->role));
  return FinishOutput();
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t wa = 0, wb = 0;
    char32_t ra = base::DecodeRune(a, &wa);
    char32_t rb = base::DecodeRune(b, &wb);
    // A decode error of width 1 marks a byte that is not valid UTF-8; a correctly encoded U+FFFD
    // is 3 bytes wide and is folded like any other rune.
    bool bad_a = ra == base::kRuneError && wa == 1;
    bool bad_b = rb == base::kRuneError && wb == 1;
    if (bad_a || bad_b) {
      // Two invalid bytes match only when they are the same byte; an invalid byte never matches a
      // valid rune.
      if (!(bad_a && bad_b && a[0] == b[0])) return false;
    } else if (u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
               u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      // u_foldCase maps one code point to one code point, which is why comparing rune by rune is
      // enough.
      return false;
    }
    a.remove_prefix(wa);
    b.remove_prefix(wb);
  }
  return a.empty() && b.empty();
}

base::Status CmdWorkers(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  auto fs = NewFlagSet("workers");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto workers = client.ListWorkers(ctx);
  if (!workers) return base::Unexpected(workers.error());
  base::TabWriter tw(&Out());
  tw.Write("ID\tNAME\tSTATUS\tROLE\tCAPS\n");
  for (const record::Worker& w : *workers) {
    // ROLE is the metadata "role" value and prints empty when the key is absent; CAPS joins the
    // capabilities with ", ".
    auto role = w.metadata.find("role");
    tw.Printf("%s\t%s\t%s\t%s\t%s\n", CleanCell(w.id), CleanCell(w.name),
              CleanCell(w.status),
              role == w.metadata.end() ? "" : CleanCell(role->second),
              CleanCell(base::Join(w.capabilities, ", ")));
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdEndpoints(const base::Context& ctx, apiclient::Client& client,
                          const Args& args) {
  auto fs = NewFlagSet("endpoints");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto endpoints = client.ListEndpoints(ctx);
  if (!endpoints) return base::Unexpected(endpoints.error());
  base::TabWriter tw(&Out());
  tw.Write("ID\tPROVIDER\tMODEL\tTIER\t$OUT\tAVAIL\n");
  for (const record::Endpoint& e : *endpoints) {
    tw.Printf("%s\t%s\t%s\t%d\t%.4f\t%t\n", CleanCell(e.id),
              CleanCell(e.provider), CleanCell(e.model), e.capability_tier,
              e.cost_out_per_mtok, e.available);
  }
  tw.Flush();
  return FinishOutput();
}

base::Status CmdCapability(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  // A missing subcommand, "ls" or "list" lists; any words after it are ignored.
  if (args.empty() || args[0] == "ls" || args[0] == "list") {
    auto scores = client.ListModelCapability(ctx);
    if (!scores) return base::Unexpected(scores.error());
    if (scores->empty()) {
      Out() << "(no capability scores recorded)\n";
      return FinishOutput();
    }
    for (const record::ModelCapability& m : *scores) {
      // Three decimals, so 0.8125 prints as 0.812.
      Out() << base::Sprintf("  %-24s %.3f\n", CleanCell(m.model), m.score);
    }
    return FinishOutput();
  }
  if (args[0] == "set") {
    if (args.size() != 3) {
      return base::Fail("usage: kelvo capability set <model> <score 0..1>");
    }
    // The range is not checked here: 1.5 is sent as it is, and NaN parses, so its failure comes
    // from the client when it encodes the request.
    auto score = base::ParseFloat(args[2]);
    if (!score)
      return base::Fail("invalid score %q: %w", args[2], score.error());
    if (auto st = client.SetModelCapability(ctx, args[1], *score); !st) {
      return st;
    }
    Out() << base::Sprintf("set %s = %.3f\n", args[1], *score);
    return FinishOutput();
  }
  return base::Fail("usage: kelvo capability <set <model> <score> | ls>");
}

base::Status CmdAccount(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  // A missing subcommand behaves like ls.
  const std::string sub = args.empty() ? "" : args[0];
  if (sub.empty() || sub == "ls" || sub == "list") {
    auto accounts = client.ListAccounts(ctx);
    if (!accounts) return base::Unexpected(accounts.error());
    if (accounts->empty()) {
      Out() << "(no accounts)\n";
      return FinishOutput();
    }
    for (const record::Account& a : *accounts) {
      Out() << base::Sprintf(
          "  %-20s %-7s %-8s %s\n", CleanCell(a.username), CleanCell(a.role),
          a.disabled ? "disabled" : "active", CleanCell(a.display_name));
    }
    return FinishOutput();
  }
  if (sub == "create") {
    // Drops "create" so the flag set sees only its flags and the username.
    return AccountCreate(ctx, client, Args(args.begin() + 1, args.end()));
  }
  if (sub == "disable" || sub == "enable") {
    if (args.size() != 2) {
      return base::Fail("usage: kelvo account <disable|enable> <username>");
    }
    auto account = FindAccount(ctx, client, args[1]);
    if (!account) return base::Unexpected(account.error());
    const bool disable = sub == "disable";
    if (auto st = client.SetAccountDisabled(ctx, account->id, disable); !st) {
      return st;
    }
    // Echoes the name as typed: "disabled BOB" even when the matched account is stored as "bob".
    Out() << base::Sprintf("%s %s\n", disable ? "disabled" : "enabled",
                           args[1]);
    return FinishOutput();
  }
  if (sub == "role") {
    if (args.size() != 3) {
      return base::Fail(
          "usage: kelvo account role <username> <user|runner|admin>");
    }
    auto account = FindAccount(ctx, client, args[1]);
    if (!account) return base::Unexpected(account.error());
    // The role word is passed on as typed, with no check against user, runner and admin.
    if (auto st = client.SetAccountRole(ctx, account->id, args[2]); !st) {
      return st;
    }
    Out() << base::Sprintf("%s is now %s\n", args[1], args[2]);
    return FinishOutput();
  }
  if (sub == "rm" || sub == "delete") {
    if (args.size() != 2)
      return base::Fail("usage: kelvo account rm <username>");
    auto account = FindAccount(ctx, client, args[1]);
    if (!account) return base::Unexpected(account.error());
    // The changing calls' failures return as they are, without FinishOutput.
    if (auto st = client.DeleteAccount(ctx, account->id); !st) return st;
    Out() << base::Sprintf("permanently deleted %s\n", args[1]);
    return FinishOutput();
  }
  return base::Fail("%s", kAccountUsage);
}

base::Status CmdAudit(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  // verify ignores any further words and takes no flags.
  if (!args.empty() && args[0] == "verify") {
    auto v = client.AuditVerify(ctx);
    if (!v) return base::Unexpected(v.error());
    if (v->ok) {
      Out() << base::Sprintf("audit chain intact — %d entries verified",
                             v->entries);
      // The legacy clause appears only when the reply counts skipped rows.
      if (v->legacy > 0) {
        Out() << base::Sprintf(" (%d legacy pre-chaining rows skipped)",
                               v->legacy);
      }
      Out() << "\n";
      return FinishOutput();
    }
    Out() << base::Sprintf(
        "⚠ AUDIT TAMPERING DETECTED — chain breaks at entry id %d (%d "
        "verified before it)\n",
        v->broken_at, v->entries);
    // A script or cron job reads the exit status, not the line.
    return FinishOutput(
        base::Fail("audit chain broken at entry id %d", v->broken_at));
  }
  auto fs = NewFlagSet("audit");
  // The default 50 is sent as ?limit=50; a limit of 0 sends no limit query at all.
  int64_t* limit = fs->Int64("limit", 50, "how many recent entries to show");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto entries = client.ListAudit(ctx, *limit);
  if (!entries) return base::Unexpected(entries.error());
  if (entries->empty()) {
    Out() << "(no audit entries)\n";
    return FinishOutput();
  }
  for (const record::AuditEntry& e : *entries) {
    // LocalDateTime uses the process's local zone; a field wider than its pad width, such as a
    // long actor, pushes the rest of its row right.
    Out() << base::Sprintf("  %s  %-16s %-6s %-28s -> %d\n",
                           LocalDateTime(e.ts), CleanCell(e.actor),
                           CleanCell(e.action), CleanCell(e.target), e.status);
  }
  return FinishOutput();
}

}  // namespace kelvo::cli
