/*
 * Checks the JSON form of reports, roadmaps and roadmap items. Encoded keys come out in
 * declaration order with every one present, and decoding fills fields from their camel-case keys.
 * It also shows decoding refusing a value of the wrong JSON type, with a message that names the
 * struct and the field.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "record/report.h"
#include "record/roadmap.h"

namespace kelvo::record {
namespace {

TEST(ReportJsonTest, KeysInOrderEveryOnePresent) {
  Report r;
  r.id = "r1";
  r.kind = "bug";
  r.title = "t";
  r.created = 5;
  r.detail_score = 2;
  r.autofix_task_id = "fx";
  // Only some fields are set, so the expected text also shows the empty and zero defaults of the
  // rest.
  EXPECT_EQ(base::DumpJson(ToJson(r)),
            R"({"id":"r1","kind":"bug","title":"t","body":"","status":"","reporter":"",)"
            R"("project":"","created":5,"updated":0,"ghUrl":"","detailScore":2,"clusterId":"",)"
            R"("triageStatus":"","triageTaskId":"","autoFixTaskId":"fx"})");
  EXPECT_EQ(base::DumpJson(ToJson(Roadmap{"m", "p", "", 7})),
            R"({"id":"m","project":"p","title":"","created":7})");
  // Aggregate initialisation follows field order, so -1000 lands in position and shows that a
  // negative position is written as it is.
  RoadmapItem i{"i", "m", "t", "why", 3, "planned", -1000, "", 9};
  EXPECT_EQ(base::DumpJson(ToJson(i)),
            R"({"id":"i","roadmapId":"m","title":"t","intent":"why","priority":3,)"
            R"("status":"planned","position":-1000,"taskId":"","created":9})");
}

TEST(ReportJsonTest, Decode) {
  auto j = base::ParseJson(
      R"({"kind":"feature","title":"x","ghUrl":"u","clusterId":"c","autoFixTaskId":"t"})");
  ASSERT_TRUE(j.has_value());
  Report r;
  // Most keys are absent from this input, and that is not an error.
  ASSERT_TRUE(FromJson(*j, &r));
  EXPECT_EQ(r.kind, "feature");
  EXPECT_EQ(r.gh_url, "u");
  EXPECT_EQ(r.cluster_id, "c");
  EXPECT_EQ(r.autofix_task_id, "t");

  auto item = base::ParseJson(R"({"roadmapId":"m","position":-5,"taskId":"t"})");
  ASSERT_TRUE(item.has_value());
  RoadmapItem i;
  ASSERT_TRUE(FromJson(*item, &i));
  EXPECT_EQ(i.roadmap_id, "m");
  EXPECT_EQ(i.position, -5);
  EXPECT_EQ(i.task_id, "t");

  auto bad = base::ParseJson(R"({"position":"first"})");
  ASSERT_TRUE(bad.has_value());
  // i still holds the values decoded above. The test checks only the failure status, not what i
  // holds afterwards.
  auto st = FromJson(*bad, &i);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "json: cannot unmarshal string into Go struct field RoadmapItem.position of type "
            "int64");
}

}  // namespace
}  // namespace kelvo::record
