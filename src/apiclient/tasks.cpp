// Tasks, pipelines and task files.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "record/task.h"

namespace kelvo::apiclient {

using base::Fail;
using nlohmann::ordered_json;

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
  auto decode = [&tasks](const nlohmann::json& v) -> base::Status {
    std::vector<record::Task> items;
    if (auto ok = IntoList(&items, "Task")(v); !ok) return ok;
    if (!v.is_null()) tasks = TaskList(std::move(items));
    return base::Ok();
  };
  if (auto ok = doJSON(ctx, "GET", path, nullptr, decode, 200); !ok) {
    return Fail("list tasks: %w", ok.error());
  }
  return tasks;
}

base::Result<record::Task> Client::GetTask(const base::Context& ctx,
                                           std::string_view id) const {
  auto tasks = ListTasks(ctx, "", "");
  if (!tasks) return base::Unexpected(tasks.error());
  for (const auto& t : *tasks) {
    if (t.id == id) return t;
  }
  return Fail("task %s not found", id);
}

base::Status Client::ClaimTask(const base::Context& ctx, std::string_view id,
                               std::string_view worker_name) const {
  ordered_json body = {{"worker", worker_name}};
  return doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/claim", &body, nullptr,
                204);
}

base::Status Client::CompleteTask(const base::Context& ctx, std::string_view id,
                                  std::string_view result_ref) const {
  ordered_json body = {{"resultRef", result_ref}};
  return doJSON(ctx, "POST", "/tasks/" + Seg(id) + "/complete", &body, nullptr,
                204);
}

}  // namespace kelvo::apiclient
