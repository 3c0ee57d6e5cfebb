// Helpers the reactor's step files share.
#ifndef KELVO_COORD_STEP_UTIL_H_
#define KELVO_COORD_STEP_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "record/task.h"
#include "store/store.h"

namespace kelvo::coord::internal {

using Step = store::Store::PipelineStep;
using ParentEnd = store::Store::ParentEnd;

// The least complexity of a review, and of a re-run of escalated work.
inline constexpr int64_t kReviewMinComplexity = 60;

// The parent, read afresh; "get parent %q: %w" on failure.
inline base::Result<record::Task> GetParent(store::Store& st,
                                            const base::Context& ctx,
                                            std::string_view id) {
  auto t = st.GetTask(ctx, id);
  if (!t) return base::Fail("get parent %q: %w", id, t.error());
  return t;
}

// Adds a task to the step under a new id and returns that id.
inline std::string AddTask(Step& step, record::Task task,
                           std::string error_context) {
  task.id = store::genID();
  std::string id = task.id;
  step.create.push_back({std::move(task), std::move(error_context)});
  return id;
}

}  // namespace kelvo::coord::internal

#endif  // KELVO_COORD_STEP_UTIL_H_
