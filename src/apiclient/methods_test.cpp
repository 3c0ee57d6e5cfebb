// Every route method against a fake coordinator: the request as sent (method,
// raw target, body bytes), the decoded result, and the refused call's text
// with the method's own prefix. The day-to-day methods are here, the
// administration ones in admin_methods_test.cpp.
#include "apiclient/methods_test_util.h"

namespace kelvo::apiclient::methods_test {
namespace {

// Each row names a call, the method and raw target it must send, the exact body (nullopt means
// none is sent), the status that counts as success, the canned reply, the summary of the decoded
// result and the error prefix. An empty prefix means the method adds no text of its own before the
// request core's error.
std::vector<Case> TaskCases() {
  record::Task task;
  task.brief = "do it";
  task.priority = 2;
  // Expected request bodies are built with the same ToJson the client uses, so these fixtures only
  // need to be distinct enough to make the encoded bytes worth comparing.
  task.deps = record::StrList::Empty();
  record::Message msg;
  msg.sender = "al";
  msg.recipient = "bob";
  msg.body = "hi";
  record::Claim claim;
  claim.project = "p";
  claim.worker = "w";
  claim.paths = {"src/a.cpp"};
  record::Endpoint ep;
  ep.provider = "ollama";
  ep.address = "http://gpu:11434";
  ep.model = "m";
  ep.cost_in_per_mtok = 0.25;
  record::Job job;
  job.name = "nightly";
  job.host = "h";
  // A std::string copy is needed because adding a string literal to a char array does not compile;
  // "/tasks/" + esc only works with a std::string operand.
  std::string esc = kEsc;
  return {
      {"CreateTask",
       [task](auto& c, auto& ctx) { return c.CreateTask(ctx, task); }, "POST",
       "/tasks", Dump(record::ToJson(task)), 200, R"({"id":"t1"})", "t1",
       "create task: "},
      {"ListTasks keys sorted",
       [](auto& c, auto& ctx) {
         // The arguments are status then project, yet the query comes out sorted by key with
         // project first, and "my proj" is form-encoded as "my+proj". v[1] reads the second row,
         // so the "t2" summary shows that both rows were decoded in order.
         return Show(c.ListTasks(ctx, "queued", "my proj"), [](auto& v) {
           return Sprintf("%t %d %s", v.nil(), v.size(), v[1].id);
         });
       },
       "GET", "/tasks?project=my+proj&status=queued", std::nullopt, 200,
       R"([{"id":"t1"},{"id":"t2"}])", "false 2 t2", "list tasks: "},
      {"ListTasks empty filters left out, null kept apart",
       [](auto& c, auto& ctx) {
         // A JSON null reply decodes to a list that reports nil() true with size 0, while both
         // filters being empty leave the target as bare "/tasks".
         return Show(c.ListTasks(ctx, "", ""), [](auto& v) {
           return Sprintf("%t %d", v.nil(), v.size());
         });
       },
       "GET", "/tasks", std::nullopt, 200, "null", "true 0", "list tasks: "},
      {"ListTasks [] is not null",
       [](auto& c, auto& ctx) {
         // This row pairs with the null one above: "[]" decodes as an empty list with nil() false.
         return Show(c.ListTasks(ctx, "", "p"), [](auto& v) {
           return Sprintf("%t %d", v.nil(), v.size());
         });
       },
       "GET", "/tasks?project=p", std::nullopt, 200, "[]", "false 0",
       "list tasks: "},
      {"ClaimTask",
       [](auto& c, auto& ctx) {
         // The worker goes in a JSON body rather than the query, and the call succeeds on 204 with
         // no reply to decode.
         return Done(c.ClaimTask(ctx, kId, "seat one"));
       },
       "POST", "/tasks/" + esc + "/claim", R"({"worker":"seat one"})", 204, "",
       "ok", ""},
      {"CompleteTask",
       [](auto& c, auto& ctx) {
         return Done(c.CompleteTask(ctx, kId, "branch=x"));
       },
       "POST", "/tasks/" + esc + "/complete", R"({"resultRef":"branch=x"})",
       204, "", "ok", ""},
      {"ReviewTask",
       [](auto& c, auto& ctx) {
         return Done(c.ReviewTask(ctx, kId, "approve"));
       },
       "POST", "/tasks/" + esc + "/review", R"({"verdict":"approve"})", 204, "",
       "ok", ""},
      {"SetTaskProject",
       [](auto& c, auto& ctx) { return Done(c.SetTaskProject(ctx, kId, "p")); },
       "POST", "/tasks/" + esc + "/project", R"({"project":"p"})", 204, "",
       "ok", ""},
      {"LandTask defaults: no body",
       [](auto& c, auto& ctx) {
         // With every argument at its default no body is sent at all. The escaped "\n" in the
         // reply shows up as a real newline in result, and the summary joins result and merged
         // with "|".
         return Show(c.LandTask(ctx, kId, "", "", false, false),
                     [](auto& r) { return r.result + "|" + r.merged; });
       },
       "POST", "/tasks/" + esc + "/land", std::nullopt, 200,
       R"({"result":"branch=b\nlanded-branch=b","merged":"merged #4","branch":"b","mergeError":""})",
       "branch=b\nlanded-branch=b|merged #4", ""},
      {"LandTask base main alone: no body",
       [](auto& c, auto& ctx) {
         // A base of "main" with nothing else set is treated like the default and also sends no
         // body.
         return Done(c.LandTask(ctx, kId, "", "main", false, false));
       },
       "POST", "/tasks/" + esc + "/land", std::nullopt, 200, "{}", "ok", ""},
      {"LandTask base develop alone still sends it",
       [](auto& c, auto& ctx) {
         // Any other base sends the full body with all four keys, including the empty branch.
         return Done(c.LandTask(ctx, kId, "", "develop", false, false));
       },
       "POST", "/tasks/" + esc + "/land",
       R"({"branch":"","base":"develop","force":false,"squash":false})", 200,
       "{}", "ok", ""},
      {"LandTask force with an empty branch",
       [](auto& c, auto& ctx) {
         // A force of true on its own is enough to switch from no body to the full four-key body.
         return Done(c.LandTask(ctx, kId, "", "", true, false));
       },
       "POST", "/tasks/" + esc + "/land",
       R"({"branch":"","base":"","force":true,"squash":false})", 200, "{}",
       "ok", ""},
      {"LandTask branch and squash",
       [](auto& c, auto& ctx) {
         return Done(c.LandTask(ctx, kId, "feat", "", false, true));
       },
       "POST", "/tasks/" + esc + "/land",
       R"({"branch":"feat","base":"","force":false,"squash":true})", 200, "{}",
       "ok", ""},
      {"CancelPipeline",
       [](auto& c, auto& ctx) {
         // The reply's bool and previous state both come through the decoded struct; %t prints the
         // bool as "true".
         return Show(c.CancelPipeline(ctx, kId), [](auto& r) {
           return Sprintf("%t %s", r.cancelled, r.previous);
         });
       },
       "POST", "/tasks/" + esc + "/cancel", std::nullopt, 200,
       R"({"cancelled":true,"previous":"running"})", "true running", ""},
      {"RevalidateTask",
       [](auto& c, auto& ctx) {
         // The error prefix carries the id as typed, "a/b c", while the target carries its escaped
         // form.
         return Show(c.RevalidateTask(ctx, kId), [](auto& r) {
           return Sprintf("%s %s %s %s %t", r.task, r.pipeline, r.draft,
                          r.branch, r.passed);
         });
       },
       "POST", "/tasks/" + esc + "/revalidate", std::nullopt, 200,
       R"({"task":"t","pipeline":"p","draft":"d","branch":"b","passed":true})",
       "t p d b true", "revalidate task a/b c: "},
      {"ListPipelines status always sent",
       [](auto& c, auto& ctx) { return Count(c.ListPipelines(ctx, "")); },
       "GET", "/pipelines?status=", std::nullopt, 200,
       R"([{"parentTask":"p"}])", "1", "list pipelines: "},
      {"ListPipelines status escaped",
       [](auto& c, auto& ctx) { return Count(c.ListPipelines(ctx, "a b&c")); },
       "GET", "/pipelines?status=a+b%26c", std::nullopt, 200, "[]", "0",
       "list pipelines: "},
      {"PipelineByTaskID",
       [](auto& c, auto& ctx) {
         // As with RevalidateTask, the prefix holds the raw id and only the path is escaped.
         return Show(c.PipelineByTaskID(ctx, kId),
                     [](auto& p) { return p.parent_task; });
       },
       "GET", "/pipelines/by-task/" + esc, std::nullopt, 200,
       R"({"parentTask":"p1"})", "p1", "pipeline by task a/b c: "},
      {"ListTaskFiles",
       [](auto& c, auto& ctx) { return Count(c.ListTaskFiles(ctx, kId)); },
       "GET", "/tasks/" + esc + "/files", std::nullopt, 200, R"([{"id":"f1"}])",
       "1", ""},
      {"GetFileMeta",
       [](auto& c, auto& ctx) {
         return Show(c.GetFileMeta(ctx, kId), [](auto& f) { return f.name; });
       },
       "GET", "/files/" + esc + "/meta", std::nullopt, 200,
       R"({"id":"f1","name":"a.txt"})", "a.txt", ""},
      {"SendMessage",
       [msg](auto& c, auto& ctx) { return c.SendMessage(ctx, msg); }, "POST",
       "/messages", Dump(record::ToJson(msg)), 200, R"({"id":"m1"})", "m1",
       "send message: "},
      {"Inbox plain",
       [](auto& c, auto& ctx) { return Count(c.Inbox(ctx, "", "", false)); },
       "GET", "/messages", std::nullopt, 200, "[]", "0", "inbox: "},
      {"Inbox every filter",
       [](auto& c, auto& ctx) { return Count(c.Inbox(ctx, "p", "bob", true)); },
       "GET", "/messages?project=p&to=bob&unacked=1", std::nullopt, 200,
       R"([{"id":"m"}])", "1", "inbox: "},
      {"OpenMessage",
       [](auto& c, auto& ctx) {
         // The id is escaped into the path while the recipient rides in "?to=bob".
         return Show(c.OpenMessage(ctx, kId, "bob"),
                     [](auto& m) { return m.body; });
       },
       "POST", "/messages/" + esc + "/open?to=bob", std::nullopt, 200,
       R"({"body":"hi"})", "hi", "msg show: "},
      {"MarkReadMessage empty recipient still sent",
       [](auto& c, auto& ctx) { return Done(c.MarkReadMessage(ctx, kId, "")); },
       "POST", "/messages/" + esc + "/read?to=", std::nullopt, 204, "", "ok",
       ""},
      {"UnreadMessage",
       [](auto& c, auto& ctx) {
         // Only the verb differs from marking read; the target is the same "/read" route.
         return Done(c.UnreadMessage(ctx, kId, "bob"));
       },
       "DELETE", "/messages/" + esc + "/read?to=bob", std::nullopt, 204, "",
       "ok", ""},
      {"AckMessage",
       [](auto& c, auto& ctx) { return Done(c.AckMessage(ctx, kId, "b b")); },
       "POST", "/messages/" + esc + "/ack?to=b+b", std::nullopt, 204, "", "ok",
       ""},
      {"MessageStatus",
       [](auto& c, auto& ctx) {
         // The summary reads the nested message id and counts the deliveries array, so both parts
         // of the reply must decode.
         return Show(c.MessageStatus(ctx, kId, "al"), [](auto& s) {
           return Sprintf("%s %d", s.message.id, s.deliveries.size());
         });
       },
       "GET", "/messages/" + esc + "/status?from=al", std::nullopt, 200,
       R"({"message":{"id":"m1"},"deliveries":[{"recipient":"bob"}]})", "m1 1",
       "msg status: "},
      {"CreateClaim",
       [claim](auto& c, auto& ctx) { return c.CreateClaim(ctx, claim); },
       "POST", "/claims", Dump(record::ToJson(claim)), 200, R"({"id":"c1"})",
       "c1", "create claim: "},
      {"ListClaims all",
       [](auto& c, auto& ctx) { return Count(c.ListClaims(ctx, "")); }, "GET",
       "/claims", std::nullopt, 200, "[]", "0", "list claims: "},
      {"ListClaims project",
       [](auto& c, auto& ctx) { return Count(c.ListClaims(ctx, "p q")); },
       "GET", "/claims?project=p+q", std::nullopt, 200, "[]", "0",
       "list claims: "},
      {"ReleaseClaim empty worker still sent",
       [](auto& c, auto& ctx) { return Done(c.ReleaseClaim(ctx, kId, "")); },
       "DELETE", "/claims/" + esc + "?worker=", std::nullopt, 204, "", "ok",
       ""},
      {"RegisterWorkerScoped",
       [](auto& c, auto& ctx) {
         // A default StrList() is encoded as "pipelines":null, and the keys come out in the order
         // name, capabilities, pipelines, metadata. The call returns the reply's id directly as
         // its summary.
         return c.RegisterWorkerScoped(ctx, "w", {"can-execute"},
                                       record::JSONMap{{"role", "dev"}},
                                       record::StrList());
       },
       "POST", "/workers/register",
       R"({"name":"w","capabilities":["can-execute"],"pipelines":null,"metadata":{"role":"dev"}})",
       200, R"({"id":"w1","name":"w"})", "w1", "register worker: "},
      {"Heartbeat status alone",
       [](auto& c, auto& ctx) {
         // An unset tier and an empty expected name are both left out, so only the status is sent.
         return Done(c.Heartbeat(ctx, kId, "idle", std::nullopt, ""));
       },
       "POST", "/workers/" + esc + "/heartbeat", R"({"status":"idle"})", 204,
       "", "ok", ""},
      {"Heartbeat every key, tier 0 included",
       [](auto& c, auto& ctx) {
         // Tier 0 is still sent because the optional holds a value; only an absent tier is
         // omitted.
         return Done(c.Heartbeat(ctx, kId, "working", 0, "seat"));
       },
       "POST", "/workers/" + esc + "/heartbeat",
       R"({"status":"working","maxTier":0,"expectedName":"seat"})", 204, "",
       "ok", ""},
      {"ListWorkers",
       [](auto& c, auto& ctx) { return Count(c.ListWorkers(ctx)); }, "GET",
       "/workers", std::nullopt, 200, R"([{"id":"w"},{"id":"x"}])", "2",
       "list workers: "},
      {"DeleteWorker",
       [](auto& c, auto& ctx) { return Done(c.DeleteWorker(ctx, kId)); },
       "DELETE", "/workers/" + esc, std::nullopt, 204, "", "ok", ""},
      {"ListEndpoints",
       [](auto& c, auto& ctx) { return Count(c.ListEndpoints(ctx)); }, "GET",
       "/endpoints", std::nullopt, 200, "null", "0", "list endpoints: "},
      {"AddEndpoint",
       [ep](auto& c, auto& ctx) { return c.AddEndpoint(ctx, ep); }, "POST",
       "/endpoints", Dump(record::ToJson(ep)), 200, R"({"id":"e1"})", "e1",
       "add endpoint: "},
      {"DeleteEndpoint",
       [](auto& c, auto& ctx) { return Done(c.DeleteEndpoint(ctx, kId)); },
       "DELETE", "/endpoints/" + esc, std::nullopt, 204, "", "ok", ""},
      {"RunnerVersion", [](auto& c, auto& ctx) { return c.RunnerVersion(ctx); },
       "GET", "/runner/version", std::nullopt, 200,
       R"({"version":"v","sha256":"abc"})", "abc", "runner version: "},
      {"ListProjects",
       [](auto& c, auto& ctx) { return Count(c.ListProjects(ctx)); }, "GET",
       "/projects", std::nullopt, 200, R"([{"name":"p"}])", "1",
       "list projects: "},
      {"CreateProject",
       [](auto& c, auto& ctx) { return Done(c.CreateProject(ctx, "my proj")); },
       "POST", "/projects", R"({"name":"my proj"})", 204, "", "ok", ""},
      {"RetireProject",
       [](auto& c, auto& ctx) { return Done(c.RetireProject(ctx, kId)); },
       "POST", "/projects/" + esc + "/retire", std::nullopt, 204, "", "ok", ""},
      {"ReactivateProject",
       [](auto& c, auto& ctx) { return Done(c.ReactivateProject(ctx, kId)); },
       "POST", "/projects/" + esc + "/reactivate", std::nullopt, 204, "", "ok",
       ""},
      {"DeleteProject",
       [](auto& c, auto& ctx) { return Done(c.DeleteProject(ctx, kId)); },
       "DELETE", "/projects/" + esc, std::nullopt, 204, "", "ok", ""},
      {"SetProjectConfig only the given keys, empty ones kept",
       [](auto& c, auto& ctx) {
         // Only fields that were assigned are sent. build_test is set to "" and still appears in
         // the body, so a field's presence is what counts, not whether it is empty.
         ProjectConfig cfg;
         cfg.repo_url = "git@h:r";
         cfg.build_test = "";
         return Done(c.SetProjectConfig(ctx, kId, cfg));
       },
       "POST", "/projects/" + esc + "/config",
       R"({"repoUrl":"git@h:r","buildTest":""})", 204, "", "ok", ""},
      {"SetProjectConfig nothing given",
       [](auto& c, auto& ctx) {
         // With no field set the body is still sent as "{}", with its JSON Content-Type.
         return Done(c.SetProjectConfig(ctx, "p", ProjectConfig{}));
       },
       "POST", "/projects/p/config", "{}", 204, "", "ok", ""},
      {"GetProjectConfig missing keys read empty",
       [](auto& c, auto& ctx) {
         // Keys missing from the reply come back as engaged empty values, so dereferencing
         // base_ref and build_test is valid and the summary is "u||". The unknown "other" key is
         // ignored.
         return Show(c.GetProjectConfig(ctx, "p"), [](auto& r) {
           return *r.repo_url + "|" + *r.base_ref + "|" + *r.build_test;
         });
       },
       "GET", "/projects/p/config", std::nullopt, 200,
       R"({"repoUrl":"u","other":"x"})", "u||", "get project config: "},
      {"GetProtocol empty project still sent",
       [](auto& c, auto& ctx) { return c.GetProtocol(ctx, ""); }, "GET",
       "/protocol?project=", std::nullopt, 200,
       R"({"project":"default","content":"be kind"})", "be kind",
       "get protocol: "},
      {"SetProtocol",
       [](auto& c, auto& ctx) { return Done(c.SetProtocol(ctx, "p", "text")); },
       "PUT", "/protocol?project=p", R"({"content":"text"})", 204, "", "ok",
       ""},
      {"SetFact",
       [](auto& c, auto& ctx) { return Done(c.SetFact(ctx, "p", "k", "v")); },
       "PUT", "/facts", R"({"project":"p","key":"k","value":"v"})", 204, "",
       "ok", ""},
      {"GetFact empty key still sent",
       [](auto& c, auto& ctx) { return c.GetFact(ctx, "", ""); }, "GET",
       "/facts?key=", std::nullopt, 200, R"({"value":"v"})", "v", "get fact: "},
      {"GetFact key and project",
       [](auto& c, auto& ctx) { return c.GetFact(ctx, "p", "k"); }, "GET",
       "/facts?key=k&project=p", std::nullopt, 200, R"({"value":"v"})", "v",
       "get fact: "},
      {"ListFacts",
       [](auto& c, auto& ctx) { return Count(c.ListFacts(ctx, "")); }, "GET",
       "/facts", std::nullopt, 200, R"([{"key":"k"}])", "1", "list facts: "},
      {"ListFacts project",
       [](auto& c, auto& ctx) { return Count(c.ListFacts(ctx, "p")); }, "GET",
       "/facts?project=p", std::nullopt, 200, "[]", "0", "list facts: "},
      {"ListJobs",
       [](auto& c, auto& ctx) { return Count(c.ListJobs(ctx, "h", "p")); },
       "GET", "/jobs?host=h&project=p", std::nullopt, 200, "[]", "0",
       "list jobs: "},
      {"SetJob", [job](auto& c, auto& ctx) { return Done(c.SetJob(ctx, job)); },
       "POST", "/jobs", Dump(record::ToJson(job)), 204, "", "ok", ""},
      {"DeleteJob",
       [](auto& c, auto& ctx) {
         // A space in a path segment is escaped as "%20", whereas the query values above use "+".
         return Done(c.DeleteJob(ctx, "nightly build"));
       },
       "DELETE", "/jobs/nightly%20build", std::nullopt, 204, "", "ok", ""},
  };
}

// RunCases also replays every row against a 409 and a 404 answer, so each row checks success,
// refusal text and not-found identity.
TEST(MethodsTest, TasksMessagesWorkersProjects) { RunCases(TaskCases()); }

// A typed id stays one segment of its own route. The coordinator's router
// resolves dot segments after decoding and answers with a redirect to the
// cleaned path; that redirect turns any method into a GET without a body,
// so a typed id can never write to another route.
TEST(MethodsTest, PathValuesStayOneSegment) {
  // Only the first request's method and target matter here; whatever the call returns is not
  // checked.
  struct Case {
    const char* name;
    Call call;
    std::string want_method;
    std::string want_target;
  };
  const Case cases[] = {
      {"slashes and dot segments",
       [](auto& c, auto& ctx) {
         // Every slash in the id is escaped, so the literal dots sit inside one segment and cannot
         // climb the path.
         return Done(c.RevokeToken(ctx, "x/../../tasks"));
       },
       "DELETE", "/tokens/x%2F..%2F..%2Ftasks"},
      {"a query and a fragment",
       [](auto& c, auto& ctx) { return Done(c.RevokeToken(ctx, "a?b#c")); },
       "DELETE", "/tokens/a%3Fb%23c"},
      // Sent as literal dots, the transport itself would resolve them and
      // post to /claim.
      {"a dot-dot id",
       [](auto& c, auto& ctx) { return Done(c.ClaimTask(ctx, "..", "w")); },
       "POST", "/tasks/%2E%2E/claim"},
      {"a dot id",
       [](auto& c, auto& ctx) { return Done(c.DeleteWorker(ctx, ".")); },
       "DELETE", "/workers/%2E"},
      {"a heartbeat id",
       [](auto& c, auto& ctx) {
         // "../tasks" becomes "..%2Ftasks", a single segment that is not a dot segment, so its
         // dots can stay literal.
         return Done(c.Heartbeat(ctx, "../tasks", "idle", std::nullopt, ""));
       },
       "POST", "/workers/..%2Ftasks/heartbeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // Every request gets 204, including any that follow a redirect, so each call finishes without
    // error.
    server.SetDefault({.status = 204});
    auto got = c.call(NewClient(server.URL(), "tok"), Context());
    auto reqs = server.Requests();
    // At least one request must arrive, and the first must carry the typed id as one escaped
    // segment.
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.want_method);
    EXPECT_EQ(reqs[0].target, c.want_target);
    // Any later requests come from following a redirect and must be bodiless GETs, so no write can
    // reach another route.
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "GET") << reqs[i].target;
      EXPECT_EQ(reqs[i].body, "");
    }
  }
}

// The task is found by fetching the whole listing rather than a single-task route.
TEST(MethodsTest, GetTaskSearchesTheListing) {
  FakeServer server;
  server.SetDefault(
      {.status = 200,
       .body =
           R"([{"id":"abc","status":"queued"},{"id":"ABCD","status":"done"}])"});
  Client client = NewClient(server.URL(), "tok");
  // The match is exact: "abc" picks the first row and is not confused with "ABCD".
  auto t = client.GetTask(Context(), "abc");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->status, "queued");
  // The listing is fetched without filters, so the target is plain "/tasks".
  EXPECT_EQ(server.Requests().at(0).target, "/tasks");

  // Case-sensitive: "ABC" matches neither row, and this not-found is the
  // client's own, not a 404.
  auto missing = client.GetTask(Context(), "ABC");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task ABC not found");
  // The not-found error is produced by the client itself, so it does not carry ErrNotFound.
  EXPECT_FALSE(base::Is(missing.error(), ErrNotFound));

  server.SetDefault({.status = 500, .body = "db locked"});
  auto failed = client.GetTask(Context(), "abc");
  ASSERT_FALSE(failed);
  // A failing listing surfaces with the listing's own "list tasks: " prefix and the server's text,
  // not with a task-specific prefix.
  EXPECT_EQ(failed.error().text(), "list tasks: GET /tasks: 500: db locked");
}

// A 200 reply with the wrong JSON shape must fail. The error text is the method's prefix, then
// "decode <method> <target> response: ", then the decoder's text.
TEST(MethodsTest, DecodeFailuresNameTheCall) {
  struct Case {
    const char* name;
    Call call;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      // The facts route answers a list for an empty key.
      {"GetFact with an empty key",
       [](auto& c, auto& ctx) { return c.GetFact(ctx, "", ""); },
       R"([{"key":"k","value":"v"}])",
       "get fact: decode GET /facts?key= response: json: cannot unmarshal "
       "array into Go value "
       "of type Fact"},
      {"a list route answering an object",
       [](auto& c, auto& ctx) { return Count(c.ListWorkers(ctx)); },
       R"({"id":"w"})",
       "list workers: decode GET /workers response: json: cannot unmarshal "
       "object into Go value "
       "of type []Worker"},
      {"a free map answered with a list",
       [](auto& c, auto& ctx) {
         // GetForge adds no prefix, so its error starts directly with "decode".
         return Show(c.GetForge(ctx, ""), [](auto&) { return std::string(); });
       },
       "[]",
       "decode GET /integrations/forge response: json: cannot unmarshal array "
       "into Go value of "
       "type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault({.status = 200, .body = c.reply});
    // An empty token is enough here, because these cases only look at the decode error, not at the
    // request headers.
    auto got = c.call(NewClient(server.URL(), ""), Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kelvo::apiclient::methods_test
