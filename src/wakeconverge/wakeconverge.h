// Role-wake convergence: keeps a seat's role-wake payload equal to the copy
// compiled into the running program.
//
// Converge refreshes every payload file that is still the project's own (it
// matches the receipt, the compiled-in source or a shipped version once its
// version header is taken off), never creates a missing file and never
// overwrites one somebody edited. Every file it writes carries a four-line
// version header; what it found is kept in a receipt. Status reports the
// seat's payload without writing; NoteOutcome remembers the last outcome so
// that a caller running on every timer tick reports only changes.
//
//   auto opts = wakeconverge::DefaultOptions(home, version::String());
//   std::vector<wakeconverge::Result> results;
//   base::Status st = wakeconverge::Converge(opts, &results);
//   std::fputs(wakeconverge::Report(results).c_str(), stdout);
//
// No locks: several programs may converge one home at once. Files, the
// receipt and the note are only ever replaced whole by rename, so readers
// see the old or the new file, and the last receipt written wins.
#ifndef KELVO_WAKECONVERGE_WAKECONVERGE_H_
#define KELVO_WAKECONVERGE_WAKECONVERGE_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rolewake/rolewake.h"

namespace kelvo::wakeconverge {

// Whether a digest is a shipped version of the named file
// (rolewake::IsKnownPrior in the programs).
using KnownPriorFn =
    std::function<bool(std::string_view name, std::string_view digest)>;

struct ConvergeOptions {
  std::string bin_dir;       // payload files of kind rolewake::kBinDir
  std::string unit_dir;      // payload files of kind rolewake::kUnitDir
  std::string receipt_path;  // "": no receipt and no outcome note
  std::string version;       // the running build's version string
  bool dry_run = false;      // decide and report, write nothing
  std::function<base::SystemTime()> clock;  // unset: the system clock

  // Seams for tests. Unset: rolewake::Files(), rolewake::IsKnownPrior and
  // writeAtomic.
  std::optional<std::vector<rolewake::File>> files;
  KnownPriorFn known_prior;
  std::function<base::Status(const std::string& path, std::string_view data,
                             mode_t mode)>
      write_file;
};

enum Outcome : int {
  kAbsent = 0,
  kUpToDate = 1,
  kWritten = 2,
  kLocallyModified = 3,
  kError = 4,
};

// "ABSENT", "up-to-date", "written", "LOCALLY MODIFIED", "ERROR" (also for
// any other value).
std::string String(Outcome o);

// One file's converge result.
struct Result {
  std::string Name;
  std::string Path;
  wakeconverge::Outcome Outcome = kError;
  std::string Detail;
};

// One file's status row.
struct StatusLine {
  std::string Name;
  std::string Path;
  bool Present = false;
  std::string Version;  // from its stamp; may be empty
  // "absent", "locally modified", "shipped" or "unstamped prior release".
  std::string State;
};

// What the last converge wrote: version, time and the digest of each file
// it found up to date or wrote.
struct Receipt {
  std::string version;
  std::string written;
  std::map<std::string, std::string> files;
};

// The stamp header's first-line marker.
inline constexpr std::string_view kStampMarker = "# kelvo-role-wake: version ";

// <home>/.local/bin, <home>/.config/systemd/user,
// <home>/.local/state/kelvo/role-wake.receipt.json; no dry run, no clock.
ConvergeOptions DefaultOptions(std::string_view home, std::string_view version);

// Refreshes the payload; `results` gets one entry per payload file in
// ascending order of name. An empty version is refused before anything is
// read (no results). A receipt that cannot be saved returns the results and
// the error.
base::Status Converge(const ConvergeOptions& opts,
                      std::vector<Result>* results);

// Reads only.
std::vector<StatusLine> Status(const ConvergeOptions& opts);

// "  role-wake %-26s %-16s %s\n" a result.
std::string Report(const std::vector<Result>& results);
// "  %-26s %-18s %-24s %s\n" a row (version "-" when empty).
std::string StatusReport(const std::vector<StatusLine>& rows);
// "role-wake converge (%s): %d written, %d up-to-date, %d absent, %d
// locally modified, %d failed".
std::string OutcomeLine(std::string_view version,
                        const std::vector<Result>& results);
// OutcomeLine, " | ", then "LOCALLY MODIFIED:<name>" and "ERROR:<name>"
// entries sorted and joined by ",".
std::string OutcomeKey(std::string_view version,
                       const std::vector<Result>& results);
// role-wake.converge.last beside the receipt; "" without a receipt path.
std::string OutcomePath(const ConvergeOptions& opts);

// Decides whether the caller should report the outcome `key` (`*report`)
// and records it at `path`. An unchanged key is reported again only when
// `sticky` and at least `period` has passed since the note's report time.
// The returned error is the failed write of the note; `*report` is then
// still true.
base::Status NoteOutcome(const std::string& path, std::string_view key,
                         bool sticky, base::SystemTime now,
                         base::Duration period, bool* report);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and
// the local zone offset ("Z" when it is zero).
std::string FormatTime(base::SystemTime t);
// Parses FormatTime's form (any offset); nullopt when malformed.
std::optional<base::SystemTime> ParseTime(std::string_view text);

// The package's steps, for tests.
std::string stamp(std::string_view text, std::string_view version);
std::string unstamp(std::string_view text);
std::string stampedVersion(std::string_view text);
std::string destOf(const ConvergeOptions& opts, const rolewake::File& f);
Receipt loadReceipt(const std::string& path);
// The three rules in order: the receipt's digest, the compiled-in source
// after unstamping, a shipped digest after unstamping.
bool isOurs(const rolewake::File& f, std::string_view on_disk,
            const Receipt& receipt, const KnownPriorFn& known_prior);
// Replaces `path` by rename from an exclusively created
// ".role-wake-<random>.tmp" in its directory (synced, given `mode`); the
// temporary file is removed on any failure.
base::Status writeAtomic(const std::string& path, std::string_view data,
                         mode_t mode);
// The receipt, indented by two blanks, 0600, in a 0700 directory made when
// missing. Nothing with an empty path.
base::Status saveReceipt(const std::string& path, const Receipt& receipt);

}  // namespace kelvo::wakeconverge

#endif  // KELVO_WAKECONVERGE_WAKECONVERGE_H_
