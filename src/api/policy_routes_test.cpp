/*
 * Drives the budget, policy and land-policy routes through the fixture's Call and checks each
 * status and, where given, the exact reply body. The first test walks one table of requests in
 * order, so each row sees the state the rows above it left. That state goes from nothing stored,
 * through writes and their reads, to deletes that bring back the unconfigured replies. The second
 * test writes ledger rows straight through the store and sets a budget over HTTP. It checks the
 * month-to-date spend and percentage, then which token roles each route accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "api/http_test_fixture.h"
#include "base/clock.h"
#include "record/ledger.h"
#include "record/task.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class PolicyRoutesTest : public HTTPTest {};

// Rows are not independent: a read expects what the writes above it stored, so moving or removing
// a row changes what later rows must expect.
TEST_F(PolicyRoutesTest, RepliesAndRefusalsAsRawBodies) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;  // the exact body without its line feed
  };
  // The early DELETE rows run before anything is stored and still expect 204, so deleting an
  // absent setting is not an error.
  const Case cases[] = {
      // Nothing stored yet.
      {"GET", "/budget?project=p", "", 200,
       R"({"configured":false,"project":"p"})"},
      {"GET", "/policy", "", 200,
       R"({"configured":false,"localOnly":false,"project":"default"})"},
      {"GET", "/land-policy?project=p", "", 200,
       R"({"allowedLanders":null,"configured":false,"minApprovers":0,"project":"p"})"},
      {"GET", "/runner/policy?project=p", "", 200,
       R"({"commandMode":"","allowedCommands":null})"},
      {"DELETE", "/budget?project=p", "", 204, ""},
      {"DELETE", "/policy?project=p", "", 204, ""},
      {"DELETE", "/land-policy?project=p", "", 204, ""},
      // Writes echo the request, the project defaulted.
      {"POST", "/budget", R"({"monthlyLimit":-3.5,"alertPct":0})", 200,
       R"({"monthlyLimit":-3.5,"project":"default"})"},
      {"GET", "/budget", "", 200,
       R"({"alertPct":80,"configured":true,"hardStop":false,"monthlyLimit":-3.5,"pctUsed":0,)"
       R"("project":"default","spentMTD":0})"},
      {"POST", "/policy", R"({"project":"p","commandMode":"Strict"})", 400,
       R"(set project policy: unknown command mode "Strict" (want "strict" or empty for permissive))"},
      {"POST", "/policy",
       R"({"project":"p","commandMode":"strict","allowedCommands":[]})", 400,
       "set project policy: strict mode with an empty allowlist would refuse "
       "every command for "
       R"(project "p" — pass --allow-command, or leave the mode permissive)"},
      {"POST", "/policy", R"({"project":"p","localOnly":true})", 200,
       R"({"localOnly":true,"project":"p"})"},
      {"GET", "/policy?project=p", "", 200,
       R"({"configured":true,"localOnly":true,"project":"p"})"},
      {"GET", "/runner/policy?project=p", "", 200,
       R"({"commandMode":"","allowedCommands":[]})"},
      {"POST", "/policy",
       R"({"project":"s","commandMode":"strict","allowedCommands":["go","make"]})",
       200, R"({"localOnly":false,"project":"s"})"},
      {"GET", "/runner/policy?project=s", "", 200,
       R"({"commandMode":"strict","allowedCommands":["go","make"]})"},
      {"POST", "/land-policy",
       R"({"project":"p","minApprovers":0,"allowedLanders":[" alice ","","ops","a,b"]})",
       200, R"({"minApprovers":0,"project":"p"})"},
      {"GET", "/land-policy?project=p", "", 200,
       R"({"allowedLanders":["alice","ops","a","b"],"configured":true,"minApprovers":1,"project":"p"})"},
      {"DELETE", "/land-policy?project=p", "", 204, ""},
      {"GET", "/land-policy?project=p", "", 200,
       R"({"allowedLanders":null,"configured":false,"minApprovers":0,"project":"p"})"},
      {"DELETE", "/policy?project=p", "", 204, ""},
      {"GET", "/runner/policy?project=p", "", 200,
       R"({"commandMode":"","allowedCommands":null})"},
      {"POST", "/budget", "{", 400, ""},
      {"POST", "/land-policy", R"({"minApprovers":"two"})", 400, ""},
  };
  // Every row is sent with the admin token, so these rows test replies, not access; access is
  // checked in the next test.
  for (const Case& c : cases) {
    HTTPReply reply = Call(c.method, c.target, admin_, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << c.body << ": " << reply.body;
    // Rows with an empty expected reply check only the status: the 204 rows and the two
    // malformed-body 400 rows, whose error text is not pinned.
    if (!c.reply.empty()) {
      // Reply bodies end with a line feed that the table leaves out, so it is appended before
      // comparing.
      EXPECT_EQ(reply.body, c.reply + "\n")
          << c.method << " " << c.target << " " << c.body;
    }
  }
}

// Spend is summed from ledger rows of the project's tasks, so a project and a task must exist
// before ledger rows can point at one.
TEST_F(PolicyRoutesTest, BudgetReportsTheMonthsSpendAgainstItsLimit) {
  ASSERT_TRUE(store_->CreateProject(ctx_, "p"));
  record::Task t;
  t.brief = "b";
  t.type = "execute";
  t.project = "p";
  auto id = store_->CreateTask(ctx_, t);
  ASSERT_TRUE(id) << id.error().text();
  // Ledger timestamps are Unix seconds, taken from the fixture's clock so the month boundary is
  // decided by the same clock the server reads.
  const int64_t now = base::ToUnix(clock_.Now());
  // Two rows this month; one from well before the month began is not counted.
  for (auto [cost, ts] :
       {std::pair{10.0, now}, {2.5, now - 60}, {100.0, now - 90 * 86400}}) {
    record::LedgerEntry e;
    e.task_id = *id;
    e.cost = cost;
    e.ts = ts;
    ASSERT_TRUE(store_->AddLedger(ctx_, e));
  }

  // A limit of 50 against the 12.5 spent gives 12.5 / 50 = 25 percent used, checked below.
  ASSERT_EQ(
      Call("POST", "/budget", admin_,
           R"({"project":"p","monthlyLimit":50,"alertPct":90,"hardStop":true})")
          .status,
      200);
  HTTPReply reply = Call("GET", "/budget?project=p", admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The spend is 10.0 + 2.5; the row from ninety days ago adds nothing.
  EXPECT_EQ(reply.json()["spentMTD"], 12.5);
  EXPECT_EQ(reply.json()["pctUsed"], 25.0);
  EXPECT_EQ(reply.json()["alertPct"], 90);
  EXPECT_EQ(reply.json()["hardStop"], true);

  // A limit of 0 means none: nothing is used up, whatever was spent.
  ASSERT_EQ(
      Call("POST", "/budget", admin_, R"({"project":"p","monthlyLimit":0})")
          .status,
      200);
  // Spend is still 12.5 after the limit goes to 0, but pctUsed reads 0 rather than a division by
  // zero.
  reply = Call("GET", "/budget?project=p", admin_);
  EXPECT_EQ(reply.json()["pctUsed"], 0.0);
  EXPECT_EQ(reply.json()["spentMTD"], 12.5);

  // The routes are the administrator's; runners read their command policy.
  const std::string user = MakeToken("user");
  const std::string runner = MakeToken("runner");
  // A user token is refused on both reading and writing routes, while a runner token may read its
  // command policy.
  EXPECT_EQ(Call("GET", "/budget", user).status, 403);
  EXPECT_EQ(Call("POST", "/policy", user, "{}").status, 403);
  EXPECT_EQ(Call("GET", "/runner/policy", runner).status, 200);
}

}  // namespace
}  // namespace kelvo::api
