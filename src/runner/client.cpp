/*
 * Implements the runner's coordinator client: each public method builds a request for one route,
 * and most pass it through doJSON, which sends it, checks the status against an accepted list and
 * hands the body to a decoder closure. Next, GetRunnerPolicy and Upload call Send themselves
 * because they treat statuses in their own way. Send streams a 2xx body into memory under a size
 * cap and reports every answered call to the answered hook. Refusals handled by doJSON and Next
 * carry a ReplyStatus detail, which ReplyStatusOf reads back. All methods are const and share one
 * HTTP client held through hc_.
 */
#include "runner/client.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "httperr/detail.h"
#include "net/urlencoded.h"
#include "record/worker.h"

namespace kelvo::runner {
namespace {

using base::Json;

// The most bytes of a wanted reply body held in memory.
constexpr size_t kMaxReplyBytes = 64 << 20;

// One JSON value decoded into a record with FromJson; what follows the
// value is ignored.
template <typename T>
base::Status DecodeRecord(std::string_view body, T* out) {
  // A parse failure is passed on as it stands; the record's own FromJson then decides which
  // members are required.
  auto doc = base::ParseJson(body);
  if (!doc) return base::Unexpected(doc.error());
  return FromJson(*doc, out);
}

// A JSON list of records; null gives an empty list.
template <typename T>
base::Status DecodeList(std::string_view body, std::vector<T>* out,
                        std::string_view go_type) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Unexpected(doc.error());
  // A JSON null returns Ok without touching *out, so callers that pass a fresh vector get an empty
  // list.
  if (doc->is_null()) return base::Ok();
  if (!doc->is_array()) {
    // The message names the JSON kind found and the caller's go_type text, e.g. an object body for
    // ClaimedTasks gives "...cannot unmarshal object into Go value of type []record.Task".
    return base::Fail("json: cannot unmarshal %s into Go value of type %s",
                      base::JsonKind(*doc), go_type);
  }
  // Items are decoded into a local vector, and *out is replaced only once every element has
  // decoded, so a failure partway leaves *out as it was.
  std::vector<T> items(doc->size());
  for (size_t i = 0; i < doc->size(); ++i) {
    if (auto st = FromJson((*doc)[i], &items[i]); !st) return st;
  }
  *out = std::move(items);
  return base::Ok();
}

// The "id" member of a reply object.
base::Status DecodeId(std::string_view body, std::string* id) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Unexpected(doc.error());
  // "idReply" names the reply in the reader's errors; the whole result is the status of reading
  // the "id" member into *id.
  return base::JsonReader(*doc, "idReply").Get("id", id).status();
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

// The status of a refused call, beside its text.
class ReplyStatus : public base::ErrorDetail {
 public:
  // Attached to an error through WithDetail so callers can branch on the HTTP status without
  // parsing the message text.
  explicit ReplyStatus(int status) : status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace

int ReplyStatusOf(const base::Error& err) {
  const ReplyStatus* s = base::As<ReplyStatus>(err);
  // 0 means no ReplyStatus detail was found on err, for example when the exchange itself failed or
  // a decoder rejected the body.
  return s == nullptr ? 0 : s->status();
}

Client NewClient(std::string base, std::string token, ClientOptions opts) {
  return Client(std::move(base), std::move(token), opts);
}

Client::Client(std::string base, std::string token, ClientOptions opts)
    : base_(std::move(base)),
      token_(std::move(token)),
      opts_(opts),
      hc_(std::make_shared<net::Client>()) {}

void Client::auth(net::Request* req) const {
  if (!token_.empty())
    req->headers.push_back({"Authorization", "Bearer " + token_});
}

void Client::noteAnswer(int status) const {
  // Only answered calls count: a failed exchange never reaches this point, and a non-2xx reply is
  // skipped here.
  if (Is2xx(status) && opts_.answered) opts_.answered();
}

net::Options Client::CallOptions() const {
  net::Options o;
  o.timeout = opts_.timeout;
  o.redirects = net::Redirects::kSameOrigin;
  // A non-2xx body is buffered by the HTTP client itself; truncate_body cuts it at the detail
  // limit instead of failing the call.
  o.max_body_bytes = static_cast<int64_t>(httperr::kDetailLimit);
  o.truncate_body = true;
  return o;
}

base::Result<net::Response> Client::Send(const base::Context& ctx,
                                         const net::Request& req,
                                         bool want_body) const {
  // A 2xx body arrives through the stream; every other body is buffered by
  // the HTTP client up to the detail limit.
  const size_t cap = want_body ? kMaxReplyBytes : httperr::kDetailLimit;
  std::string body;
  auto resp = hc_->Stream(ctx, req, CallOptions(),
                          [&](std::string_view chunk) -> base::Status {
                            // The std::min keeps the unsigned subtraction from wrapping. With cap
                            // 100, 90 bytes held and a 30-byte chunk, room is 10: a wanted body
                            // fails as too large, while an unwanted one keeps 10 bytes and stops
                            // the stream.
                            size_t room = cap - std::min(cap, body.size());
                            if (chunk.size() > room) {
                              if (want_body)
                                return base::Unexpected(net::ErrBodyTooLarge);
                              body.append(chunk.substr(0, room));
                              return base::Unexpected(net::ErrStop);
                            }
                            body.append(chunk);
                            return base::Ok();
                          });
  if (!resp) return resp;
  // Only a 2xx reply takes the streamed bytes; any other reply keeps the body the HTTP client
  // buffered, which httperr::Detail reads later.
  if (Is2xx(resp->status)) resp->body = std::move(body);
  noteAnswer(resp->status);
  return resp;
}

base::Status Client::doJSON(const base::Context& ctx, std::string_view method,
                            const std::string& path,
                            const std::optional<std::string>& body,
                            const Decoder* out,
                            std::initializer_list<int> accepted) const {
  net::Request req(std::string(method), base_ + path);
  if (body) {
    req.body = *body;
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auth(&req);
  // A null decoder means the body is not wanted, so only the first kDetailLimit bytes of a 2xx
  // body are read.
  auto resp = Send(ctx, req, out != nullptr);
  if (!resp) return base::Fail("do %s %s: %w", method, path, resp.error());
  // The status must be in accepted exactly, e.g. with accepted {204}, a 200 reply is an error even
  // though it is 2xx.
  if (std::find(accepted.begin(), accepted.end(), resp->status) !=
      accepted.end()) {
    if (out == nullptr) return base::Ok();
    if (auto st = (*out)(resp->body); !st) {
      return base::Fail("decode %s %s response: %w", method, path, st.error());
    }
    return base::Ok();
  }
  std::string detail = httperr::Detail(&*resp);
  // With an empty detail the message is "POST /tasks/abc/complete: unexpected status 200";
  // otherwise the status and the server's detail both appear.
  base::Error err = detail.empty()
                        ? base::Errorf("%s %s: unexpected status %d", method, path, resp->status)
                        : base::Errorf("%s %s: %d: %s", method, path, resp->status, detail);
  return base::Unexpected(err.WithDetail(std::make_shared<ReplyStatus>(resp->status)));
}

base::Result<std::string> Client::RegisterWorker(
    const base::Context& ctx, std::string_view name,
    const record::StrList& capabilities) const {
  Json body = Json::object();  // a map: keys in sorted order
  // A nil list is sent as null and an empty one as [], so the coordinator can tell "not given"
  // from "none".
  if (capabilities.nil()) {
    body["capabilities"] = nullptr;
  } else {
    body["capabilities"] = Json::array();
    for (const auto& c : capabilities) body["capabilities"].push_back(c);
  }
  body["name"] = std::string(name);
  std::string id;
  Decoder decode = [&](std::string_view b) -> base::Status {
    // The reply is decoded as a whole Worker record; only its id is kept.
    record::Worker w;
    if (auto st = DecodeRecord(b, &w); !st) return st;
    id = w.id;
    return base::Ok();
  };
  if (auto st = doJSON(ctx, "POST", "/workers/register", base::DumpJson(body),
                       &decode, {200});
      !st) {
    return base::Fail("register worker: %w", st.error());
  }
  return id;
}

base::Result<std::string> Client::RegisterEndpoint(
    const base::Context& ctx, const EndpointConfig& endpoint,
    std::string_view machine, int context_size) const {
  // The coordinator's record has no room for the API key or the local flag.
  record::Endpoint ep;
  ep.provider = endpoint.provider;
  ep.address = endpoint.base_url;
  ep.model = endpoint.model;
  ep.cost_in_per_mtok = endpoint.cost_in_per_mtok;
  ep.cost_out_per_mtok = endpoint.cost_out_per_mtok;
  ep.capability_tier = endpoint.tier;
  ep.context = context_size;
  ep.machine = std::string(machine);
  // Registration always marks the endpoint available; SetEndpointAvailable changes it later.
  ep.available = true;
  std::string id;
  Decoder decode = [&](std::string_view b) { return DecodeId(b, &id); };
  if (auto st = doJSON(ctx, "POST", "/endpoints",
                       base::DumpJson(record::ToJson(ep)), &decode, {200});
      !st) {
    return base::Fail("register endpoint: %w", st.error());
  }
  return id;
}

base::Status Client::SetEndpointAvailable(const base::Context& ctx,
                                          std::string_view endpoint_id,
                                          bool available) const {
  Json body = {{"available", available}};
  std::string path =
      "/endpoints/" + net::PathEscape(endpoint_id) + "/available";
  // Only 204 counts as success; any other status, 200 included, is an error carrying ReplyStatus.
  if (auto st = doJSON(ctx, "POST", path, base::DumpJson(body), nullptr, {204});
      !st) {
    return base::Fail("set endpoint available: %w", st.error());
  }
  return base::Ok();
}

base::Status Client::SetWorkerMetadata(
    const base::Context& ctx, std::string_view worker_id,
    const std::map<std::string, std::string>& metadata) const {
  Json body = Json::object();
  // An empty map sends {}, which per the header replaces the worker's metadata with nothing.
  for (const auto& [k, v] : metadata) body[k] = v;
  std::string path = "/workers/" + net::PathEscape(worker_id) + "/metadata";
  // Unlike most calls, the error is returned without a prefix of its own and only names the method
  // and path.
  return doJSON(ctx, "PUT", path, base::DumpJson(body), nullptr, {204});
}

base::Status Client::Heartbeat(const base::Context& ctx,
                               std::string_view worker_id,
                               std::string_view status, int max_tier) const {
  Json body = Json::object();
  body["maxTier"] = max_tier;
  body["status"] = std::string(status);
  std::string path = "/workers/" + net::PathEscape(worker_id) + "/heartbeat";
  // Both members go out in every beat; errors come back unwrapped, as for SetWorkerMetadata.
  return doJSON(ctx, "POST", path, base::DumpJson(body), nullptr, {204});
}

base::Result<std::optional<record::Task>> Client::Next(
    const base::Context& ctx, std::string_view worker_id) const {
  net::Request req("GET",
                   base_ + "/next?worker=" + net::QueryEscape(worker_id));
  auth(&req);
  // Next bypasses doJSON because its two success statuses differ: 200 carries a task and 204 none.
  auto resp = Send(ctx, req, /*want_body=*/true);
  if (!resp) return base::Fail("do next: %w", resp.error());
  if (resp->status == 200) {
    record::Task task;
    if (auto st = DecodeRecord(resp->body, &task); !st) {
      return base::Fail("decode next task: %w", st.error());
    }
    // An engaged optional marks a claimed task; the empty optional from the 204 branch means no
    // task is claimable.
    return std::optional<record::Task>(std::move(task));
  }
  if (resp->status == 204) return std::optional<record::Task>();
  std::string detail = httperr::Detail(&*resp);
  // These messages begin with "next:" rather than the method and path, but they still carry
  // ReplyStatus like doJSON's errors.
  base::Error err =
      detail.empty() ? base::Errorf("next: unexpected status %d", resp->status)
                     : base::Errorf("next: %d: %s", resp->status, detail);
  return base::Unexpected(
      err.WithDetail(std::make_shared<ReplyStatus>(resp->status)));
}

base::Result<std::vector<record::Task>> Client::ClaimedTasks(
    const base::Context& ctx, std::string_view worker_id) const {
  std::vector<record::Task> tasks;
  Decoder decode = [&](std::string_view b) {
    // The decoder writes straight into tasks, which stays empty on a null reply.
    return DecodeList(b, &tasks, "[]record.Task");
  };
  std::string path =
      "/tasks?status=claimed&worker=" + net::QueryEscape(worker_id);
  if (auto st = doJSON(ctx, "GET", path, std::nullopt, &decode, {200}); !st) {
    return base::Fail("list claimed tasks: %w", st.error());
  }
  return tasks;
}

base::Status Client::Complete(const base::Context& ctx,
                              std::string_view task_id,
                              std::string_view result_ref) const {
  Json body = {{"resultRef", std::string(result_ref)}};
  std::string path = "/tasks/" + net::PathEscape(task_id) + "/complete";
  // The reply body is not wanted; success is 204 only.
  return doJSON(ctx, "POST", path, base::DumpJson(body), nullptr, {204});
}

base::Status Client::Fail(const base::Context& ctx, std::string_view task_id,
                          std::string_view reason) const {
  Json body = {{"reason", std::string(reason)}};
  std::string path = "/tasks/" + net::PathEscape(task_id) + "/fail";
  // Named Fail like the error helper but called as a member; a task failure is reported as a 204
  // POST.
  return doJSON(ctx, "POST", path, base::DumpJson(body), nullptr, {204});
}

base::Result<bool> Client::TaskCancelled(const base::Context& ctx,
                                         std::string_view task_id) const {
  // Starts false and is only set by the decoder, which runs only on a 200 reply.
  bool cancelled = false;
  Decoder decode = [&](std::string_view b) -> base::Status {
    auto doc = base::ParseJson(b);
    if (!doc) return base::Unexpected(doc.error());
    // "cancelledReply" names the reply in the reader's errors.
    return base::JsonReader(*doc, "cancelledReply")
        .Get("cancelled", &cancelled)
        .status();
  };
  std::string path = "/tasks/" + net::PathEscape(task_id) + "/cancelled";
  if (auto st = doJSON(ctx, "GET", path, std::nullopt, &decode, {200}); !st) {
    return base::Fail("check cancelled: %w", st.error());
  }
  return cancelled;
}

base::Status Client::AddLedger(const base::Context& ctx,
                               const record::LedgerEntry& entry) const {
  // Errors are returned without an extra prefix, as with AppendDiag.
  return doJSON(ctx, "POST", "/ledger", base::DumpJson(record::ToJson(entry)),
                nullptr, {204});
}

base::Status Client::AppendDiag(const base::Context& ctx,
                                const record::DiagEntry& entry) const {
  return doJSON(ctx, "POST", "/diag", base::DumpJson(record::ToJson(entry)),
                nullptr, {204});
}

base::Result<RunnerCommandPolicy> Client::GetRunnerPolicy(
    const base::Context& ctx, std::string_view project) const {
  net::Request req(
      "GET", base_ + "/runner/policy?project=" + net::QueryEscape(project));
  auth(&req);
  auto resp = Send(ctx, req, /*want_body=*/true);
  if (!resp) return base::Fail("get runner policy: %w", resp.error());
  // A 404 returns the zero policy, which is indistinguishable from a coordinator that sent an
  // empty one.
  if (resp->status == 404) return RunnerCommandPolicy{};
  if (resp->status == 200) {
    RunnerCommandPolicy policy;
    auto doc = base::ParseJson(resp->body);
    if (!doc) return base::Fail("get runner policy: decode: %w", doc.error());
    // Both members are read in one chain; the first failing Get sets the status that status()
    // returns.
    auto st = base::JsonReader(*doc, "RunnerCommandPolicy")
                  .Get("commandMode", &policy.command_mode)
                  .Get("allowedCommands", &policy.allowed_commands)
                  .status();
    if (!st) return base::Fail("get runner policy: decode: %w", st.error());
    return policy;
  }
  // These errors carry no ReplyStatus, so ReplyStatusOf gives 0 for them.
  std::string detail = httperr::Detail(&*resp);
  if (!detail.empty())
    return base::Fail("get runner policy: %d: %s", resp->status, detail);
  return base::Fail("get runner policy: unexpected status %d", resp->status);
}

base::Result<record::File> Client::GetFileMeta(const base::Context& ctx,
                                               std::string_view file_id) const {
  record::File file;
  Decoder decode = [&](std::string_view b) { return DecodeRecord(b, &file); };
  std::string path = "/files/" + net::PathEscape(file_id) + "/meta";
  if (auto st = doJSON(ctx, "GET", path, std::nullopt, &decode, {200}); !st) {
    // Returned unwrapped, so the message starts with "GET /files/.../meta".
    return base::Unexpected(st.error());
  }
  return file;
}

base::Status Client::DownloadFile(const base::Context& ctx,
                                  std::string_view file_id,
                                  const std::string& local_path) const {
  net::Request req("GET", base_ + "/files/" + net::PathEscape(file_id));
  auth(&req);
  // The file and its directories are made only once a 200 has arrived.
  auto dl = hc_->DownloadToFile(ctx, req, CallOptions(), local_path);
  if (!dl) return base::Fail("download file %s: %w", file_id, dl.error());
  // Called before the status check, so only a 2xx download reaches the hook.
  noteAnswer(dl->response.status);
  if (dl->response.status != 200) {
    // A non-200 reply gives only the status, with no server detail and no ReplyStatus.
    return base::Fail("download file %s: status %d", file_id,
                      dl->response.status);
  }
  return base::Ok();
}

base::Result<record::File> Client::Upload(const base::Context& ctx,
                                          std::string_view task_id,
                                          std::string_view name,
                                          std::string_view kind,
                                          net::Request req) const {
  // The caller's request supplies only the body; method, URL and content type are set here.
  req.method = "POST";
  // Keys are encoded in sorted order, so the URL is always kind, name, task, with each value
  // escaped as a query component.
  req.url = base_ + "/files?" +
            net::EncodeSortedQuery({{"kind", std::string(kind)},
                                    {"name", std::string(name)},
                                    {"task", std::string(task_id)}});
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  auth(&req);
  auto resp = Send(ctx, req, /*want_body=*/true);
  if (!resp) return base::Fail("upload file: %w", resp.error());
  // Only 200 is accepted, and the error carries neither the detail nor ReplyStatus.
  if (resp->status != 200)
    return base::Fail("upload file: status %d", resp->status);
  record::File file;
  if (auto st = DecodeRecord(resp->body, &file); !st)
    return base::Unexpected(st.error());
  return file;
}

base::Result<record::File> Client::UploadFile(
    const base::Context& ctx, std::string_view task_id, std::string_view name,
    std::string_view kind, const std::string& local_path) const {
  auto reader = net::FileBody(local_path);
  // An unreadable local file fails here, before any request is sent.
  if (!reader) return base::Unexpected(reader.error());
  net::Request req;
  req.body_reader = std::move(*reader);  // streamed, length not announced
  // The request is moved in, so its body reader is consumed by the single send.
  return Upload(ctx, task_id, name, kind, std::move(req));
}

base::Result<record::File> Client::UploadFileBytes(
    const base::Context& ctx, std::string_view task_id, std::string_view name,
    std::string_view kind, std::string_view bytes) const {
  net::Request req;
  // The bytes are copied into the request body before Upload takes it over.
  req.body = std::string(bytes);
  return Upload(ctx, task_id, name, kind, std::move(req));
}

base::Result<std::vector<record::File>> Client::ListTaskFiles(
    const base::Context& ctx, std::string_view task_id) const {
  std::vector<record::File> files;
  Decoder decode = [&](std::string_view b) {
    return DecodeList(b, &files, "[]record.File");
  };
  std::string path = "/tasks/" + net::PathEscape(task_id) + "/files";
  if (auto st = doJSON(ctx, "GET", path, std::nullopt, &decode, {200}); !st) {
    // Returned unwrapped, like GetFileMeta; a null reply gives an empty list.
    return base::Unexpected(st.error());
  }
  return files;
}

}  // namespace kelvo::runner
