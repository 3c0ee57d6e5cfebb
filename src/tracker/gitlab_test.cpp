#include "tracker/gitlab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/conformance_test_util.h"

namespace kelvo::tracker::gitlab_test {
namespace {

using conformance::Op;
using conformance::Row;
using conformance::WantRequest;

Config Settings(std::string query, std::string label = "") {
  return {.provider = "gitlab",
          .base_url = "{base}",
          .token = "tok-gl",
          .query = std::move(query),
          .label = std::move(label)};
}

WantRequest Get(std::string target) {
  return {"GET", std::move(target), "tok-gl", std::nullopt, ""};
}

Row Move(std::string status, std::string status_start, std::string event) {
  Config cfg = Settings("7");
  cfg.status_start = status_start;
  return {
      .name = "move to " + status + " (start \"" + status_start + "\")",
      .cfg = cfg,
      .call = {Op::kSetStatus, "3", status},
      .replies = {{.status = 200, .body = R"({"iid":3})"}},
      .requests = {{"PUT", "/projects/7/issues/3", "tok-gl", "application/json",
                    R"({"state_event":")" + event + R"("})"}}};
}

TEST(GitlabProviderTest, Conformance) {
  const std::string long_body(300, 'r');
  const std::string pull = "/projects/7/issues?per_page=100&state=opened";
  const std::vector<Row> rows = {
      {.name = "pull: the iid in decimal; X-Next-Page is not followed",
       .cfg = Settings("7"),
       .replies =
           {{.status = 200,
             .headers = {{"X-Next-Page", "2"}},
             .body =
                 R"([{"id":901,"iid":3,"title":"Fix","state":"opened"},)"
                 R"({"id":902,"iid":14,"title":"Other","state":"opened"}])"}},
       .requests = {Get(pull)},
       .items = {{"3", "Fix", "opened"}, {"14", "Other", "opened"}}},
      {.name = "a full path is one segment",
       .cfg = Settings(" group/sub/name "),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get(
           "/projects/group%2Fsub%2Fname/issues?per_page=100&state=opened")}},
      {.name = "a label, form-encoded, comes first",
       .cfg = Settings("7", "to do"),
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get(
           "/projects/7/issues?labels=to+do&per_page=100&state=opened")}},
      {.name = "trailing slashes removed",
       .cfg = {.base_url = "{base}/", .token = "tok-gl", .query = "7"},
       .replies = {{.status = 200, .body = "[]"}},
       .requests = {Get(pull)}},
      {.name = "blank query",
       .cfg = Settings(" \t"),
       .error = "gitlab: query must be the project id or path"},
      {.name = "429 is not retried",
       .cfg = Settings("7"),
       .replies = {{.status = 429,
                    .headers = {{"Retry-After", "30"}},
                    .body = long_body}},
       .requests = {Get(pull)},
       .error = "GET {base}/projects/7/issues: status 429: " +
                long_body.substr(0, 200)},
      {.name = "comment as a note",
       .cfg = Settings("group/name"),
       .call = {Op::kAddComment, "3", "Started"},
       .replies = {{.status = 201, .body = R"({"id":1})"}},
       .requests = {{"POST", "/projects/group%2Fname/issues/3/notes", "tok-gl",
                     "application/json", R"({"body":"Started"})"}}},
      {.name = "an id is one escaped segment",
       .cfg = Settings("7"),
       .call = {Op::kAddComment, "a b/c", "x"},
       .requests = {{"POST", "/projects/7/issues/a%20b%2Fc/notes", "tok-gl",
                     "application/json", R"({"body":"x"})"}}},
      Move("reopen", "", "reopen"),
      Move("In Progress", "", "reopen"),
      Move("Doing", "Doing", "reopen"),
      Move("In Progress", "Doing", "close"),
      Move("Done", "", "close"),
      Move("closed", "", "close"),
      Move("close", "", "close"),
  };
  conformance::RunRows(GitlabProvider(), "PRIVATE-TOKEN", rows);
}

TEST(GitlabProviderTest, PublicRootWhenBaseIsEmpty) {
  EXPECT_EQ(GlBase(Config{}), "https://gitlab.com/api/v4");
  EXPECT_EQ(GlBase(Config{.base_url = "https://gl.test/api/v4/"}),
            "https://gl.test/api/v4");
}

}  // namespace
}  // namespace kelvo::tracker::gitlab_test
