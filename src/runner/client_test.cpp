/*
 * Checks the coordinator client against an in-process fake HTTP server, with one table row per
 * client method. Each MethodCase pairs a lambda with the exact request the method must send and
 * the error text expected for a 409 reply, a 500 reply with no body and, where a body is decoded,
 * a malformed body. The lambda calls the method and flattens its result to a string. EveryMethod
 * replays the table against one shared client and fake, clearing the fake's request log before
 * each row. The remaining tests each pin one behaviour: status handling, escaping, streaming
 * uploads, redirects, cancellation and the whole-exchange timeout.
 */
#include "runner/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "net/client_errors.h"
#include "net/testkit.h"
#include "runner/test_util.h"

namespace kelvo::runner {
namespace {

using net::testkit::FakeServer;
using net::testkit::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;

// Bearer token given to the client. Its marker substring is searched for in the collected error
// texts to show that the token does not leak into messages.
constexpr char kToken[] = "tok-7f3a-SECRET";

// Minimal task and file bodies reused as success replies. The task decodes to id t1 with brief "do
// it", and the file to id f1 named out.png.
constexpr char kTaskJson[] =
    R"({"id":"t1","brief":"do it","type":"execute","priority":2})";
constexpr char kFileJson[] =
    R"({"id":"f1","taskId":"abc","name":"out.png","size":3})";

// Comma-joins parts with no trailing separator: {"t1","t2"} gives "t1,t2" and an empty list gives
// "". Used to flatten list results into one comparable string.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// One method of the client, driven through a fake coordinator.
struct MethodCase {
  // Label passed to SCOPED_TRACE so that a failing expectation names its row.
  const char* name;
  // Runs the call and summarises its result.
  std::function<base::Result<std::string>(const Client&, const base::Context&,
                                          const ScratchDir&)>
      call;
  // Method and raw request-target that the fake must record, compared byte for byte, so id
  // escaping and query key order are part of the check.
  const char* method;
  const char* target;        // as sent, query included
  std::string body;          // the request body as sent
  const char* content_type;  // "" when none is sent
  // Status and body the fake returns for the success run; rows expecting 204 use an empty body.
  int ok_status;
  std::string ok_body;
  // Flattened result the success run must produce.
  const char* want_result;
  const char* want_refused;     // the reply 409 "  nope\n"
  const char* want_unexpected;  // the reply 500 with no body
  const char* want_decode;  // the success status with "{oops"; "" when nothing
                            // is decoded
};

// Turns a typed Result into a string Result so that every row compares as text. Errors pass
// through unchanged, and values go through f.
template <typename T>
base::Result<std::string> Summary(const base::Result<T>& r,
                                  std::function<std::string(const T&)> f) {
  if (!r) return base::Unexpected(r.error());
  return f(*r);
}

// String counterpart for calls that return only a Status: success becomes "ok" and failure keeps
// its error.
base::Result<std::string> Done(const base::Status& st) {
  if (!st) return base::Unexpected(st.error());
  return std::string("ok");
}

// Fixed ledger entry. The expected AddLedger body is built from this same value through
// record::ToJson, so the row checks that the client sends exactly that encoding.
record::LedgerEntry Ledger() {
  record::LedgerEntry e;
  e.task_id = "abc";
  e.endpoint_id = "e1";
  e.stage = "execute";
  e.tokens_in = 100;
  e.tokens_out = 20;
  e.cost = 0.5;
  e.frontier_equiv_cost = 1.25;
  e.local = true;
  return e;
}

// Fixed diagnostic entry, used the same way as Ledger for the AppendDiag row.
record::DiagEntry Diag() {
  record::DiagEntry d;
  d.event = "execute_ok";
  d.task_id = "abc";
  d.dur_ms = 1500;
  return d;
}

// The key, local flag and num_ctx set here are absent from the expected RegisterEndpoint body, so
// that row shows they are not sent. The context field comes from the separate 8192 argument
// instead.
EndpointConfig SecretEndpoint() {
  EndpointConfig ep;
  ep.provider = "openai";
  ep.base_url = "http://o";
  ep.model = "gpt";
  ep.api_key = "sk-SECRET";
  ep.tier = 40;
  ep.cost_in_per_mtok = 1;
  ep.cost_out_per_mtok = 2.5;
  ep.local = true;
  ep.num_ctx = 999;
  return ep;
}

// Each row covers one client method. An id such as "a b/c" checks escaping: inside a path it
// becomes a%20b%2Fc, and inside a query it becomes a+b%2Fc.
std::vector<MethodCase> Cases() {
  return {
      {"RegisterWorker",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Summary<std::string>(
             c.RegisterWorker(ctx, "box", {"can-review", "gpu-render"}),
             [](const std::string& id) { return id; });
       },
       "POST", "/workers/register",
       R"({"capabilities":["can-review","gpu-render"],"name":"box"})",
       "application/json", 200, R"({"id":"w1","name":"box","status":"idle"})",
       "w1", "register worker: POST /workers/register: 409: nope",
       "register worker: POST /workers/register: unexpected status 500",
       "register worker: decode POST /workers/register response: "},
      {"RegisterWorker without capabilities",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // An empty StrList is sent as JSON null rather than [], as the expected body shows.
         return Summary<std::string>(
             c.RegisterWorker(ctx, "box", record::StrList()),
             [](const std::string& id) { return id; });
       },
       "POST", "/workers/register", R"({"capabilities":null,"name":"box"})",
       "application/json", 200, R"({"id":"w1"})", "w1",
       "register worker: POST /workers/register: 409: nope",
       "register worker: POST /workers/register: unexpected status 500",
       "register worker: decode POST /workers/register response: "},
      {"RegisterEndpoint",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Summary<std::string>(
             c.RegisterEndpoint(ctx, SecretEndpoint(), "m1", 8192),
             [](const std::string& id) { return id; });
       },
       "POST", "/endpoints",
       R"({"id":"","provider":"openai","address":"http://o","model":"gpt","costInPerMtok":1,)"
       R"("costOutPerMtok":2.5,"capabilityTier":40,"context":8192,"machine":"m1","available":true})",
       "application/json", 200, R"({"id":"e1"})", "e1",
       "register endpoint: POST /endpoints: 409: nope",
       "register endpoint: POST /endpoints: unexpected status 500",
       "register endpoint: decode POST /endpoints response: "},
      {"SetEndpointAvailable",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // The id must stay a single path segment. Rows answered with 204 decode nothing, so their
         // want_decode is empty.
         return Done(c.SetEndpointAvailable(ctx, "a b/c", false));
       },
       "POST", "/endpoints/a%20b%2Fc/available", R"({"available":false})",
       "application/json", 204, "", "ok",
       "set endpoint available: POST /endpoints/a%20b%2Fc/available: 409: nope",
       "set endpoint available: POST /endpoints/a%20b%2Fc/available: "
       "unexpected status 500",
       ""},
      {"SetWorkerMetadata",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // Metadata pairs are given out of order but expected sorted (host, role, version) in the
         // body, so key order is part of the check.
         return Done(c.SetWorkerMetadata(
             ctx, "a b/c",
             {{"role", "worker"}, {"host", "h1"}, {"version", "0.1.0+7.abc"}}));
       },
       "PUT", "/workers/a%20b%2Fc/metadata",
       R"({"host":"h1","role":"worker","version":"0.1.0+7.abc"})",
       "application/json", 204, "", "ok",
       "PUT /workers/a%20b%2Fc/metadata: 409: nope",
       "PUT /workers/a%20b%2Fc/metadata: unexpected status 500", ""},
      {"Heartbeat",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Done(c.Heartbeat(ctx, "w1", "turn 3/30", 45));
       },
       "POST", "/workers/w1/heartbeat",
       R"({"maxTier":45,"status":"turn 3/30"})", "application/json", 204, "",
       "ok", "POST /workers/w1/heartbeat: 409: nope",
       "POST /workers/w1/heartbeat: unexpected status 500", ""},
      {"Next",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // Prints "none" for an empty optional, so a success run that returned no task cannot
         // match "t1/do it".
         return Summary<std::optional<record::Task>>(
             c.Next(ctx, "a b/c"), [](const std::optional<record::Task>& t) {
               return t ? t->id + "/" + t->brief : std::string("none");
             });
       },
       "GET", "/next?worker=a+b%2Fc", "", "", 200, kTaskJson, "t1/do it",
       "next: 409: nope", "next: unexpected status 500", "decode next task: "},
      {"ClaimedTasks",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // The second task in the reply carries only an id, showing that a partial object still
         // decodes into the list.
         return Summary<std::vector<record::Task>>(
             c.ClaimedTasks(ctx, "a b/c"),
             [](const std::vector<record::Task>& ts) {
               std::vector<std::string> ids;
               for (const auto& t : ts) ids.push_back(t.id);
               return Join(ids);
             });
       },
       "GET", "/tasks?status=claimed&worker=a+b%2Fc", "", "", 200,
       std::string("[") + kTaskJson + R"(,{"id":"t2"}])", "t1,t2",
       "list claimed tasks: GET /tasks?status=claimed&worker=a+b%2Fc: 409: "
       "nope",
       "list claimed tasks: GET /tasks?status=claimed&worker=a+b%2Fc: "
       "unexpected status 500",
       "list claimed tasks: decode GET /tasks?status=claimed&worker=a+b%2Fc "
       "response: "},
      {"Complete",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Done(c.Complete(ctx, "abc", "branch=kelvo/abc committed=true"));
       },
       "POST", "/tasks/abc/complete",
       R"({"resultRef":"branch=kelvo/abc committed=true"})", "application/json",
       204, "", "ok", "POST /tasks/abc/complete: 409: nope",
       "POST /tasks/abc/complete: unexpected status 500", ""},
      {"Fail",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Done(c.Fail(ctx, "abc", "model: <timeout> & more"));
       },
       "POST", "/tasks/abc/fail",
       R"({"reason":"model: \u003ctimeout\u003e \u0026 more"})",
       "application/json", 204, "", "ok", "POST /tasks/abc/fail: 409: nope",
       "POST /tasks/abc/fail: unexpected status 500", ""},
      {"TaskCancelled",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // The reply also carries "known":false, yet the expected result is "true", so only the
         // cancelled field decides the value.
         return Summary<bool>(c.TaskCancelled(ctx, "abc"), [](const bool& b) {
           return std::string(b ? "true" : "false");
         });
       },
       "GET", "/tasks/abc/cancelled", "", "", 200,
       R"({"known":false,"cancelled":true})", "true",
       "check cancelled: GET /tasks/abc/cancelled: 409: nope",
       "check cancelled: GET /tasks/abc/cancelled: unexpected status 500",
       "check cancelled: decode GET /tasks/abc/cancelled response: "},
      {"AddLedger",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Done(c.AddLedger(ctx, Ledger()));
       },
       "POST", "/ledger", base::DumpJson(record::ToJson(Ledger())),
       "application/json", 204, "", "ok", "POST /ledger: 409: nope",
       "POST /ledger: unexpected status 500", ""},
      {"AppendDiag",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Done(c.AppendDiag(ctx, Diag()));
       },
       "POST", "/diag", base::DumpJson(record::ToJson(Diag())),
       "application/json", 204, "", "ok", "POST /diag: 409: nope",
       "POST /diag: unexpected status 500", ""},
      {"GetRunnerPolicy",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // Project "my proj" becomes project=my+proj, and the summary joins mode and commands,
         // giving "strict:go,make".
         return Summary<RunnerCommandPolicy>(c.GetRunnerPolicy(ctx, "my proj"),
                                             [](const RunnerCommandPolicy& p) {
                                               return p.command_mode + ":" +
                                                      Join(p.allowed_commands);
                                             });
       },
       "GET", "/runner/policy?project=my+proj", "", "", 200,
       R"({"commandMode":"strict","allowedCommands":["go","make"]})",
       "strict:go,make", "get runner policy: 409: nope",
       "get runner policy: unexpected status 500",
       "get runner policy: decode: "},
      {"GetFileMeta",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Summary<record::File>(
             c.GetFileMeta(ctx, "f1"),
             [](const record::File& f) { return f.id + "/" + f.name; });
       },
       "GET", "/files/f1/meta", "", "", 200, kFileJson, "f1/out.png",
       "GET /files/f1/meta: 409: nope",
       "GET /files/f1/meta: unexpected status 500",
       "decode GET /files/f1/meta response: "},
      {"DownloadFile",
       [](const Client& c, const base::Context& ctx,
          const ScratchDir& dir) -> base::Result<std::string> {
         // The target sits under directories that do not exist yet, so a successful run shows the
         // download creates them. The result is the file's content read back.
         std::string path = dir.File("in/sub/scene.blend");
         if (auto st = c.DownloadFile(ctx, "f1", path); !st)
           return base::Unexpected(st.error());
         return base::ReadFile(path);
       },
       "GET", "/files/f1", "", "", 200, "blend bytes", "blend bytes",
       "download file f1: status 409", "download file f1: status 500", ""},
      {"UploadFileBytes",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         // An empty kind still appears as kind= in the query, with keys sorted. The decode check
         // only requires the error to start with "invalid character".
         return Summary<record::File>(
             c.UploadFileBytes(ctx, "abc", "out.png", "", "PNG"),
             [](const record::File& f) { return f.id; });
       },
       "POST", "/files?kind=&name=out.png&task=abc", "PNG",
       "application/octet-stream", 200, kFileJson, "f1",
       "upload file: status 409", "upload file: status 500",
       "invalid character"},
      {"UploadFile",
       [](const Client& c, const base::Context& ctx,
          const ScratchDir& dir) -> base::Result<std::string> {
         // Writes the source file first. A write failure becomes the row's error and fails the
         // success assertion before any request check.
         std::string path = dir.File("render.log");
         if (auto st = base::WriteFile(path, "frame 1\nframe 2\n", 0644); !st) {
           return base::Unexpected(st.error());
         }
         return Summary<record::File>(
             c.UploadFile(ctx, "a b", "r e.log", "output", path),
             [](const record::File& f) { return f.id; });
       },
       "POST", "/files?kind=output&name=r+e.log&task=a+b", "frame 1\nframe 2\n",
       "application/octet-stream", 200, kFileJson, "f1",
       "upload file: status 409", "upload file: status 500",
       "invalid character"},
      {"ListTaskFiles",
       [](const Client& c, const base::Context& ctx, const ScratchDir&) {
         return Summary<std::vector<record::File>>(
             c.ListTaskFiles(ctx, "abc"),
             [](const std::vector<record::File>& fs) {
               std::vector<std::string> ids;
               for (const auto& f : fs) ids.push_back(f.id);
               return Join(ids);
             });
       },
       "GET", "/tasks/abc/files", "", "", 200,
       std::string("[") + kFileJson + "]", "f1",
       "GET /tasks/abc/files: 409: nope",
       "GET /tasks/abc/files: unexpected status 500",
       "decode GET /tasks/abc/files response: "},
  };
}

// Each row goes through up to four phases on one client: success, 409 with a padded body, 500 with
// no body, and a malformed body under the success status when want_decode is non-empty.
TEST(ClientTest, EveryMethod) {
  FakeServer fake;
  int answered = 0;
  // The answered hook counts replies the client accepts. It is reset for each row and must end at
  // exactly 1.
  Client client =
      NewClient(fake.URL(), kToken, {.answered = [&] { ++answered; }});
  base::Context ctx;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Fresh scratch directory for each row, so file rows do not see each other's output.
    ScratchDir dir;

    // The log is cleared so that reqs below holds only this row's success request.
    fake.ClearRequests();
    fake.SetDefault({.status = c.ok_status, .body = c.ok_body});
    answered = 0;
    auto got = c.call(client, ctx, dir);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want_result);
    EXPECT_EQ(answered, 1);
    auto reqs = fake.Requests();
    // Exactly one request shows the call is neither retried nor split.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body);
    // Rows that send no body expect "" here, the value read when no Content-Type is sent.
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(reqs[0].headers.Get("Authorization"),
              std::string("Bearer ") + kToken);

    std::vector<std::string> errors;
    // The surrounding spaces and newline must be trimmed, so the expected detail is just "nope".
    fake.SetDefault({.status = 409, .body = "  nope\n"});
    got = c.call(client, ctx, dir);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want_refused);
    errors.push_back(got.error().text());

    // With no body there is no detail, so the message falls back to "unexpected status 500".
    fake.SetDefault({.status = 500});
    got = c.call(client, ctx, dir);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want_unexpected);
    errors.push_back(got.error().text());

    // Only an accepted call tells of the coordinator's answer.
    EXPECT_EQ(answered, 1);

    // want_decode is only a prefix, because the parser's own wording follows it.
    if (*c.want_decode != '\0') {
      fake.SetDefault({.status = c.ok_status, .body = "{oops"});
      got = c.call(client, ctx, dir);
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.want_decode));
      errors.push_back(got.error().text());
    }
    // Failure texts must mention neither the token marker nor the fake server's address.
    for (const auto& e : errors) {
      EXPECT_THAT(e, Not(HasSubstr("SECRET")));
      EXPECT_THAT(e, Not(HasSubstr(fake.Address())));
    }
  }
}

// Next treats 204 as "no task", an empty optional. On failure, ReplyStatusOf recovers the HTTP
// status from the error whether or not a body detail was included.
TEST(ClientTest, NextStatuses) {
  FakeServer fake;
  Client client = NewClient(fake.URL(), "t");
  base::Context ctx;

  fake.On("GET /next", {.status = 204});
  auto none = client.Next(ctx, "w1");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());

  // The trailing newline of the body is trimmed from the detail.
  fake.On("GET /next", {.status = 500, .body = "database is locked\n"});
  auto locked = client.Next(ctx, "w1");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text(), "next: 500: database is locked");
  EXPECT_EQ(ReplyStatusOf(locked.error()), 500);

  fake.On("GET /next", {.status = 503});
  auto empty = client.Next(ctx, "w1");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "next: unexpected status 503");
  EXPECT_EQ(ReplyStatusOf(empty.error()), 503);
}

TEST(ClientTest, RunnerPolicyStatuses) {
  FakeServer fake;
  Client client = NewClient(fake.URL(), "t");
  base::Context ctx;

  auto absent =
      client.GetRunnerPolicy(ctx, "");  // the fake has no such route: 404
  // A 404 yields a default policy with an empty mode and no commands instead of an error. The
  // empty project still appears as project= in the target.
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  EXPECT_EQ(absent->command_mode, "");
  EXPECT_TRUE(absent->allowed_commands.empty());
  EXPECT_EQ(fake.Requests().at(0).target, "/runner/policy?project=");

  // Other refusals keep the body as the error detail.
  fake.On("GET /runner/policy", {.status = 401, .body = "unauthorized"});
  auto refused = client.GetRunnerPolicy(ctx, "p");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "get runner policy: 401: unauthorized");
}

// Complete counts only 204 as success. A 404 carries its trimmed body, while a 200 is reported as
// an unexpected status.
TEST(ClientTest, CompleteAcceptsOnly204) {
  FakeServer fake;
  Client client = NewClient(fake.URL(), "t");
  base::Context ctx;
  fake.On("POST /tasks/abc/complete", {.status = 404, .body = "not found\n"});
  auto st = client.Complete(ctx, "abc", "done");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "POST /tasks/abc/complete: 404: not found");

  fake.On("POST /tasks/abc/complete", {.status = 200});
  st = client.Complete(ctx, "abc", "done");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "POST /tasks/abc/complete: unexpected status 200");
}

// An empty token sends no Authorization header at all. A non-empty token is sent verbatim after
// "Bearer ", double space included.
TEST(ClientTest, TokenAndBaseUsedAsGiven) {
  FakeServer fake;
  fake.SetDefault({.status = 204});
  base::Context ctx;

  ASSERT_TRUE(
      NewClient(fake.URL(), "").Heartbeat(ctx, "w1", "idle", 0).has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));

  // A trailing slash in the base is kept: the path follows it directly.
  fake.ClearRequests();
  (void)NewClient(fake.URL() + "/", "odd  token")
      .Heartbeat(ctx, "w1", "idle", 0);
  reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].target, "//workers/w1/heartbeat");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer odd  token");
}

// Slash, question mark and hash in ids are percent-escaped so they cannot split the path or start
// a query or fragment. For example, "x/y?z=1#f" becomes x%2Fy%3Fz=1%23f, with = left as is.
TEST(ClientTest, MalformedIdsStayInTheirSegment) {
  FakeServer fake;
  fake.SetDefault({.status = 204});
  Client client = NewClient(fake.URL(), "t");
  base::Context ctx;
  ASSERT_TRUE(client.Complete(ctx, "x/y?z=1#f", "r").has_value());
  ASSERT_TRUE(client.Fail(ctx, "a b/c", "r").has_value());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/tasks/x%2Fy%3Fz=1%23f/complete");
  EXPECT_EQ(reqs[1].target, "/tasks/a%20b%2Fc/fail");
}

// A refused download reports only the status and must not create the missing parent directories of
// the target path.
TEST(ClientTest, DownloadRefusedCreatesNothing) {
  FakeServer fake;
  Client client = NewClient(fake.URL(), "t");
  ScratchDir dir;
  std::string path = dir.File("new/dir/file.bin");
  fake.On("GET /files/f9", {.status = 404, .body = "no such file\n"});
  auto st = client.DownloadFile(base::Context(), "f9", path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "download file f9: status 404");
  EXPECT_FALSE(std::filesystem::exists(dir.File("new")));
}

// A 300000-byte file must arrive unchanged, sent with chunked transfer encoding and no
// Content-Length.
TEST(ClientTest, UploadStreamsTheFile) {
  FakeServer fake;
  fake.On("POST /files", {.status = 200, .body = kFileJson});
  Client client = NewClient(fake.URL(), "t");
  ScratchDir dir;
  std::string content(300000, 'x');
  ASSERT_TRUE(base::WriteFile(dir.File("big.bin"), content, 0644).has_value());
  auto file = client.UploadFile(base::Context(), "abc", "big.bin", "output",
                                dir.File("big.bin"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, content);
  EXPECT_FALSE(reqs[0].headers.Has("Content-Length"));
  EXPECT_EQ(reqs[0].headers.Get("Transfer-Encoding"), "chunked");

  // A missing source file fails before any request. The error matches ErrNotExist, and the fake's
  // count stays at the one earlier upload.
  auto missing =
      client.UploadFile(base::Context(), "abc", "x", "", dir.File("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist))
      << missing.error().text();
  EXPECT_EQ(fake.RequestCount(), 1u);
}

// A 4000-byte error page is cut to its first 2048 bytes in the detail, so the "tail" marker is
// dropped.
TEST(ClientTest, LargeErrorBodyGivesBoundedDetail) {
  FakeServer fake;
  std::string page = std::string(4000, 'e') + "tail";
  fake.On("POST /ledger", {.status = 502, .body = page});
  auto st = NewClient(fake.URL(), "t")
                .AddLedger(base::Context(), record::LedgerEntry{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "POST /ledger: 502: " + std::string(2048, 'e'));
}

// A 307 pointing at another server is reported as an unexpected status. The other server records
// no request, so the token is not carried there.
TEST(ClientTest, RedirectToAnotherHostIsNotFollowed) {
  FakeServer other;
  other.SetDefault({.status = 204});
  FakeServer fake;
  fake.On("POST /workers/w1/heartbeat",
          {.status = 307,
           .headers = {{"Location", other.URL() + "/workers/w1/heartbeat"}}});
  auto st =
      NewClient(fake.URL(), kToken).Heartbeat(base::Context(), "w1", "idle", 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "POST /workers/w1/heartbeat: unexpected status 307");
  EXPECT_EQ(other.RequestCount(), 0u);
}

// The fake holds the reply open. Cancelling the context must end the call with an ErrCanceled
// error under the "do GET" prefix.
TEST(ClientTest, CancellationEndsAHeldCall) {
  FakeServer fake;
  fake.On("GET /tasks/abc/cancelled",
          {.status = 200, .body = "{", .hold_open = true});
  Client client = NewClient(fake.URL(), "t");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::optional<base::Result<bool>> got;
  // The init-capture copies ctx because a structured binding cannot be captured by name before
  // C++20.
  std::thread caller(
      [&, ctx = ctx] { got = client.TaskCancelled(ctx, "abc"); });
  // Cancels only once the request has reached the fake, so an in-flight exchange is what gets
  // cancelled.
  ASSERT_TRUE(fake.WaitForRequests(1));
  cancel();
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(base::Is(got->error(), base::ErrCanceled)) << got->error().text();
  EXPECT_THAT(
      got->error().text(),
      ::testing::StartsWith("check cancelled: do GET /tasks/abc/cancelled: "));
}

// The 200 ms client timeout covers the whole exchange, including the held-open body. It must
// surface as a network timeout under the "do next" prefix.
TEST(ClientTest, WholeExchangeTimeOut) {
  FakeServer fake;
  fake.On("GET /next", {.status = 200, .body = "{", .hold_open = true});
  Client client =
      NewClient(fake.URL(), "t", {.timeout = std::chrono::milliseconds(200)});
  auto got = client.Next(base::Context(), "w1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(net::IsNetworkTimeout(got.error())) << got.error().text();
  EXPECT_THAT(got.error().text(), ::testing::StartsWith("do next: "));
}

}  // namespace
}  // namespace kelvo::runner
