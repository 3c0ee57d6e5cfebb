// Tasks, pipelines and task files.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "record/file.h"
#include "record/pipeline.h"
#include "record/task.h"

namespace kelvo::apiclient {

using base::Fail;
using nlohmann::ordered_json;

// Posts the task's record encoding and returns the id from the reply, wrapping any failure under
// "create task".
base::Result<std::string> Client::CreateTask(const base::Context& ctx,
                                             const record::Task& task) const {
  ordered_json body = record::ToJson(task);
  IDReply reply;
  if (auto ok = doJSON(ctx, "POST", "/tasks", &body, Into(&reply), 200); !ok) {
    return Fail("create task: %w", ok.error());
  }
  return reply.id;
}

base::Result<TaskList> Client::ListTasks(const base::Context& ctx,
                                         std::string_view status,
                                         std::string_view project) const {
  // The coordinator refuses a filter sent empty, so empty ones stay out.
  std::string path = "/tasks" + QueryBuilder()
                                    .Optional("status", status)
                                    .Optional("project", project)
                                    .Encode();
  TaskList tasks;
  // The decoder fills a local vector and assigns it to tasks only when the reply is not JSON null.
  // A null body therefore leaves the default-constructed TaskList in place rather than one built
  // from an empty vector.
  auto decode = [&tasks](const nlohmann::json& v) -> base::Status {
    std::vector<record::Task> items;
    // IntoList returns a decoder, and calling it on v straight away reuses the list decoding while
    // leaving the null case to this lambda.
    if (auto ok = IntoList(&items, "Task")(v); !ok) return ok;
    if (!v.is_null()) tasks = TaskList(std::move(items));
    return base::Ok();
  };
  if (auto ok = doJSON(ctx, "GET", path, nullptr, decode, 200); !ok) {
    return Fail("list tasks: %w", ok.error());
  }
  return tasks;
}

// No single-task route is used here. The method lists every task with no filters and returns the
// first one whose id matches, so its cost grows with the total number of tasks.
base::Result<record::Task> Client::GetTask(const base::Context& ctx,
                                           std::string_view id) const {
  auto tasks = ListTasks(ctx, "", "");
  if (!tasks) return base::Unexpected(tasks.error());
  for (const auto& t : *tasks) {
    if (t.id == id) return t;
  }
  // An id that no listed task carries is reported as an error, not as an empty task.
  return Fail("task %s not found", id);
}

base::Status Client::ClaimTask(const base::Context& ctx, std::string_view id,
                               std::string_view worker_name) const {
  ordered_json body = {{"worker", worker_name}};
  // The expected status is 204 here and on the complete, review and project routes below, unlike
  // the 200 of the routes that return data.
  return doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/claim", &body, nullptr,
                204);
}

base::Status Client::CompleteTask(const base::Context& ctx, std::string_view id,
                                  std::string_view result_ref) const {
  ordered_json body = {{"resultRef", result_ref}};
  return doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/complete", &body, nullptr,
                204);
}

base::Status Client::ReviewTask(const base::Context& ctx, std::string_view id,
                                std::string_view verdict) const {
  ordered_json body = {{"verdict", verdict}};
  return doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/review", &body, nullptr,
                204);
}

base::Status Client::SetTaskProject(const base::Context& ctx,
                                    std::string_view id,
                                    std::string_view project) const {
  ordered_json body = {{"project", project}};
  return doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/project", &body, nullptr,
                204);
}

base::Result<LandResult> Client::LandTask(const base::Context& ctx,
                                          std::string_view id,
                                          std::string_view branch,
                                          std::string_view base, bool force,
                                          bool squash) const {
  // Without a body the coordinator lands the draft's branch into main, so
  // any other base has to travel in one.
  bool send =
      !branch.empty() || force || squash || (!base.empty() && base != "main");
  // body stays a null json unless send is true. For example, an empty branch with base "main" and
  // no flags leaves send false, so no body goes out. Base "release" alone makes send true, and the
  // body then carries branch "" and base "release".
  ordered_json body;
  if (send) {
    body = ToJson(
        LandRequest{std::string(branch), std::string(base), force, squash});
  }
  LandResult result;
  // When send is false the pointer passed is nullptr, so the null body is never sent.
  if (auto ok = doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/land",
                       send ? &body : nullptr, Into(&result), 200);
      !ok) {
    // Failures return unwrapped, with no "land task" prefix.
    return base::Unexpected(ok.error());
  }
  return result;
}

// Although named for a pipeline, this cancels through the task's route, with the task id in the
// path. The reply's previous field holds the status before the cancel.
base::Result<CancelReply> Client::CancelPipeline(const base::Context& ctx,
                                                 std::string_view id) const {
  CancelReply reply;
  if (auto ok = doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/cancel", nullptr,
                       Into(&reply), 200);
      !ok) {
    return base::Unexpected(ok.error());
  }
  return reply;
}

base::Result<RevalidateResult> Client::RevalidateTask(
    const base::Context& ctx, std::string_view id) const {
  RevalidateResult result;
  if (auto ok = doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/revalidate",
                       nullptr, Into(&result), 200);
      !ok) {
    return Fail("revalidate task %s: %w", id, ok.error());
  }
  return result;
}

base::Result<std::vector<record::Pipeline>> Client::ListPipelines(
    const base::Context& ctx, std::string_view status) const {
  std::vector<record::Pipeline> list;
  // KeyValue builds the status part of the path; this route uses it instead of QueryBuilder.
  if (auto ok = doJSON(ctx, "GET", "/pipelines" + KeyValue("status", status),
                       nullptr, IntoList(&list, "Pipeline"), 200);
      !ok) {
    return Fail("list pipelines: %w", ok.error());
  }
  return list;
}

// Looks the pipeline up by its task id, which passes through Seg before joining the path.
base::Result<record::Pipeline> Client::PipelineByTaskID(
    const base::Context& ctx, std::string_view task_id) const {
  record::Pipeline p;
  if (auto ok = doJSON(ctx, "GET", "/pipelines/by-task/" + Seg(task_id),
                       nullptr, Into(&p), 200);
      !ok) {
    return Fail("pipeline by task %s: %w", task_id, ok.error());
  }
  return p;
}

base::Result<std::vector<record::File>> Client::ListTaskFiles(
    const base::Context& ctx, std::string_view task_id) const {
  std::vector<record::File> files;
  if (auto ok = doJSON(ctx, "GET", "/tasks/" + Seg(task_id) + "/files", nullptr,
                       IntoList(&files, "File"), 200);
      !ok) {
    return base::Unexpected(ok.error());
  }
  return files;
}

// Fetches only the file's metadata from its /meta route, while DownloadFile streams the contents.
base::Result<record::File> Client::GetFileMeta(const base::Context& ctx,
                                               std::string_view file_id) const {
  record::File f;
  if (auto ok = doJSON(ctx, "GET", "/files/" + Seg(file_id) + "/meta", nullptr,
                       Into(&f), 200);
      !ok) {
    return base::Unexpected(ok.error());
  }
  return f;
}

}  // namespace kelvo::apiclient
