/*
 * Exercises the SCIM user routes through the HTTP fixture, sending every call with the admin
 * token, plus the filter parser and `ScimTruthy` directly. `ScimTest` adds three helpers over
 * `Call`: `Scim` sends a request and expects a JSON reply, `Create` posts a user and expects 201,
 * and `Active` reads a user's active flag back. The tests cover creation and its case-folded
 * duplicates, list filters, error records, how PATCH, PUT and DELETE move the active flag, and the
 * end of a live session once the account is deactivated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "api/scim.h"
#include "base/format.h"
#include "net/urlencoded.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class ScimTest : public HTTPTest {
 protected:
  // Every SCIM reply, error records included, must be `application/json`, so each test checks this
  // through the helper.
  HTTPReply Scim(std::string_view method, std::string_view target,
                 std::string_view body = "") {
    HTTPReply r = Call(method, target, admin_, body);
    EXPECT_EQ(r.content_type, "application/json") << method << " " << target;
    return r;
  }
  // `extra` is spliced in right after the quoted name, so it must begin with a comma:
  // `R"(,"active":false)"` gives `{"userName":"bob","active":false}`. An empty id is returned when
  // the reply has none.
  std::string Create(std::string_view user_name, std::string_view extra = "") {
    HTTPReply r = Scim("POST", "/scim/v2/Users",
                       base::Sprintf(R"({"userName":%q%s})", user_name, extra));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("id", "");
  }
  // A missing field reads as false, so a failed GET looks like an inactive user.
  bool Active(const std::string& id) {
    return Scim("GET", "/scim/v2/Users/" + id).json().value("active", false);
  }
};

TEST_F(ScimTest, CreateReadAndList) {
  HTTPReply created = Scim(
      "POST", "/scim/v2/Users",
      R"({"userName":"Ann@Example.com","name":{"givenName":" Ann","familyName":"Lee "}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json().value("id", "");
  // The reply must match byte for byte, trailing newline included. The name is lower-cased and
  // `displayName` is built from the trimmed given and family names, " Ann" and "Lee " giving "Ann
  // Lee". The id is known only from the reply, so it is spliced in.
  EXPECT_EQ(
      created.body,
      base::Sprintf(
          R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"id":%q,)"
          R"("userName":"ann@example.com","displayName":"Ann Lee","active":true,)"
          R"("meta":{"resourceType":"User"}})"
          "\n",
          id));
  // The same name again answers the existing user untouched.
  HTTPReply again = Scim(
      "POST", "/scim/v2/Users",
      R"({"userName":"ANN@example.com","displayName":"Other","active":false})");
  // 200 rather than 201 marks an existing user; the new body's `displayName` and `active` are not
  // applied.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json().value("displayName", ""), "Ann Lee");
  EXPECT_TRUE(again.json().value("active", false));
  const std::string bob =
      Create("bob", R"(,"displayName":"Bob","active":false)");
  EXPECT_FALSE(Active(bob));

  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  // Listed in the order given, with an empty filter returning both users. Keywords and attribute
  // names are case-insensitive, outer blanks are ignored and the value may go unquoted. Any other
  // attribute, a bracket expression, an empty value or an operator other than eq gives an empty
  // list.
  for (const Case& c : std::vector<Case>{
           {"", {"ann@example.com", "bob"}},
           {"userName eq \"ANN@example.com\"", {"ann@example.com"}},
           {"  USERNAME EQ bob ", {"bob"}},
           {"userName eq \"nobody\"", {}},
           // Filters we cannot evaluate match nobody, never every account.
           {"externalId eq \"ann@example.com\"", {}},
           {"emails[value eq \"ann@example.com\"]", {}},
           {"userName eq \"\"", {}},
           {"userName sw \"a\"", {}},
       }) {
    // The filters hold spaces and quotes, so they must be escaped into the query.
    HTTPReply list =
        Scim("GET", "/scim/v2/Users?filter=" + net::QueryEscape(c.filter));
    ASSERT_EQ(list.status, 200);
    base::Json j = list.json();
    EXPECT_EQ(j["schemas"][0],
              "urn:ietf:params:scim:api:messages:2.0:ListResponse");
    // The default of -1 makes a missing `totalResults` fail, even for an empty case.
    EXPECT_EQ(j.value("totalResults", -1), static_cast<int>(c.want.size()))
        << c.filter;
    std::vector<std::string> got;
    for (const auto& u : j["Resources"]) got.push_back(u.value("userName", ""));
    EXPECT_EQ(got, c.want) << c.filter;
  }
}

TEST_F(ScimTest, ErrorsAreScimRecords) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/scim/v2/Users", R"({"displayName":"x"})", 400,
            "userName is required"},
           {"POST", "/scim/v2/Users", "{", 400, ""},
           {"POST", "/scim/v2/Users", R"({"userName":"x","active":"no"})", 400,
            ""},
           {"GET", "/scim/v2/Users/0000000000000000", "", 404,
            "user not found"},
           {"PUT", "/scim/v2/Users/0000000000000000", R"({"active":true})", 404,
            "user not found"},
           {"PATCH", "/scim/v2/Users/0000000000000000", R"({"Operations":[]})",
            404, "user not found"},
           {"DELETE", "/scim/v2/Users/0000000000000000", "", 404,
            "user not found"},
       }) {
    HTTPReply r = Scim(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    base::Json j = r.json();
    EXPECT_EQ(j["schemas"][0], "urn:ietf:params:scim:api:messages:2.0:Error");
    EXPECT_EQ(j.value("status", ""), std::to_string(c.status));
    if (!c.detail.empty()) {
      EXPECT_EQ(j.value("detail", ""), c.detail);
    }
    EXPECT_FALSE(j.value("detail", "").empty());
  }
  // Provisioning stays behind the admin role.
  EXPECT_EQ(Call("GET", "/scim/v2/Users", MakeToken("user")).status, 403);
  // A non-admin token gets 403; no token at all gets 401.
  EXPECT_EQ(Call("GET", "/scim/v2/Users", "").status, 401);
}

TEST_F(ScimTest, PatchPutAndDeleteMoveActiveAndEndSessions) {
  const std::string id = Create("carol");
  struct Step {
    std::string method, body;
    bool want_active;
  };
  // Op names and paths are case-insensitive, and "True"/"False" strings count as booleans. An op
  // without a path takes `active` from its value object and leaves it alone when the object has
  // none. Removing `active` keeps it true. The number 1 counts as false. Ops apply in order, so
  // the last one wins. PUT never renames.
  for (
      const Step& s : std::vector<Step>{
          {"PATCH",
           R"({"Operations":[{"op":"Replace","path":"active","value":"False"}]})",
           false},
          {"PATCH",
           R"({"Operations":[{"op":"replace","path":"ACTIVE","value":"True"}]})",
           true},
          {"PATCH", R"({"Operations":[{"op":"add","value":{"active":false}}]})",
           false},
          {"PATCH",
           R"({"Operations":[{"op":"replace","value":{"active":true}}]})",
           true},
          {"PATCH",
           R"({"Operations":[{"op":"replace","value":{"displayName":"x"}}]})",
           true},
          {"PATCH", R"({"Operations":[{"op":"remove","path":"active"}]})",
           true},
          {"PATCH",
           R"({"Operations":[{"op":"replace","path":"displayName","value":false}]})",
           true},
          {"PATCH",
           R"({"Operations":[{"op":"replace","path":"active","value":1}]})",
           false},
          {"PATCH",
           R"({"Operations":[{"op":"replace","path":"active","value":false},{"op":"replace","path":"active","value":true}]})",
           true},
          {"PUT", R"({"active":false,"userName":"renamed"})", false},
          {"PUT", R"({"displayName":"ignored"})", false},
          {"PUT", R"({"active":true})", true},
      }) {
    HTTPReply r = Scim(s.method, "/scim/v2/Users/" + id, s.body);
    ASSERT_EQ(r.status, 200) << s.body << ": " << r.body;
    // The default is the opposite of the wanted value, so a reply without `active` fails.
    EXPECT_EQ(r.json().value("active", !s.want_active), s.want_active)
        << s.body;
    EXPECT_EQ(Active(id), s.want_active) << s.body;
    EXPECT_EQ(r.json().value("userName", ""), "carol");
  }

  // A live session stops authenticating once SCIM deactivates the account.
  auto account = store_->GetAccount(ctx_, id);
  ASSERT_TRUE(account && account->has_value());
  // The session is made straight from the store for an hour, so only the SCIM deactivation can end
  // it.
  auto session = store_->CreateSessionToken(ctx_, **account, 3600);
  ASSERT_TRUE(session);
  EXPECT_EQ(Call("GET", "/session", session->token).status, 200);
  ASSERT_EQ(
      Scim("PATCH", "/scim/v2/Users/" + id,
           R"({"Operations":[{"op":"replace","path":"active","value":false}]})")
          .status,
      200);
  EXPECT_EQ(Call("GET", "/session", session->token).status, 401);

  // DELETE deactivates, twice alike, and the row stays.
  ASSERT_EQ(
      Scim("PATCH", "/scim/v2/Users/" + id,
           R"({"Operations":[{"op":"replace","path":"active","value":true}]})")
          .status,
      200);
  EXPECT_EQ(Call("DELETE", "/scim/v2/Users/" + id, admin_).status, 204);
  EXPECT_EQ(Call("DELETE", "/scim/v2/Users/" + id, admin_).status, 204);
  EXPECT_FALSE(Active(id));
  // Created again: the same inactive user comes back.
  HTTPReply back = Scim("POST", "/scim/v2/Users", R"({"userName":"carol"})");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.json().value("id", ""), id);
  EXPECT_FALSE(back.json().value("active", true));
}

// Only an attribute, a single space, "eq", a single space and a value is a userName filter. The
// attribute is case-insensitive and quotes around the value are stripped; other spacing or
// attributes give `kOther`, and blank input gives `kNone`. `ScimTruthy` accepts a true boolean or
// the string "TRUE" in any case. It rejects "yes", the number 1 and null.
TEST(ScimFilterTest, UserNameOrNothing) {
  struct Case {
    std::string filter;
    ScimFilter::Kind kind;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"", ScimFilter::kNone, ""},
           {"   ", ScimFilter::kNone, ""},
           {"userName eq \"a@b\"", ScimFilter::kUserName, "a@b"},
           {"username eq a", ScimFilter::kUserName, "a"},
           {"userName eq \"\"a\"\"", ScimFilter::kUserName, "a"},
           {"userName  eq a", ScimFilter::kOther, ""},
           {"userName eq   \"\"  ", ScimFilter::kOther, ""},
           {"externalId eq \"a\"", ScimFilter::kOther, ""},
           {"user", ScimFilter::kOther, ""},
       }) {
    ScimFilter f = ScimFilterUserName(c.filter);
    EXPECT_EQ(f.kind, c.kind) << c.filter;
    EXPECT_EQ(f.user_name, c.name) << c.filter;
  }
  EXPECT_TRUE(ScimTruthy(base::Json(true)));
  EXPECT_TRUE(ScimTruthy(base::Json("TRUE")));
  EXPECT_FALSE(ScimTruthy(base::Json("yes")));
  EXPECT_FALSE(ScimTruthy(base::Json(1)));
  EXPECT_FALSE(ScimTruthy(base::Json()));
}

}  // namespace
}  // namespace kelvo::api
