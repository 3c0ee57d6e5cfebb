// Workers, endpoints, projects and their protocol texts, facts and host
// jobs.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "record/fact.h"
#include "record/project.h"
#include "record/worker.h"

namespace kelvo::apiclient {

using base::Fail;
using nlohmann::ordered_json;

// The request is built with pipelines before metadata, the reverse of the parameter order. Only
// the id of the decoded worker is returned.
base::Result<std::string> Client::RegisterWorkerScoped(
    const base::Context& ctx, std::string_view name,
    const record::StrList& capabilities, const record::JSONMap& metadata,
    const record::StrList& pipelines) const {
  ordered_json body = ToJson(RegisterWorkerRequest{
      std::string(name), capabilities, pipelines, metadata});
  record::Worker w;
  if (auto ok = doJSON(ctx, "POST", "/workers/register", &body, Into(&w), 200);
      !ok) {
    // %w wraps the cause, so callers can still match sentinels such as ErrNotFound under the
    // "register worker:" prefix.
    return Fail("register worker: %w", ok.error());
  }
  return w.id;
}

// An empty max_tier sends no tier. expected_name lets the coordinator refuse a beat for a
// different seat with 409, as the contract test shows.
base::Status Client::Heartbeat(const base::Context& ctx,
                               std::string_view worker_id,
                               std::string_view status,
                               std::optional<int64_t> max_tier,
                               std::string_view expected_name) const {
  ordered_json body = ToJson(HeartbeatRequest{std::string(status), max_tier,
                                              std::string(expected_name)});
  // No prefix is added, so a failing beat reports just the method, route and status.
  return doJSON(ctx, "POST", "/workers/" + Seg(worker_id) + "/heartbeat", &body,
                nullptr, 204);
}

// A failure while listing or decoding comes back wrapped under "list workers:".
base::Result<std::vector<record::Worker>> Client::ListWorkers(
    const base::Context& ctx) const {
  std::vector<record::Worker> list;
  if (auto ok = doJSON(ctx, "GET", "/workers", nullptr,
                       IntoList(&list, "Worker"), 200);
      !ok) {
    return Fail("list workers: %w", ok.error());
  }
  return list;
}

base::Status Client::DeleteWorker(const base::Context& ctx,
                                  std::string_view id) const {
  // Success is 204 only; any other answer is an error without a prefix of its own.
  return doJSON(ctx, "DELETE", "/workers/" + Seg(id), nullptr, nullptr, 204);
}

base::Result<std::vector<record::Endpoint>> Client::ListEndpoints(
    const base::Context& ctx) const {
  std::vector<record::Endpoint> list;
  if (auto ok = doJSON(ctx, "GET", "/endpoints", nullptr,
                       IntoList(&list, "Endpoint"), 200);
      !ok) {
    return Fail("list endpoints: %w", ok.error());
  }
  return list;
}

base::Result<std::string> Client::AddEndpoint(
    const base::Context& ctx, const record::Endpoint& endpoint) const {
  // The whole endpoint record is sent as the body, and only the id in the reply is kept.
  ordered_json body = record::ToJson(endpoint);
  IDReply reply;
  if (auto ok = doJSON(ctx, "POST", "/endpoints", &body, Into(&reply), 200);
      !ok) {
    return Fail("add endpoint: %w", ok.error());
  }
  return reply.id;
}

base::Status Client::DeleteEndpoint(const base::Context& ctx,
                                    std::string_view id) const {
  return doJSON(ctx, "DELETE", "/endpoints/" + Seg(id), nullptr, nullptr, 204);
}

base::Result<std::string> Client::RunnerVersion(
    const base::Context& ctx) const {
  // Reads the text at key "sha256" of the reply as the result.
  std::string sha;
  if (auto ok = doJSON(ctx, "GET", "/runner/version", nullptr,
                       IntoText("sha256", &sha, "RunnerVersion"), 200);
      !ok) {
    return Fail("runner version: %w", ok.error());
  }
  return sha;
}

base::Result<std::vector<record::Project>> Client::ListProjects(
    const base::Context& ctx) const {
  std::vector<record::Project> list;
  if (auto ok = doJSON(ctx, "GET", "/projects", nullptr,
                       IntoList(&list, "Project"), 200);
      !ok) {
    return Fail("list projects: %w", ok.error());
  }
  return list;
}

base::Status Client::CreateProject(const base::Context& ctx,
                                   std::string_view name) const {
  // Only the name is sent; other settings are set later through the config route.
  ordered_json body = {{"name", name}};
  return doJSON(ctx, "POST", "/projects", &body, nullptr, 204);
}

base::Status Client::RetireProject(const base::Context& ctx,
                                   std::string_view name) const {
  // No body is sent, so the request carries no Content-Type header.
  return doJSON(ctx, "POST", "/projects/" + Seg(name) + "/retire", nullptr,
                nullptr, 204);
}

base::Status Client::ReactivateProject(const base::Context& ctx,
                                       std::string_view name) const {
  return doJSON(ctx, "POST", "/projects/" + Seg(name) + "/reactivate", nullptr,
                nullptr, 204);
}

base::Status Client::DeleteProject(const base::Context& ctx,
                                   std::string_view name) const {
  return doJSON(ctx, "DELETE", "/projects/" + Seg(name), nullptr, nullptr, 204);
}

base::Status Client::SetProjectConfig(const base::Context& ctx,
                                      std::string_view name,
                                      const ProjectConfig& config) const {
  ordered_json body = ToJson(config);
  // The whole config is posted, and 204 is the only success.
  return doJSON(ctx, "POST", "/projects/" + Seg(name) + "/config", &body,
                nullptr, 204);
}

base::Result<ProjectConfig> Client::GetProjectConfig(
    const base::Context& ctx, std::string_view name) const {
  ProjectConfig config;
  if (auto ok = doJSON(ctx, "GET", "/projects/" + Seg(name) + "/config",
                       nullptr, Into(&config), 200);
      !ok) {
    return Fail("get project config: %w", ok.error());
  }
  // A null reply decodes to nothing; every setting still reads as text.
  if (!config.repo_url) config.repo_url = "";
  if (!config.base_ref) config.base_ref = "";
  if (!config.build_test) config.build_test = "";
  return config;
}

base::Result<std::string> Client::GetProtocol(const base::Context& ctx,
                                              std::string_view project) const {
  std::string content;
  // The project goes into the query string, and the reply's "content" text is the result.
  if (auto ok = doJSON(ctx, "GET", "/protocol" + KeyValue("project", project),
                       nullptr, IntoText("content", &content, "Protocol"), 200);
      !ok) {
    return Fail("get protocol: %w", ok.error());
  }
  return content;
}

base::Status Client::SetProtocol(const base::Context& ctx,
                                 std::string_view project,
                                 std::string_view content) const {
  ordered_json body = {{"content", content}};
  // The content goes in the body, and the project goes in the query as in GetProtocol.
  return doJSON(ctx, "PUT", "/protocol" + KeyValue("project", project), &body,
                nullptr, 204);
}

base::Status Client::SetFact(const base::Context& ctx, std::string_view project,
                             std::string_view key,
                             std::string_view value) const {
  // The project is sent even when empty; the coordinator then files the fact under "default".
  ordered_json body = {{"project", project}, {"key", key}, {"value", value}};
  return doJSON(ctx, "PUT", "/facts", &body, nullptr, 204);
}

base::Result<std::string> Client::GetFact(const base::Context& ctx,
                                          std::string_view project,
                                          std::string_view key) const {
  // The key always goes into the query, but the project only when given.
  std::string path =
      "/facts" +
      QueryBuilder().Always("key", key).Optional("project", project).Encode();
  std::string value;
  if (auto ok = doJSON(ctx, "GET", path, nullptr,
                       IntoText("value", &value, "Fact"), 200);
      !ok) {
    return Fail("get fact: %w", ok.error());
  }
  return value;
}

base::Result<std::vector<record::Fact>> Client::ListFacts(
    const base::Context& ctx, std::string_view project) const {
  std::string path = "/facts";
  // Without a project the route carries no query at all.
  if (!project.empty()) path += KeyValue("project", project);
  std::vector<record::Fact> list;
  if (auto ok = doJSON(ctx, "GET", path, nullptr, IntoList(&list, "Fact"), 200);
      !ok) {
    return Fail("list facts: %w", ok.error());
  }
  return list;
}

base::Result<std::vector<record::Job>> Client::ListJobs(
    const base::Context& ctx, std::string_view host,
    std::string_view project) const {
  // Either filter is left out of the query when empty, so with both empty the route is a bare
  // "/jobs".
  std::string path = "/jobs" + QueryBuilder()
                                   .Optional("host", host)
                                   .Optional("project", project)
                                   .Encode();
  std::vector<record::Job> list;
  if (auto ok = doJSON(ctx, "GET", path, nullptr, IntoList(&list, "Job"), 200);
      !ok) {
    return Fail("list jobs: %w", ok.error());
  }
  return list;
}

base::Status Client::SetJob(const base::Context& ctx,
                            const record::Job& job) const {
  // The whole job record is the body, and one call serves both create and update.
  ordered_json body = record::ToJson(job);
  return doJSON(ctx, "POST", "/jobs", &body, nullptr, 204);
}

base::Status Client::DeleteJob(const base::Context& ctx,
                               std::string_view name) const {
  // A second delete of the same name fails, as the contract test shows.
  return doJSON(ctx, "DELETE", "/jobs/" + Seg(name), nullptr, nullptr, 204);
}

}  // namespace kelvo::apiclient
