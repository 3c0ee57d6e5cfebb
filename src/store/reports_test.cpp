/*
 * Tests the report store through ReportsTest, whose File helper advances the test clock before
 * each filing so created times differ and ordering is deterministic. The tests cover filing checks
 * and defaults, and filtered newest-first listing. They also cover GetReport reading only the
 * columns people work on while ListReports reads all of them, status validation, the bounded
 * oldest-first triage queue, and cluster and in-flight counts. Dump snapshots confirm that refused
 * writes change nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "store/store.h"
#include "store/task_test_fixture.h"

namespace kelvo::store {
namespace {

using testing::Dump;
using testing::RunSql;

class ReportsTest : public testing::TaskStoreTest {
 protected:
  // Files a report one second after the previous one; returns its id.
  std::string File(const std::string& kind, const std::string& title,
                   const std::string& project = "", const std::string& status = "") {
    // Advancing one second before each filing makes the first File report's created time kT0 + 1.
    clock_.Advance(std::chrono::seconds(1));
    record::Report r;
    r.kind = kind;
    r.title = title;
    r.project = project;
    r.status = status;
    auto id = store_->CreateReport(ctx_, r);
    // A failed filing records a test failure and returns "", so the caller continues with an empty
    // id.
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or("");
  }
  // Titles are compared because ids are generated and unpredictable.
  static std::vector<std::string> Titles(const std::vector<record::Report>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.title);
    return out;
  }
};

TEST_F(ReportsTest, FilingRefusesBadKindThenMissingTitle) {
  struct Case {
    std::string kind, title, want;
  };
  // "Bug" fails because kind is case-sensitive. "idea" with an empty title reports the kind, since
  // kind is checked first.
  const Case cases[] = {
      {"Bug", "t", "invalid report kind \"Bug\" (want bug|feature)"},
      {"bug", "", "report title is required"},
      {"idea", "", "invalid report kind \"idea\" (want bug|feature)"},
      {"", "t", "invalid report kind \"\" (want bug|feature)"},
  };
  for (const Case& c : cases) {
    record::Report r;
    r.kind = c.kind;
    r.title = c.title;
    auto id = store_->CreateReport(ctx_, r);
    ASSERT_FALSE(id.has_value()) << c.kind;
    EXPECT_EQ(id.error().text(), c.want);
  }
  // No refused filing left a row.
  EXPECT_EQ(One("SELECT COUNT(*) FROM reports"), "0");
}

TEST_F(ReportsTest, FiledReportReadsBackWithDefaults) {
  record::Report in;
  // The caller's id and triage fields are ignored.
  in.id = "my-own-id";
  in.kind = "feature";
  in.title = "dark mode";
  in.body = "please";
  in.reporter = "ann";
  in.detail_score = 9;  // triage fields of the record are not filed
  in.cluster_id = "c";
  auto id = store_->CreateReport(ctx_, in);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  // The generated id is 16 lowercase hex characters.
  EXPECT_NE(*id, "my-own-id");
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto all = store_->ListReports(ctx_, "", "", "");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  const record::Report& r = (*all)[0];
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ(r.kind, "feature");
  EXPECT_EQ(r.body, "please");
  EXPECT_EQ(r.reporter, "ann");
  EXPECT_EQ(r.status, "open");
  EXPECT_EQ(r.project, "default");
  // This filing used CreateReport directly with no clock advance, so both stamps are kT0.
  EXPECT_EQ(r.created, kT0);
  EXPECT_EQ(r.updated, kT0);
  EXPECT_EQ(r.gh_url, "");
  EXPECT_EQ(r.triage_status, "new");
  EXPECT_EQ(r.detail_score, 0);
  EXPECT_EQ(r.cluster_id, "");
  EXPECT_EQ(r.triage_task_id, "");
  EXPECT_EQ(r.autofix_task_id, "");

  // A status other than empty is stored as given, unchecked.
  std::string odd = File("bug", "odd", "p", "whatever");
  // GetReport returns the unchecked status as stored, and the given project in place of the
  // default.
  auto got = store_->GetReport(ctx_, odd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "whatever");
  EXPECT_EQ(got->project, "p");
}

TEST_F(ReportsTest, ListFiltersNewestFirst) {
  // b1, f1, b2 and b3 are filed one second apart, and b3 is then moved to "done".
  File("bug", "b1", "p");
  File("feature", "f1", "p");
  File("bug", "b2", "q");
  std::string b3 = File("bug", "b3", "p");
  ASSERT_TRUE(store_->SetReportStatus(ctx_, b3, "done"));
  struct Case {
    std::string kind, status, project;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", "", {"b3", "b2", "f1", "b1"}},
      {"bug", "", "p", {"b3", "b1"}},
      {"", "open", "", {"b2", "f1", "b1"}},
      {"bug", "done", "p", {"b3"}},
      {"feature", "", "q", {}},
  };
  for (const Case& c : cases) {
    // For example, kind "bug" with project "p" gives b3 then b1, newest first, and the "open"
    // filter drops the done b3.
    auto got = store_->ListReports(ctx_, c.kind, c.status, c.project);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Titles(*got), c.want) << c.kind << "/" << c.status << "/" << c.project;
  }
  // A value that looks like SQL is only a value.
  auto injected = store_->ListReports(ctx_, "bug' OR '1'='1", "", "");
  // The quote-laden value is bound as one literal kind that matches no row.
  ASSERT_TRUE(injected.has_value());
  EXPECT_TRUE(injected->empty());
}

TEST_F(ReportsTest, GetLeavesTriageFieldsEmptyAndUnknownIsBareNoRows) {
  std::string id = File("bug", "crash");
  // The triage and autofix columns are written, then the GitHub URL, so that GetReport can be
  // shown to read gh_url but not the triage columns.
  ASSERT_TRUE(store_->SetReportTriage(ctx_, id, "bug", 7, "cl", "triaged"));
  ASSERT_TRUE(store_->SetReportAutoFix(ctx_, id, "t1", "promoted"));
  ASSERT_TRUE(store_->SetReportGitHubURL(ctx_, id, "https://forge/x/1"));
  auto got = store_->GetReport(ctx_, id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->title, "crash");
  EXPECT_EQ(got->gh_url, "https://forge/x/1");
  EXPECT_EQ(got->detail_score, 0);
  EXPECT_EQ(got->cluster_id, "");
  EXPECT_EQ(got->triage_status, "");
  EXPECT_EQ(got->autofix_task_id, "");
  // The list reads every column.
  auto all = store_->ListReports(ctx_, "", "", "");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].cluster_id, "cl");
  EXPECT_EQ((*all)[0].triage_status, "promoted");
  EXPECT_EQ((*all)[0].autofix_task_id, "t1");

  auto missing = store_->GetReport(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  // Unlike the recurring lookups, the not-found error carries no context prefix.
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");
}

TEST_F(ReportsTest, GitHubURLLeavesUpdatedAloneAndIgnoresUnknownIds) {
  std::string id = File("bug", "x");
  clock_.Advance(std::chrono::seconds(100));
  // The URL is set 100 seconds later, yet updated keeps its filing time of kT0 + 1.
  ASSERT_TRUE(store_->SetReportGitHubURL(ctx_, id, "u"));
  EXPECT_EQ(One("SELECT updated FROM reports"), std::to_string(kT0 + 1));
  // An unknown id still returns success.
  EXPECT_TRUE(store_->SetReportGitHubURL(ctx_, "nope", "u"));
}

TEST_F(ReportsTest, StatusChange) {
  std::string id = File("bug", "x");
  const std::string before = Dump(path());
  // "new" is a triage status, not a report status, so it is refused like the empty and capitalised
  // values.
  for (const char* bad : {"closed", "Open", "", "new"}) {
    auto st = store_->SetReportStatus(ctx_, id, bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().text(),
              base::Sprintf("invalid status %q (want open|triaged|done|wontfix)", bad));
  }
  // The snapshot is unchanged, which shows that no refused status was written.
  EXPECT_EQ(Dump(path()), before);

  auto missing = store_->SetReportStatus(ctx_, "nope", "done");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "sql: no rows in result set");

  // Any valid status in any order, each stamping the time.
  for (const char* status : {"done", "open", "wontfix", "triaged", "triaged"}) {
    clock_.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(store_->SetReportStatus(ctx_, id, status)) << status;
    auto got = store_->GetReport(ctx_, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, status);
    // Each change stamps updated with the clock, even when the status repeats.
    EXPECT_EQ(got->updated, clock_.Unix());
  }
}

TEST_F(ReportsTest, TriageQueueOldestFirstAndBounded) {
  // Files r00 to r51, one second apart, so filing order equals title order.
  for (int i = 0; i < 52; ++i) File("bug", base::Sprintf("r%02d", i));
  // Out of the queue: a report people already moved on, and one the triage
  // has looked at.
  auto all = store_->ListReports(ctx_, "", "", "");
  ASSERT_TRUE(all.has_value());
  // The list is newest first, so index 51 is r00 and index 50 is r01.
  ASSERT_TRUE(store_->SetReportStatus(ctx_, (*all)[51].id, "triaged"));  // r00
  ASSERT_TRUE(store_->SetReportTriage(ctx_, (*all)[50].id, "bug", 3, "c", "triaged"));  // r01

  // Both limits fall back to 50. Of the 52 reports, r00 and r01 have left the queue, leaving
  // exactly the 50 from r02 to r51.
  for (int64_t limit : {0, -1}) {
    auto got = store_->ListReportsForTriage(ctx_, limit);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 50u) << limit;
    EXPECT_EQ(got->front().title, "r02");
    EXPECT_EQ(got->back().title, "r51");
  }
  // A limit of 2 takes the two oldest, r02 and r03, in filing order.
  auto two = store_->ListReportsForTriage(ctx_, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Titles(*two), (std::vector<std::string>{"r02", "r03"}));
  EXPECT_EQ((*two)[0].triage_status, "new");
}

TEST_F(ReportsTest, TriageWritesAndClusterCounts) {
  std::string a = File("bug", "a");
  std::string b = File("bug", "b");
  std::string c = File("bug", "c");
  std::string d = File("feature", "d");
  // The clock is moved so that triage's updated stamp differs from the filing times.
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(store_->SetReportTriage(ctx_, a, "bug", 4, "k", "triaged"));
  ASSERT_TRUE(store_->SetReportTriage(ctx_, b, "bug", 2, "k", "triaged"));
  ASSERT_TRUE(store_->SetReportTriage(ctx_, c, "bug", 1, "k", "triaged"));
  ASSERT_TRUE(store_->SetReportTriage(ctx_, d, "feature", 5, "other", "triaged"));
  // Unvalidated, and an unknown id is no error.
  ASSERT_TRUE(store_->SetReportTriage(ctx_, "nope", "anything", -1, "", "x"));
  ASSERT_TRUE(store_->SetReportAutoFix(ctx_, "nope", "t", "promoted"));

  auto all = store_->ListReports(ctx_, "", "", "");
  ASSERT_TRUE(all.has_value());
  // In the newest-first list of a, b, c and d, index 3 is a.
  EXPECT_EQ((*all)[3].detail_score, 4);
  EXPECT_EQ((*all)[3].updated, clock_.Unix());

  // a, b and c are all open in cluster "k".
  auto open = store_->CountOpenCluster(ctx_, "k");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(*open, 3);
  ASSERT_TRUE(store_->SetReportStatus(ctx_, c, "wontfix"));
  // The wontfix c leaves only a and b open.
  EXPECT_EQ(store_->CountOpenCluster(ctx_, "k").value_or(-1), 2);

  EXPECT_EQ(store_->CountClusterPromoted(ctx_, "k").value_or(-1), 0);
  // Promoting a through SetReportAutoFix sets its triage status to "promoted".
  ASSERT_TRUE(store_->SetReportAutoFix(ctx_, a, "fix1", "promoted"));
  EXPECT_EQ(store_->CountClusterPromoted(ctx_, "k").value_or(-1), 1);
  // Closing the promoted report keeps the cluster promoted.
  ASSERT_TRUE(store_->SetReportStatus(ctx_, a, "done"));
  EXPECT_EQ(store_->CountClusterPromoted(ctx_, "k").value_or(-1), 1);
  // With a done and c wontfix, only b is still open.
  EXPECT_EQ(store_->CountOpenCluster(ctx_, "k").value_or(-1), 1);

  // An empty cluster counts nothing, even where rows have an empty cluster.
  EXPECT_EQ(store_->CountOpenCluster(ctx_, "").value_or(-1), 0);
  EXPECT_EQ(store_->CountClusterPromoted(ctx_, "").value_or(-1), 0);
}

TEST_F(ReportsTest, InFlightAutoFixCountsOnlyLiveTasks) {
  // Task rows are inserted directly, one per status that matters to the count.
  RunSql(path(),
         "INSERT INTO tasks (id, type, status) VALUES ('q', 'execute', 'queued'), "
         "('c', 'execute', 'claimed'), ('d', 'execute', 'done'), ('f', 'execute', 'failed');");
  struct Case {
    std::string task, triage_status;
  };
  const Case cases[] = {
      {"q", "promoted"},   // counts
      {"c", "promoted"},   // counts
      {"d", "promoted"},   // done
      {"f", "promoted"},   // failed
      {"gone", "promoted"},  // no task row
      {"q", "triaged"},    // not promoted
  };
  // Each report is titled with its task id and linked to that task with the case's triage status.
  for (const Case& c : cases) {
    std::string id = File("bug", c.task);
    ASSERT_TRUE(store_->SetReportAutoFix(ctx_, id, c.task, c.triage_status));
  }
  auto n = store_->CountInFlightAutoFix(ctx_);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  // Only the promoted reports linked to the queued task q and the claimed task c count.
  EXPECT_EQ(*n, 2);
}

}  // namespace
}  // namespace kelvo::store
