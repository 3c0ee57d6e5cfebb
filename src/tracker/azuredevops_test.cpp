/*
 * Runs AzureProvider through the shared conformance table. The rows cover the two-request search,
 * trailing-slash trimming, the raw label condition, the 200-id cap, errors from either request,
 * missing settings, comments and the state patch. Expected headers come from the same BasicAuth
 * helper the provider uses. Expected request paths are relative to the configured base.
 * ItemsTarget rebuilds the second request's target from a comma-joined id list.
 */
#include "tracker/azuredevops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "tracker/conformance_test_util.h"
#include "tracker/helpers.h"

namespace kelvo::tracker::azuredevops_test {
namespace {

using conformance::Op;
using conformance::Row;

// Built with the provider's own helper, so rows compare against its exact encoding of the empty
// user name and the token.
const std::string kAuth = BasicAuth("", "tok-az");
// The expected WIQL target: the project "My Project" escaped to "My%20Project" under /org.
// kNewBody is the body for the default New condition.
constexpr const char* kWiql =
    "/org/My%20Project/_apis/wit/wiql?api-version=7.0";
constexpr const char* kNewBody =
    R"({"query":"SELECT [System.Id] FROM WorkItems WHERE [System.State] = 'New'"})";

// The label defaults to empty, so rows that leave it out expect the default New condition.
Config Settings(std::string base_url, std::string query,
                std::string label = "") {
  return {.provider = "azuredevops",
          .base_url = std::move(base_url),
          .token = "tok-az",
          .query = std::move(query),
          .label = std::move(label)};
}

// The expected items target for a comma-joined id list. It carries no project segment, unlike the
// WIQL target.
std::string ItemsTarget(const std::string& ids) {
  return "/org/_apis/wit/workitems?ids=" + ids +
         "&fields=System.Title,System.State&api-version=7.0";
}

TEST(AzureProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  // 250 New items: the items call carries the first 200 in reply order.
  std::vector<std::string> refs, first_ids;
  // The ids count down from 1000, so reply order differs from numeric order. first_ids keeps the
  // first 200 (1000 down to 801), which the items call must carry in that order.
  for (int i = 0; i < 250; ++i) {
    int id = 1000 - i;
    refs.push_back(base::Sprintf(R"({"id":%d,"url":"x"})", id));
    if (i < 200) first_ids.push_back(std::to_string(id));
  }
  // Each ref carries an extra "url" key next to "id", which the reader ignores.
  const std::string many = R"({"workItems":[)" + base::Join(refs, ",") + "]}";
  // Item 5 has an extra System.Tags field, which does not reach the Item. Item 9 has no
  // System.State, so its expected status is "".
  const std::string value =
      R"({"count":2,"value":[{"id":5,"fields":{"System.Title":"Login fails",)"
      R"("System.State":"New","System.Tags":"x"}},{"id":9,"fields":{"System.Title":"Slow"}}]})";
  // The zero-id row and the WIQL-error row expect a single request. The 429 row fails on the
  // second call with one attempt. The missing-setting rows expect no requests. The comment row's
  // base ends in "/", yet the path has a single slash. The move row has an empty project, which
  // SetStatus does not need.
  const std::vector<Row> rows = {
      {.name = "pull the New items in two requests",
       .cfg = Settings("{base}/org", "My Project"),
       .replies =
           {{.status = 200,
             .body = R"({"queryType":"flat","workItems":[{"id":5},{"id":9}]})"},
            {.status = 200, .body = value}},
       .requests = {{"POST", kWiql, kAuth, "application/json", kNewBody},
                    {"GET", ItemsTarget("5,9"), kAuth, std::nullopt, ""}},
       .items = {{"5", "Login fails", "New"}, {"9", "Slow", ""}}},
      {.name = "trailing slashes are removed; the label replaces the "
               "condition; zero ids",
       .cfg = Settings("{base}/org//", "My Project",
                       "[System.Tags] CONTAINS 'kelvo'"),
       .replies = {{.status = 200, .body = R"({"workItems":[]})"}},
       .requests = {{"POST", kWiql, kAuth, "application/json",
                     R"({"query":"SELECT [System.Id] FROM WorkItems WHERE )"
                     R"([System.Tags] CONTAINS 'kelvo'"})"}}},
      {.name = "250 ids: the items call carries the first 200",
       .cfg = Settings("{base}/org", "My Project"),
       .replies = {{.status = 200, .body = many},
                   {.status = 200, .body = R"({"value":[]})"}},
       .requests = {{"POST", kWiql, kAuth, "application/json", kNewBody},
                    {"GET", ItemsTarget(base::Join(first_ids, ",")), kAuth,
                     std::nullopt, ""}}},
      {.name = "a WIQL error",
       .cfg = Settings("{base}/org", "My Project", "nonsense"),
       .replies =
           {{.status = 400,
             .body = R"({"message":"TF51005: The query references a field"})"}},
       .requests =
           {{"POST", kWiql, kAuth, "application/json",
             R"({"query":"SELECT [System.Id] FROM WorkItems WHERE nonsense"})"}},
       .error = R"(POST {base}/org/My%20Project/_apis/wit/wiql: status 400: )"
                R"({"message":"TF51005: The query references a field"})"},
      {.name = "the search fails when the items call fails; 429 is not retried",
       .cfg = Settings("{base}/org", "My Project"),
       .replies = {{.status = 200, .body = R"({"workItems":[{"id":5}]})"},
                   {.status = 429,
                    .headers = {{"Retry-After", "5"}},
                    .body = long_body}},
       .requests = {{"POST", kWiql, kAuth, "application/json", kNewBody},
                    {"GET", ItemsTarget("5"), kAuth, std::nullopt, ""}},
       .error = "GET {base}/org/_apis/wit/workitems: status 429: " +
                long_body.substr(0, 200)},
      {.name = "missing organisation",
       .cfg = Settings("", "My Project"),
       .error = "azuredevops: baseUrl (org url) and query (project) required"},
      {.name = "missing project",
       .cfg = Settings("{base}/org", ""),
       .error = "azuredevops: baseUrl (org url) and query (project) required"},
      {.name = "comment",
       .cfg = Settings("{base}/org/", "My Project"),
       .call = {Op::kAddComment, "12", "Started"},
       .replies = {{.status = 200, .body = R"({"id":3})"}},
       .requests = {{"POST",
                     "/org/My%20Project/_apis/wit/workItems/12/"
                     "comments?api-version=7.0-preview.3",
                     kAuth, "application/json", R"({"text":"Started"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("{base}/org", "P"),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST",
                     "/org/P/_apis/wit/workItems/a%20b%2Fc/"
                     "comments?api-version=7.0-preview.3",
                     kAuth, "application/json", R"({"text":"x"})"}}},
      {.name = "move: a JSON patch of the state",
       .cfg = Settings("{base}/org", ""),
       .call = {Op::kSetStatus, "12", "Active"},
       .replies = {{.status = 200, .body = R"({"id":12})"}},
       .requests =
           {{"PATCH", "/org/_apis/wit/workitems/12?api-version=7.0", kAuth,
             "application/json-patch+json",
             R"([{"op":"add","path":"/fields/System.State","value":"Active"}])"}}},
  };
  // The header named here is the one whose value is compared with kAuth in each expected request.
  conformance::RunRows(AzureProvider(), "Authorization", rows);
}

}  // namespace
}  // namespace kelvo::tracker::azuredevops_test
