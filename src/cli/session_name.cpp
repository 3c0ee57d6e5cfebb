#include "cli/session_name.h"

#include "base/format.h"

namespace kelvo::cli {

base::Result<std::string> resolveSessionName(const base::Context& ctx,
                                             const apiclient::Client& client,
                                             std::string_view worker_id) {
  auto workers = client.ListWorkers(ctx);
  if (!workers) {
    return base::Fail("resolve session name for worker id %q: %w", worker_id,
                      workers.error());
  }
  for (const record::Worker& w : *workers) {
    if (w.id == worker_id) return w.name;
  }
  return base::Fail(
      "worker id %q is not registered with the coordinator; run `kelvo "
      "session register` (a stale id resolves to tier 0 and every "
      "complexity-bearing claim is refused)",
      worker_id);
}

}  // namespace kelvo::cli
