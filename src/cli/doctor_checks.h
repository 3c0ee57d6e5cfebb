// The queue and pipeline sections of doctor. Each prints its lines to
// `out`; a failed coordinator call becomes a warning line, never an error.
#ifndef KELVO_CLI_DOCTOR_CHECKS_H_
#define KELVO_CLI_DOCTOR_CHECKS_H_

#include <iosfwd>
#include <optional>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "record/worker.h"

namespace kelvo::cli {

// Pipelines untouched this long are examined for stalls.
inline constexpr int64_t kStalledPipelineSec = 7200;

// Queued tasks above the fleet's top tier, or needing capabilities no
// single worker holds.
void checkUnroutableTasks(const base::Context& ctx,
                          const apiclient::Client& client, std::ostream& out,
                          const std::vector<record::Worker>& workers,
                          const std::optional<base::Error>& workers_error);
// Queued tasks whose dependencies failed.
void checkStrandedTasks(const base::Context& ctx,
                        const apiclient::Client& client, std::ostream& out);
// Approved pipelines whose parent is neither done nor failed.
void checkAwaitingLandPipelines(const base::Context& ctx,
                                const apiclient::Client& client,
                                std::ostream& out);
// Active pipelines untouched for two hours with no queued or claimed stage.
void checkStalledPipelines(const base::Context& ctx,
                           const apiclient::Client& client, std::ostream& out);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_DOCTOR_CHECKS_H_
