// A store on a scratch file with a fake clock, and reads through a second
// connection, for the task and pipeline tests.
#ifndef KELVO_STORE_TASK_TEST_FIXTURE_H_
#define KELVO_STORE_TASK_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::testing {

class TaskStoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT0 = 1700000000;

  void SetUp() override {
    clock_.SetUnix(kT0);
    auto s = testing::OpenStore(path(), &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  std::string path() const { return dir_.File("kelvo.db"); }

  // The first column of the first row, as text ("<none>" without a row).
  std::string One(const std::string& sql) {
    sqlite::Conn db(path());
    auto row = db.QueryRow(sql);
    if (!row) return "<none>";
    return (*row)[0].AsText();
  }
  int64_t Count(const std::string& table) { return std::stoll(One("SELECT COUNT(*) FROM " + table)); }
  std::string Status(const std::string& id) {
    return One("SELECT status FROM tasks WHERE id = '" + id + "'");
  }
  std::string Ref(const std::string& id) {
    return One("SELECT result_ref FROM tasks WHERE id = '" + id + "'");
  }

  // Creates a task with the given id and status (and reference).
  void Seed(const std::string& id, const std::string& status, const std::string& ref = "",
            int64_t complexity = 0) {
    record::Task t;
    t.id = id;
    t.type = "execute";
    t.status = status;
    t.result_ref = ref;
    t.complexity = complexity;
    auto got = store_->CreateTask(ctx_, t);
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }

  ScratchDir dir_;
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

}  // namespace kelvo::store::testing

#endif  // KELVO_STORE_TASK_TEST_FIXTURE_H_
