/*
 * Drives POST /tasks/{id}/claim and the related complete, fail and message routes over real HTTP
 * through the HTTPTest fixture, reading results back from GET /tasks and GET /messages.
 * ClaimRoutesTest registers a worker "seat" with a runner token and claims with a user token. It
 * checks the plain-text request refusals, the tier check by model or registered tier, and the JSON
 * 409 reasons. SessionActsAsItselfTest signs in accounts by bearer token or cookie and checks that
 * a login session acts only for its own worker name, while API tokens may name any worker. A
 * heartbeat that sets maxTier must come before the claims it affects.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/http_test_fixture.h"
#include "net/testkit.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class ClaimRoutesTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    runner_ = MakeToken("runner");
    user_ = MakeToken("user");
    // Register returns the worker's id, which claimed tasks later show as assignedWorker.
    seat_ = Register(runner_, "seat", R"(["can-execute"])");
  }

  // Claims go out on the user's API token, so the signed-in-session rule never applies in this
  // fixture.
  HTTPReply Claim(const std::string& task, std::string_view body) {
    return Call("POST", "/tasks/" + task + "/claim", user_, body);
  }

  // The heartbeat's maxTier becomes the worker's registered tier. The route uses it when no model
  // is named, and the eligibility check judges by it.
  void SetMaxTier(int tier) {
    ASSERT_EQ(Call("POST", "/workers/" + seat_ + "/heartbeat", runner_,
                   base::Sprintf(R"({"status":"idle","maxTier":%d})", tier))
                  .status,
              204);
  }

  std::string runner_, user_, seat_;
};

// Refusals on the merits are JSON; everything else is plain text.
TEST_F(ClaimRoutesTest, RefusalsAndTheirForms) {
  const std::string plain = AddTask(user_, R"({"brief":"p","type":"execute"})");
  struct Case {
    std::string task, body;
    int status;
    std::string reply;
  };
  // In order: an empty body, a worker of the wrong type, a blank name, and a padded name, which is
  // looked up as given, not trimmed. Then an unknown worker, and an unknown task, which is looked
  // up only after the worker is found.
  const Case cases[] = {
      {plain, "", 400, "EOF\n"},
      {plain, R"({"worker":5})", 400, ""},
      {plain, R"({"worker":"  "})", 400, "worker is required\n"},
      {plain, R"({"worker":" seat "})", 404, "worker  seat  is not registered\n"},
      {plain, R"({"worker":"ghost"})", 404, "worker ghost is not registered\n"},
      {"no-such-task", R"({"worker":"seat"})", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Claim(c.task, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // These refusals are plain text from WriteError; only refusals on the merits are JSON.
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.body;
    }
  }
  // The task is still queued after all of them.
  EXPECT_EQ(Call("GET", "/tasks?status=queued", user_).json().size(), 1u);
}

TEST_F(ClaimRoutesTest, TierOfModelOrWorker) {
  const std::string hard = AddTask(user_, R"({"brief":"h","type":"execute","complexity":60})");
  // Tier 45 against complexity 60, so a claim by the worker alone is refused at the route's own
  // check, labelled with the worker's name.
  SetMaxTier(45);

  HTTPReply reply = Claim(hard, R"({"worker":"seat"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.json()["error"], "worker seat (tier 45) cannot claim a task requiring tier 60");

  // A strong enough model passes the tier check, but the poll's rules still
  // judge the worker by its registered tier, inside the grace window.
  reply = Claim(hard, R"({"worker":"seat","model":"llama3:70b"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_TRUE(reply.json()["error"].get<std::string>().starts_with(
      "worker max tier 45 is below the task's complexity 60 and the task is still inside its "))
      << reply.body;

  // With the worker at 70, a named model replaces the worker's tier even when it is lower:
  // qwen2.5:32b counts as tier 45 and is refused under the model's label.
  SetMaxTier(70);
  reply = Claim(hard, R"({"worker":"seat","model":"qwen2.5:32b"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.json()["error"],
            "model qwen2.5:32b (tier 45) cannot claim a task requiring tier 60");
  // Each refusal has left the task queued.
  EXPECT_EQ(Call("GET", "/tasks?status=queued", user_).json().size(), 1u);

  // A strong enough model, on a worker whose registered tier of 70 also passes the eligibility
  // check, claims the task with a 204 and an empty body.
  reply = Claim(hard, R"({"worker":"seat","model":"claude-opus-4"})");
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  base::Json claimed = Call("GET", "/tasks?status=claimed", user_).json();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["id"], hard);
  EXPECT_EQ(claimed[0]["assignedWorker"], seat_);

  // Complexity 0 is open to a claimant of tier 0.
  SetMaxTier(0);
  // The task names no complexity, so the route's complexity > 0 guard skips the tier comparison.
  const std::string easy = AddTask(user_, R"({"brief":"e","type":"execute"})");
  EXPECT_EQ(Claim(easy, R"({"worker":"seat","model":"mistral"})").status, 204);
}

TEST_F(ClaimRoutesTest, EligibilityReasons) {
  // other can both execute and review, so it holds a task that seat then finds taken.
  const std::string other = Register(runner_, "other", R"(["can-execute","can-review"])");
  const std::string taken = AddTask(user_, R"({"brief":"t","type":"execute"})");
  ASSERT_EQ(Call("POST", "/tasks/" + taken + "/claim", user_, R"({"worker":"other"})").status,
            204);
  // One task per refusal reason: a task already claimed, a pipeline parent, a task needing
  // can-review (which seat lacks), and a task waiting on that review task.
  const std::string parent = AddTask(user_, R"({"brief":"p","pipeline":"execute-review"})");
  const std::string review = AddTask(user_, R"({"brief":"r","requiredCaps":["can-review"]})");
  const std::string blocked =
      AddTask(user_, base::Sprintf(R"({"brief":"d","deps":[%q]})", review));

  struct Case {
    std::string task;
    std::string error;
  };
  const Case cases[] = {
      {taken, "task is claimed, not queued"},
      {parent, "task is a pipeline parent, which is never dispatched to a runner"},
      {review, "worker lacks a required capability (task needs [can-review], worker has "
               "[can-execute])"},
      {blocked, "a dependency has not completed"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Claim(c.task, R"({"worker":"seat"})");
    EXPECT_EQ(reply.status, 409) << c.error;
    EXPECT_EQ(reply.content_type, "application/json");
    // The eligibility check's reason comes back unchanged inside a JSON error object.
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
  }
  // The task another worker holds is still its own.
  base::Json tasks = Call("GET", "/tasks?status=claimed", user_).json();
  // Only one task is claimed; every refused one kept its state.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["assignedWorker"], other);
}

// A login session acts only as its own username; API tokens keep naming
// whichever worker they serve. Every principal below has a registered
// worker of its own name (the username, or the token's name) and acts once
// for that name and once for the live worker "other".
class SessionActsAsItselfTest : public HTTPTest {
 protected:
  // The three ways a caller authenticates: a login session token sent as a bearer, the same kind
  // of token sent in the session cookie, or an API token.
  enum class Via { kSessionBearer, kSessionCookie, kToken };

  struct Caller {
    Via via;
    std::string role, name, secret;
  };

  void SetUp() override {
    HTTPTest::SetUp();
    runner_ = MakeToken("runner");
    other_ = Register(runner_, "other", R"(["can-execute"])");
  }

  // Makes a caller whose name is unique to its via and role, and registers a worker of that name,
  // so "own" always names a registered worker. Sessions get an account made by the admin plus a
  // login token. API tokens take MakeToken's name.
  Caller Make(Via via, const std::string& role) {
    Caller c{via, role, "", ""};
    if (via == Via::kToken) {
      c.name = role + "-token";  // MakeToken's name
      c.secret = MakeToken(role);
    } else {
      c.name = role + (via == Via::kSessionBearer ? "-bearer" : "-cookie");
      const std::string account = base::Sprintf(
          R"({"username":%q,"password":"password1","role":%q})", c.name, role);
      EXPECT_EQ(Call("POST", "/accounts", admin_, account).status, 200);
      HTTPReply login = Call(
          "POST", "/login", "",
          base::Sprintf(R"({"username":%q,"password":"password1"})", c.name));
      EXPECT_EQ(login.status, 200) << login.body;
      c.secret = login.json().value("token", "");
    }
    Register(runner_, c.name, R"(["can-execute"])");
    return c;
  }

  // Sends the secret either as the cookie or as the bearer header, never both, so each via is
  // tested alone.
  HTTPReply As(const Caller& c, const std::string& target,
               std::string_view body) {
    net::HeaderMap headers;
    if (c.via == Via::kSessionCookie) {
      headers.Set("Cookie", "kelvo_session=" + c.secret);
    } else {
      headers.Set("Authorization", "Bearer " + c.secret);
    }
    headers.Set("Content-Type", "application/json");
    auto r = net::testkit::Do(http_->Address(), "POST", target, body, headers);
    if (!r) {
      ADD_FAILURE() << target << ": " << r.error().text();
      return {};
    }
    return {r->status, r->body, std::string(r->headers.Get("Content-Type"))};
  }

  // A new queued task, claimed for `worker` by an API token when given.
  std::string Task(std::string_view worker = "") {
    // Tasks are made, and claimed when asked, with the admin's API token, which may name any
    // worker.
    const std::string id = AddTask(admin_, R"({"brief":"b","type":"execute"})");
    if (!worker.empty()) {
      EXPECT_EQ(Call("POST", "/tasks/" + id + "/claim", admin_,
                     base::Sprintf(R"({"worker":%q})", worker))
                    .status,
                204);
    }
    return id;
  }

  // Scans the whole task list; a missing id fails the test and yields null.
  base::Json Read(const std::string& task) {
    for (const base::Json& t : Call("GET", "/tasks", admin_).json()) {
      if (t["id"] == task) return t;
    }
    ADD_FAILURE() << "no task " << task;
    return {};
  }

  size_t MessageCount() {
    base::Json all = Call("GET", "/messages", admin_).json();
    // A non-array reply counts as no messages.
    return all.is_array() ? all.size() : 0;
  }

  std::string runner_, other_;
};

// Each row holds the expected statuses for acting under the caller's own name and under "other",
// for claim, complete, fail and send. Sessions of every role get 403 for "other". Tokens get
// whatever their role allows. The user role is refused completing and failing by the role check
// before any name rule.
TEST_F(SessionActsAsItselfTest, ClaimCompleteFailSendByCallerRoleAndName) {
  struct Pair {
    int own, other;
  };
  struct Row {
    Via via;
    std::string role;
    Pair claim, complete, fail, send;
  };
  // clang-format off
  const Row rows[] = {
      // A session of any role: its own name only; completing and failing
      // still need the runner role first.
      {Via::kSessionBearer, "user", {204, 403}, {403, 403}, {403, 403}, {200, 403}},
      {Via::kSessionBearer, "runner", {204, 403}, {204, 403}, {204, 403}, {200, 403}},
      {Via::kSessionBearer, "admin", {204, 403}, {204, 403}, {204, 403}, {200, 403}},
      {Via::kSessionCookie, "user", {204, 403}, {403, 403}, {403, 403}, {200, 403}},
      {Via::kSessionCookie, "runner", {204, 403}, {204, 403}, {204, 403}, {200, 403}},
      {Via::kSessionCookie, "admin", {204, 403}, {204, 403}, {204, 403}, {200, 403}},
      // API tokens name any worker, as runners, seats and the CLI do.
      {Via::kToken, "user", {204, 204}, {403, 403}, {403, 403}, {200, 200}},
      {Via::kToken, "runner", {204, 204}, {204, 204}, {204, 204}, {200, 200}},
      {Via::kToken, "admin", {204, 204}, {204, 204}, {204, 204}, {200, 200}},
  };
  // clang-format on
  for (const Row& row : rows) {
    const Caller c = Make(row.via, row.role);
    // Labels failures with the via as its enum number and the role.
    const std::string who =
        base::Sprintf("%d %s", static_cast<int>(row.via), row.role);
    const std::string role_refusal = "forbidden: requires role runner\n";
    for (bool own : {true, false}) {
      const std::string name = own ? c.name : "other";
      // Each pass of this loop works on fresh tasks, so an earlier claim cannot leak into a later
      // check.
      const std::string at = who + (own ? " own" : " other");

      // Claim: refused claims leave the task queued for anyone.
      const std::string queued = Task();
      HTTPReply reply = As(c, "/tasks/" + queued + "/claim",
                           base::Sprintf(R"({"worker":%q})", name));
      const int claim = own ? row.claim.own : row.claim.other;
      EXPECT_EQ(reply.status, claim) << at << ": " << reply.body;
      if (claim == 403) {
        EXPECT_EQ(reply.body, base::Sprintf("a signed-in session claims only "
                                            "for its own worker %q, not for "
                                            "\"other\"\n",
                                            c.name))
            << at;
      }
      // A refused claim leaves the task queued for anyone.
      EXPECT_EQ(Read(queued)["status"], claim == 204 ? "claimed" : "queued")
          << at;

      // Complete and fail a task the named worker holds.
      for (const bool complete : {true, false}) {
        const Pair& want = complete ? row.complete : row.fail;
        const int status = own ? want.own : want.other;
        // The task is first claimed for the named worker by the admin token, so the caller acts on
        // a task that worker holds.
        const std::string held = Task(name);
        reply = As(c, "/tasks/" + held + (complete ? "/complete" : "/fail"),
                   complete ? R"({"resultRef":"r"})" : R"({"reason":"r"})");
        EXPECT_EQ(reply.status, status)
            << at << (complete ? " complete" : " fail") << ": " << reply.body;
        if (status == 403) {
          // A user-role caller is stopped by the role check, with the same text for its own name
          // and for other; other roles fall through to the session rule.
          EXPECT_EQ(
              reply.body,
              row.role == "user"
                  ? role_refusal
                  : base::Sprintf(
                        "a signed-in session %s only tasks claimed by its own "
                        "worker %q\n",
                        complete ? "completes" : "fails", c.name))
              << at;
        }
        // Only a 204 changes the task, to done or to failed.
        const std::string after = status != 204 ? "claimed"
                                  : complete    ? "done"
                                                : "failed";
        EXPECT_EQ(Read(held)["status"], after) << at;
      }

      // Send as the name.
      const size_t before = MessageCount();
      reply = As(c, "/messages",
                 base::Sprintf(R"({"sender":%q,"recipient":"all","body":"hi"})",
                               name));
      const int send = own ? row.send.own : row.send.other;
      EXPECT_EQ(reply.status, send) << at << " send: " << reply.body;
      if (send == 403) {
        EXPECT_EQ(
            reply.body,
            base::Sprintf(
                "a signed-in session sends messages only as its own name %q, "
                "not as \"other\"\n",
                c.name))
            << at;
      }
      // Sending is counted by the size of the message list, since a send answers 200 rather than
      // 204.
      EXPECT_EQ(MessageCount(), before + (send == 200 ? 1 : 0)) << at;
    }
  }
}

// The other refusals keep their order around the session check, and a task
// counts as the session's as the my-work board counts it.
TEST_F(SessionActsAsItselfTest, OrderAndTheBoardsRule) {
  // Signed in as "runner-bearer", whose worker is registered.
  const Caller own = Make(Via::kSessionBearer, "runner");
  const std::string missing = "no-such-task";
  // A session whose username no worker carries.
  ASSERT_EQ(
      Call("POST", "/accounts", admin_,
           R"({"username":"nobody","password":"password1","role":"runner"})")
          .status,
      200);
  HTTPReply login = Call("POST", "/login", "",
                         R"({"username":"nobody","password":"password1"})");
  // A runner session whose username no worker carries.
  const Caller nobody{Via::kSessionBearer, "runner", "nobody",
                      login.json().value("token", "")};

  const std::string queued = Task();
  const std::string others = Task("other");
  // Assigned to the username itself rather than to a worker id.
  const std::string by_name = AddTask(
      admin_,
      R"({"brief":"n","type":"execute","status":"claimed","assignedWorker":"nobody"})");

  struct Case {
    const Caller* caller;
    std::string target, body;
    int status;
    std::string reply;
  };
  const std::string not_held =
      "a signed-in session completes only tasks claimed by its own worker "
      "\"nobody\", and no "
      "worker of that name is registered\n";
  // The order these cases pin for claims: a blank worker is a 400 before the session rule. The
  // session's own name on a missing task reaches the task lookup (404), but a foreign name is a
  // 403 before it. An unregistered own name is a 404. For complete, a bad body is a 400 and a
  // missing task a 404 with its own text. A task the caller doesn't hold is a 403, and nobody may
  // complete only the task held under its username. A message with no sender counts as a foreign
  // name.
  const Case cases[] = {
      {&own, "/tasks/" + queued + "/claim", R"({"worker":" "})", 400,
       "worker is required\n"},
      {&own, "/tasks/" + missing + "/claim", R"({"worker":"runner-bearer"})",
       404, "404 page not found\n"},
      {&own, "/tasks/" + missing + "/claim", R"({"worker":"ghost"})", 403,
       "a signed-in session claims only for its own worker \"runner-bearer\", "
       "not for "
       "\"ghost\"\n"},
      {&nobody, "/tasks/" + queued + "/claim", R"({"worker":"nobody"})", 404,
       "worker nobody is not registered\n"},
      {&own, "/tasks/" + queued + "/complete", "{", 400, ""},
      {&own, "/tasks/" + missing + "/complete", "{}", 404, "not found\n"},
      {&own, "/tasks/" + missing + "/fail", "{}", 404, "not found\n"},
      {&own, "/tasks/" + queued + "/complete", "{}", 403,
       "a signed-in session completes only tasks claimed by its own worker "
       "\"runner-bearer\"\n"},
      {&nobody, "/tasks/" + others + "/complete", "{}", 403, not_held},
      {&nobody, "/tasks/" + by_name + "/complete", "{}", 204, ""},
      {&own, "/messages", R"({"recipient":"all","body":"x"})", 403,
       "a signed-in session sends messages only as its own name "
       "\"runner-bearer\", not as "
       "\"\"\n"},
      {&own, "/messages", "[", 400, ""},
  };
  for (const Case& c : cases) {
    HTTPReply reply = As(*c.caller, c.target, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.target << " " << c.body << ": " << reply.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply) << c.target << " " << c.body;
    }
  }
  // Only the task held under the username changed; the queued task and other's task kept their
  // state.
  EXPECT_EQ(Read(queued)["status"], "queued");
  EXPECT_EQ(Read(others)["status"], "claimed");
  EXPECT_EQ(Read(by_name)["status"], "done");
}

}  // namespace
}  // namespace kelvo::api
