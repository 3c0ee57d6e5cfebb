// A scratch store with a fake clock and the program's log lines captured,
// for tests of the integration loops (tracker, notification, triage and
// brief poller).
#ifndef KELVO_COORD_INTEGRATION_TEST_FIXTURE_H_
#define KELVO_COORD_INTEGRATION_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "coord/reactor_test_fixture.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::coord::testing {

class IntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::testing::OpenStore(db(), &clock_);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    store_->SetSecretKey(std::string(32, 'k'));
  }

  std::string db() const { return dir_.File("kelvo.db"); }
  void Sql(const std::string& sql) { store::testing::RunSql(db(), sql); }
  std::vector<std::string> Rows(const std::string& sql) {
    return store::testing::Rows(db(), sql);
  }
  size_t TaskCount() { return Rows("SELECT id FROM tasks").size(); }
  record::Task Task(std::string_view id) {
    auto t = store_->GetTask(ctx_, id);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : record::Task{};
  }
  void SetStatus(std::string_view task, std::string_view status) {
    Sql("UPDATE tasks SET status = '" + std::string(status) + "' WHERE id = '" +
        std::string(task) + "'");
  }
  // How many times `needle` occurs in the captured log.
  size_t LogCount(std::string_view needle) {
    const std::string text = logs_.text();
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

  base::Context ctx_;
  store::testing::ScratchDir dir_;
  base::FakeClock clock_{base::FromUnix(1700000000)};
  std::shared_ptr<store::Store> store_;
  LogCapture logs_;
};

}  // namespace kelvo::coord::testing

#endif  // KELVO_COORD_INTEGRATION_TEST_FIXTURE_H_
