/*
 * Checks the Shortcut connector against fixed replies. Each conformance row names a call, the
 * replies handed back in order and the requests the call must make, then either the items returned
 * or the error text. Search rows show the workflow fetch before the stories fetch, and SetStatus
 * rows show it before the update, or alone when no state matches. A separate test covers the root
 * ShortcutBase picks.
 */
#include "tracker/shortcut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::shortcut_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

// Defaults to project 42. Comment and move rows may pass an empty project, since only Search reads
// Query.
Config Settings(std::string base_url = "{base}", std::string project = "42") {
  return {.provider = "shortcut",
          .base_url = std::move(base_url),
          .token = "tok-sc",
          .query = std::move(project)};
}

// An expected read: the token in the credential slot, no content type and an empty body.
WantRequest Get(std::string target) {
  return {"GET", std::move(target), "tok-sc", std::nullopt, ""};
}

// Two workflows that both have a state named Done.
const std::string kWorkflows =
    R"([{"id":1,"states":[{"id":500,"name":"Unstarted"},{"id":501,"name":"Done"}]},)"
    R"({"id":2,"states":[{"id":600,"name":"In Progress"},{"id":601,"name":"Done"}]}])";

TEST(ShortcutProviderTest, Conformance) {
  // The expected error of the failed workflow fetch keeps only the first 200 of these characters.
  const std::string long_body(300, 'r');
  // The state ids drive the rows. Story 8's state 501 reads Done because name_by_id keeps both
  // Done ids, and story 9's state 999 reads empty. The move to Done sends 601 because id_by_name
  // keeps the later workflow's Done. A wrong-case name gets no PUT, a missing project fails before
  // any request, and a failed workflow fetch ends the call before the stories request.
  const std::vector<Row> rows = {
      {.name = "pull: states looked up by id; an unknown one is empty",
       .cfg = Settings(),
       .replies = {{.status = 200, .body = kWorkflows},
                   {.status = 200,
                    .body =
                        R"([{"id":7,"name":"Fix","workflow_state_id":600},)"
                        R"({"id":8,"name":"Old","workflow_state_id":501},)"
                        R"({"id":9,"name":"Lost","workflow_state_id":999}])"}},
       .requests = {Get("/workflows"), Get("/projects/42/stories")},
       .items = {{"7", "Fix", "In Progress"},
                 {"8", "Old", "Done"},
                 {"9", "Lost", ""}}},
      {.name = "trailing slashes removed; the project is one segment",
       .cfg = Settings("{base}//", "a b/c"),
       .replies = {{.status = 200, .body = "[]"},
                   {.status = 200, .body = "[]"}},
       .requests = {Get("/workflows"), Get("/projects/a%20b%2Fc/stories")}},
      {.name = "missing project",
       .cfg = Settings("{base}", ""),
       .error = "shortcut: query must be the project id"},
      {.name = "a failed workflow fetch is returned",
       .cfg = Settings(),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "1"}},
                    .body = long_body}},
       .requests = {Get("/workflows")},
       .error =
           "GET {base}/workflows: status 429: " + long_body.substr(0, 200)},
      {.name = "comment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "7", "Started"},
       .replies = {{.status = 201, .body = R"({"id":1})"}},
       .requests = {{"POST", "/stories/7/comments", "tok-sc",
                     "application/json", R"({"text":"Started"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("{base}", ""),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/stories/a%20b%2Fc/comments", "tok-sc",
                     "application/json", R"({"text":"x"})"}}},
      {.name = "move: a name in two workflows takes the later one",
       .cfg = Settings("{base}", ""),
       .call = {Op::kSetStatus, "7", "Done"},
       .replies = {{.status = 200, .body = kWorkflows},
                   {.status = 200, .body = "{}"}},
       .requests = {Get("/workflows"),
                    {"PUT", "/stories/7", "tok-sc", "application/json",
                     R"({"workflow_state_id":601})"}}},
      {.name = "a name in the wrong case: no update",
       .cfg = Settings(),
       .call = {Op::kSetStatus, "7", "done"},
       .replies = {{.status = 200, .body = kWorkflows}},
       .requests = {Get("/workflows")},
       .error = R"(shortcut: no workflow state named "done")"},
  };
  conformance::RunRows(ShortcutProvider(), "Shortcut-Token", rows);
}

// An empty BaseURL falls back to kShortcutRoot, while a set one only loses its trailing slash.
TEST(ShortcutProviderTest, PublicRootWhenBaseIsEmpty) {
  EXPECT_EQ(ShortcutBase(Config{}), "https://api.app.shortcut.com/api/v3");
  EXPECT_EQ(ShortcutBase(Config{.base_url = "http://s.test/v3/"}),
            "http://s.test/v3");
}

}  // namespace
}  // namespace kelvo::tracker::shortcut_test
