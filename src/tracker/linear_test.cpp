/*
 * Checks the linear provider two ways. The shared conformance rows fix every GraphQL request body
 * byte for byte. A fake server's recorded bodies are also parsed back into GraphQL string
 * literals, to show that values survive escaping. Settings and Post pin the /graphql endpoint path
 * and the raw token as the expected Authorization value.
 */
#include "tracker/linear.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/testkit.h"
#include "tracker/conformance_test_util.h"
#include "tracker/graphql_test_util.h"

namespace kelvo::tracker::linear_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

Config Settings(std::string label = "") {
  return {.provider = "linear",
          .base_url = "{base}/graphql",
          .token = "lin_api_tok",
          .label = std::move(label)};
}

// target defaults to /graphql, and the trailing-slash row passes its own.
WantRequest Post(std::string body, std::string target = "/graphql") {
  return {"POST", std::move(target), "lin_api_tok", "application/json",
          std::move(body)};
}

TEST(LinearProviderTest, Conformance) {
  // The body is a JSON object whose "query" string holds the document, so quotes inside the
  // document appear as \" in these texts.
  const std::string search =
      R"({"query":"query { issues { nodes { id title state { name } } } }"})";
  const std::string lookup_done =
      R"({"query":"query { workflowStates(filter: { name: { eq: \"Done\" } }) { nodes { id } } }"})";
  const std::string long_body(300, 'r');
  // Rows show that: pageInfo is never followed; a missing state gives an empty status; null data
  // or an empty body gives no items; the first GraphQL error wins over data; an HTTP error names
  // the endpoint and keeps 200 characters of the body. SetStatus makes one request when the lookup
  // is empty or fails, and two otherwise, posting the first id s1.
  const std::vector<Row> rows = {
      {.name = "pull: no label, no filter; a next page is not followed",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body = R"({"data":{"issues":{"nodes":[)"
                     R"({"id":"a1","title":"Fix","state":{"name":"Todo"}},)"
                     R"({"id":"a2","title":"Stateless"}],)"
                     R"("pageInfo":{"hasNextPage":true,"endCursor":"c"}}}})"}},
       .requests = {Post(search)},
       .items = {{"a1", "Fix", "Todo"}, {"a2", "Stateless", ""}}},
      {.name = "a label filters by name",
       .cfg = Settings("urgent"),
       .replies = {{.status = 200,
                    .body = R"({"data":{"issues":{"nodes":[]}}})"}},
       .requests = {Post(
           R"({"query":"query { issues(filter: { labels: { name: { eq: \"urgent\" } } }))"
           R"( { nodes { id title state { name } } } }"})")}},
      {.name = "the endpoint is used unchanged, a trailing slash kept",
       .cfg = {.base_url = "{base}/graphql/", .token = "lin_api_tok"},
       .replies = {{.status = 200, .body = R"({"data":null})"}},
       .requests = {Post(search, "/graphql/")}},
      {.name = "an empty answer is no items",
       .cfg = Settings(),
       .replies = {{.status = 200}},
       .requests = {Post(search)}},
      {.name = "GraphQL errors: the first wins over data",
       .cfg = Settings(),
       .replies =
           {{.status = 200,
             .body =
                 R"({"data":{"issues":{"nodes":[{"id":"a1"}]}},)"
                 R"("errors":[{"message":"rate limited"},{"message":"second"}]})"}},
       .requests = {Post(search)},
       .error = "graphql: rate limited"},
      {.name = "a refused token",
       .cfg = Settings(),
       .replies = {{.status = 401, .body = long_body}},
       .requests = {Post(search)},
       .error = "POST {base}/graphql: status 401: " + long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings(),
       .call = {Op::kAddComment, "a1", "Started"},
       .replies = {{.status = 200,
                    .body = R"({"data":{"commentCreate":{"success":true}}})"}},
       .requests = {Post(
           R"({"query":"mutation { commentCreate(input: { issueId: \"a1\", body: \"Started\" }) { success } }"})")}},
      {.name = "no state of that name: no update",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "a1", "Done"},
       .replies = {{.status = 200,
                    .body = R"({"data":{"workflowStates":{"nodes":[]}}})"}},
       .requests = {Post(lookup_done)},
       .error = R"(linear: no workflow state named "Done")"},
      {.name = "two states: the first one's id",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "a1", "Done"},
       .replies =
           {{.status = 200,
             .body =
                 R"({"data":{"workflowStates":{"nodes":[{"id":"s1"},{"id":"s2"}]}}})"},
            {.status = 200,
             .body = R"({"data":{"issueUpdate":{"success":true}}})"}},
       .requests =
           {Post(lookup_done),
            Post(
                R"({"query":"mutation { issueUpdate(id: \"a1\", input: { stateId: \"s1\" }) { success } }"})")}},
      {.name = "a failed lookup is returned",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "a1", "Done"},
       .replies = {{.status = 500, .body = "down"}},
       .requests = {Post(lookup_done)},
       .error = "POST {base}/graphql: status 500: down"},
  };
  conformance::RunRows(LinearProvider(), "Authorization", rows);
}

// Values holding what GraphQL text must escape arrive unchanged once the
// service reads the string literals back.
TEST(LinearProviderTest, ValuesArriveUnchanged) {
  // Holds quotes, a backslash, a newline, angle brackets and an ampersand, all of which GraphQL
  // text must escape.
  const std::string tricky = "say \"hi\" \\o/\nnext <b> & </b>";
  net::testkit::FakeServer linear;
  linear.AnswerInTurn(
      {{.status = 200,
        .body = R"({"data":{"workflowStates":{"nodes":[{"id":"s\"1"}]}}})"}});
  // The label is set so Search carries the tricky value in its filter too.
  Config cfg{.base_url = linear.URL(), .token = "t", .label = tricky};
  LinearProvider provider;
  ASSERT_TRUE(provider.Search(base::Context(), cfg));
  ASSERT_TRUE(provider.AddComment(base::Context(), cfg, "id\"1", tricky));
  ASSERT_TRUE(provider.SetStatus(base::Context(), cfg, "id\"1", tricky));

  auto reqs = linear.Requests();
  // Search, comment, state lookup and update, in that order.
  ASSERT_EQ(reqs.size(), 4u);
  using conformance::GqlDocument;
  using conformance::GqlLiterals;
  using Values = std::vector<std::string>;
  // GqlDocument takes the query out of the JSON body, and GqlLiterals reads its string literals
  // back in document order. Each literal must equal the raw value that was passed in.
  EXPECT_EQ(GqlLiterals(GqlDocument(reqs[0].body)), Values{tricky});
  EXPECT_EQ(GqlLiterals(GqlDocument(reqs[1].body)), (Values{"id\"1", tricky}));
  EXPECT_EQ(GqlLiterals(GqlDocument(reqs[2].body)), Values{tricky});
  // The update carries the issue id and the state id from the lookup answer, each with its quote
  // intact.
  EXPECT_EQ(GqlLiterals(GqlDocument(reqs[3].body)), (Values{"id\"1", "s\"1"}));
  // Nothing but the literals carries the values: the document around them
  // is the fixed text.
  EXPECT_EQ(GqlDocument(reqs[1].body).find('\n'), std::string::npos);
}

TEST(LinearProviderTest, PublicEndpointWhenBaseIsEmpty) {
  // An empty Config falls back to kLinearRoot, while a given base comes back unchanged, trailing
  // slash included.
  EXPECT_EQ(LinearEndpoint(Config{}), "https://api.linear.app/graphql");
  EXPECT_EQ(LinearEndpoint(Config{.base_url = "http://l.test/gql/"}),
            "http://l.test/gql/");
}

}  // namespace
}  // namespace kelvo::tracker::linear_test
