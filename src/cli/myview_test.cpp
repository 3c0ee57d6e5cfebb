/*
 * Tests myViewWithOpts against a scripted fake coordinator. The fixture fills vectors of workers,
 * tasks, messages and pipelines. It serves the last three as fixed JSON bodies that Serve
 * installs. It answers GET /tasks live from tasks_, filtered by the status query. Each test sets
 * its data, calls Serve again when it changed the static listings, runs View and checks the
 * printed text, the error and the requests the server recorded.
 */
#include "cli/myview.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cli/cmd_test_util.h"
#include "net/json_response.h"
#include "net/response.h"
#include "record/message.h"
#include "record/pipeline.h"
#include "record/task.h"
#include "record/worker.h"

namespace kelvo::cli {
namespace {

// The fake clock is set to this, so kNow - 3600 is exactly one hour old and counts as stale, while
// kNow - 3599 does not.
constexpr int64_t kNow = 1700000000;

// The id is the name. The role key is written only when the role is non-empty, so Holder("a", "",
// {}) has no role and is left out of the known roles.
record::Worker Holder(std::string name, std::string role,
                      std::vector<std::string> caps) {
  record::Worker w;
  w.id = name;
  w.name = std::move(name);
  w.capabilities = record::StrList(std::move(caps));
  w.metadata = record::JSONMap::Empty();
  if (!role.empty()) w.metadata["role"] = std::move(role);
  return w;
}

record::Task MakeTask(std::string id, std::string status, std::string brief,
                      int64_t created, std::vector<std::string> caps = {},
                      std::string result_ref = "") {
  record::Task t;
  t.id = std::move(id);
  t.status = std::move(status);
  t.brief = std::move(brief);
  t.created = created;
  t.required_caps = record::StrList(std::move(caps));
  t.result_ref = std::move(result_ref);
  return t;
}

// Serializes each item through record::ToJson in vector order. The view prints in listing order,
// so the order here is the order expected in the output.
template <typename T>
std::string ListJson(const std::vector<T>& items) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const T& item : items) arr.push_back(record::ToJson(item));
  return arr.dump();
}

// A coordinator whose listings the test scripts; GET /tasks answers by its
// status query, and a status mapped to a code other than 200 fails.
class MyViewTest : public CmdTest {
 protected:
  // The /tasks handler reads tasks_ and task_failures_ when each request arrives, so changing
  // either takes effect without calling Serve again.
  void SetUp() override {
    CmdTest::SetUp();
    clock_.SetUnix(kNow);
    server_.OnHandler("GET /tasks", [this](net::ResponseWriter& w,
                                           net::ServerRequest& r) {
      std::string status(r.QueryValue("status"));
      // operator[] inserts 0 for an unknown status, and 0 means answer normally. The key "" makes
      // only the request with no status query fail.
      if (int code = task_failures_[status]; code != 0) {
        net::WriteError(w, code, "listing broke");
        return;
      }
      std::vector<record::Task> out;
      for (const record::Task& t : tasks_) {
        // An empty status is the unfiltered listing, which returns every task.
        if (status.empty() || t.status == status) out.push_back(t);
      }
      net::WriteJSON(w, 200, nlohmann::ordered_json::parse(ListJson(out)));
    });
    // Installs empty listings, so a test that scripts nothing still gets 200 with empty arrays.
    Serve();
  }

  // Installs the scripted workers, messages and pipelines.
  void Serve() {
    // The body is built now, so a later change to workers_, messages_ or pipelines_ needs another
    // Serve.
    server_.On("GET /workers", {.body = ListJson(workers_)});
    server_.On("GET /messages", {.body = ListJson(messages_)});
    server_.On("GET /pipelines", {.body = ListJson(pipelines_)});
  }

  // The client has an empty token. The stream override covers output written through Out and Err,
  // while `out` is also passed to the view directly.
  CmdRun View(const Args& args) {
    apiclient::Client client = apiclient::NewClient(server_.URL(), "");
    std::ostringstream out, err;
    std::istringstream in;
    StreamsOverride io(&in, &out, &err);
    base::Status st = myViewWithOpts(base::Context(), client, args, out);
    return CmdRun{std::move(st), out.str(), err.str()};
  }

  base::FakeClock clock_;
  // Members initialize in declaration order, so clock_ must stay declared above this override that
  // points at it.
  ClockOverride clock_override_{&clock_};
  std::vector<record::Worker> workers_;
  std::vector<record::Task> tasks_;
  std::vector<record::Message> messages_;
  std::vector<record::Pipeline> pipelines_;
  // Task status to HTTP code; 0 or absent serves the listing.
  std::map<std::string, int> task_failures_;
};

record::Message Msg(std::string id, std::string sender, std::string body) {
  record::Message m;
  m.id = std::move(id);
  m.sender = std::move(sender);
  m.body = std::move(body);
  return m;
}

record::Pipeline Approved(std::string parent, std::string tmpl) {
  record::Pipeline p;
  p.parent_task = std::move(parent);
  p.template_name = std::move(tmpl);
  p.status = "approved";
  return p;
}

// coder-1 is the first coder, so only "can-code" is offered. t-gpu is therefore not claimable even
// though coder-2 offers "gpu".
TEST_F(MyViewTest, PrintsEverySectionInOrderWithItsCutsAndMarks) {
  // The first holder of the role decides: the second offers "gpu" too.
  workers_ = {Holder("lead-1", "lead", {"can-plan"}),
              Holder("coder-1", "coder", {"can-code"}),
              Holder("coder-2", "coder", {"can-code", "gpu"})};
  const std::string brief70(70, 'a');
  // 71 characters but 72 bytes. Briefs of 70 characters print whole, and longer ones are cut to 67
  // characters plus "...".
  const std::string brief71 = std::string(68, 'b') + "é" + "c" + "d";  // 71
  tasks_ = {
      MakeTask("t-old", "queued", brief71, kNow - 3600),
      MakeTask("t-gpu", "queued", "needs a gpu", kNow, {"gpu"}),
      MakeTask("t-new", "queued", brief70, kNow - 3599, {"can-code"}),
      MakeTask("t-done", "done", "landed", kNow),
      MakeTask("t-failed", "failed", "x", kNow, {},
               "review rejected after max attempts"),
      MakeTask("t-blocked", "blocked", "x", kNow),
      MakeTask("f-timeout", "failed", "x", kNow, {},
               "execute: Post \"http://m/v1\": context deadline exceeded"),
      MakeTask("f-git", "failed", "x", kNow, {}, "fetch origin/main failed"),
  };
  // m-2 has 61 characters and is cut to 57 plus "...". m-1 has 60 characters in 61 bytes and
  // prints whole, so the 60 limit counts characters. The messages keep listing order, not id
  // order.
  messages_ = {Msg("m-2", "lead-1", std::string(61, 'm')),
               Msg("m-1", "lead-1", std::string(59, 'n') + "ü")};
  // The pipelines of t-done and t-failed are dropped. t-blocked stays, and so does t-gone, whose
  // parent is in no listing.
  pipelines_ = {Approved("t-done", "draft-review"),
                Approved("t-failed", "draft-review"),
                Approved("t-blocked", "execute-review"),
                Approved("t-gone", "draft-review")};
  Serve();

  // Of the failed tasks, only those whose result_ref maps to an operational reason appear. "review
  // rejected..." does not.
  CmdRun r = View({"--role", "coder"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out,
            "CLAIMABLE TASKS\n"
            "  t-old  " + std::string(67, 'b') + "... [STALE]\n"
            "  t-new  " + brief70 + "\n"
            "UNACKED MESSAGES\n"
            "  m-2  from lead-1  " + std::string(57, 'm') + "...\n"
            "  m-1  from lead-1  " + std::string(59, 'n') + "ü\n"
            "AWAITING LAND\n"
            "  t-blocked  execute-review\n"
            "  t-gone  draft-review\n"
            "OPERATIONAL FAILURES\n"
            "  f-timeout  provider timeout\n"
            "  f-git  git fetch failed\n");
}

// The request order is fixed. --project is added only to the queued tasks, failed tasks and
// messages. The workers, pipelines and unfiltered task listings go without it.
TEST_F(MyViewTest, TheProjectScopesEveryListingButPipelines) {
  workers_ = {Holder("coder-1", "coder", {})};
  Serve();
  CmdRun r = View({"--role", "coder", "--project", "web"});
  ASSERT_TRUE(r.status) << r.Error();
  // A section with no rows prints no header either.
  EXPECT_EQ(r.out, "") << "every section empty prints nothing";

  std::vector<std::string> targets;
  for (const auto& req : server_.Requests()) targets.push_back(req.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/workers",
                         "/tasks?project=web&status=queued",
                         "/messages?project=web&to=coder&unacked=1",
                         "/pipelines?status=approved",
                         "/tasks",
                         "/tasks?project=web&status=failed",
                     }));
}

// Covers refusals before any request (a missing --role) and after the worker listing. In the
// second case each failing listing must leave the output empty and fail with its own prefix.
TEST_F(MyViewTest, RefusalsAndFailedListings) {
  struct Case {
    std::string name;
    std::vector<record::Worker> workers;
    Args args;
    std::string failing;  // a task status or path made to fail
    std::string want_error;
    bool want_requests;
  };
  const std::vector<record::Worker> held = {
      Holder("a", "", {}), Holder("b", "lead", {}), Holder("c", "coder", {}),
      Holder("d", "lead", {})};
  const std::vector<Case> cases = {
      {"no role", held, {}, "", "myview: --role is required (e.g. --role lead)",
       false},
      {"role held by nobody", held, {"--role", "reviewer"}, "",
       "myview: no registered worker holds role \"reviewer\"; known roles: "
       "lead, coder",
       true},
      {"no roles at all", {Holder("a", "", {})}, {"--role", "lead"}, "",
       "myview: no registered worker holds role \"lead\"; known roles: "
       "(none registered)",
       true},
      {"queued listing fails", held, {"--role", "lead"}, "queued",
       "list tasks", true},
      {"failed listing fails", held, {"--role", "lead"}, "failed",
       "list tasks", true},
      {"pipelines fail", held, {"--role", "lead"}, "/pipelines",
       "list pipelines", true},
      {"messages fail", held, {"--role", "lead"}, "/messages", "inbox", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are cleared per case, so the last check sees only this case's traffic.
    server_.ClearRequests();
    workers_ = c.workers;
    tasks_ = {MakeTask("t-1", "queued", "claimable", kNow)};
    task_failures_.clear();
    Serve();
    // A leading "/" names a whole path answered with 500. Any other non-empty value is a task
    // status that the handler fails.
    if (c.failing.starts_with("/")) {
      server_.On("GET " + c.failing, {.status = 500, .body = "broke\n"});
    } else if (!c.failing.empty()) {
      task_failures_[c.failing] = 500;
    }
    CmdRun r = View(c.args);
    ASSERT_FALSE(r.status);
    // Only the start of the error is checked, since the wrapped server error follows it.
    EXPECT_TRUE(r.Error().starts_with(c.want_error)) << r.Error();
    EXPECT_EQ(r.out, "") << "a failed listing prints nothing";
    EXPECT_EQ(server_.Requests().empty(), !c.want_requests);
  }
}

// A failing unfiltered task listing does not fail the command. With no task statuses known,
// t-done's approved pipeline is listed as awaiting land.
TEST_F(MyViewTest, AFailedListingOfAllTasksStillShowsTheApprovedPipelines) {
  workers_ = {Holder("c", "coder", {})};
  tasks_ = {MakeTask("t-done", "done", "x", kNow)};
  pipelines_ = {Approved("t-done", "draft-review")};
  Serve();
  task_failures_[""] = 500;
  CmdRun r = View({"--role", "coder"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "AWAITING LAND\n  t-done  draft-review\n");
}

}  // namespace
}  // namespace kelvo::cli
