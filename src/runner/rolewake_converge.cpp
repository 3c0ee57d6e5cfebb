// The runner's refresh of the role-wake payload at start: a machine that
// runs a runner and also hosts an interactive seat gets the payload of the
// runner's build. It only logs; nothing here can stop the runner.
#include <string>
#include <vector>

#include "base/gcc12_warnings.h"
#include "base/host.h"
#include "base/log.h"
#include "runner/runner.h"
#include "version/version.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::runner {

void ConvergeRoleWakeAt(const base::Result<std::string>& home,
                        std::string_view version, base::Logger& log) {
  if (!home) {
    log.Print(base::Sprintf(
        "role-wake converge: cannot resolve home dir: %v (skipping)",
        home.error()));
    return;
  }
  wakeconverge::ConvergeOptions opts =
      wakeconverge::DefaultOptions(*home, version);
  std::vector<wakeconverge::Result> results;
  if (auto st = wakeconverge::Converge(opts, &results); !st) {
    log.Print(base::Sprintf("role-wake converge: %v", st.error()));
    return;
  }
  int counts[5] = {0, 0, 0, 0, 0};
  for (const auto& r : results) {
    int o = r.Outcome;
    counts[(o >= 0 && o <= 3) ? o : wakeconverge::kError]++;
  }
  const int written = counts[wakeconverge::kWritten];
  const int modified = counts[wakeconverge::kLocallyModified];
  const int failed = counts[wakeconverge::kError];
  if (written > 0 || modified > 0 || failed > 0) {
    log.Print(base::Sprintf(
        "role-wake converge (%s): %d written, %d up-to-date, %d absent, %d "
        "LOCALLY MODIFIED, %d failed",
        version, written, counts[wakeconverge::kUpToDate],
        counts[wakeconverge::kAbsent], modified, failed));
    KELVO_GCC12_STRING_REPLACE_BEGIN  // "\n" is a literal
    log.Print("\n" + wakeconverge::Report(results));
    KELVO_GCC12_STRING_REPLACE_END
  }
  if (modified > 0) {
    log.Print(base::Sprintf(
        "⛔ role-wake: %d file(s) differ from every version this build has "
        "shipped and were LEFT ALONE. They will not receive fixes until the "
        "difference is folded in or the file is deleted.",
        modified));
  }
}

void Runner::convergeRoleWake() {
  ConvergeRoleWakeAt(base::UserHomeDir(), version::String(),
                     base::DefaultLogger());
}

}  // namespace kelvo::runner
