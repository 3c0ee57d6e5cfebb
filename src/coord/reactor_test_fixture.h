// A reactor on a scratch store with a fake clock, passes driven by Tick
// and the program's log lines captured.
#ifndef KELVO_COORD_REACTOR_TEST_FIXTURE_H_
#define KELVO_COORD_REACTOR_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "coord/reactor.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::coord::testing {

// Collects the program's log lines while alive.
class LogCapture {
 public:
  // Lines are appended under the mutex, as logging may come from threads other than the test's.
  LogCapture() {
    base::DefaultLogger().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  // Sets an empty sink on destruction rather than restoring an earlier one.
  ~LogCapture() { base::DefaultLogger().SetSink({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Open(db(), &clock_);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    // Plan and brief stages get [can-write] and execute stages [can-execute]; two attempts and two
    // continuations.
    reactor_ = NewReactor(store_, {"can-write"}, {"can-execute"}, 2, 2,
                          DefaultReviewChain(), true);
  }

  std::string db() const { return dir_.File("kelvo.db"); }

  // Creates a task and returns its id.
  std::string Add(record::Task t) {
    // Empty fields get defaults; a priority of 0 is read as unset and becomes 2.
    if (t.brief.empty()) t.brief = "do the thing";
    if (t.type.empty()) t.type = "pipeline";
    if (t.priority == 0) t.priority = 2;
    auto id = store_->CreateTask(ctx_, t);
    EXPECT_TRUE(id) << id.error().text();
    // On a failed create the failure is already recorded and "" is returned.
    return id ? *id : "";
  }
  // Setting the template name is what makes the task a pipeline parent.
  std::string AddParent(std::string_view template_name, record::Task t = {}) {
    t.pipeline = std::string(template_name);
    return Add(std::move(t));
  }

  void Tick() {
    auto st = reactor_->Tick(ctx_);
    // ASSERT here ends only this helper; the test body runs on.
    ASSERT_TRUE(st) << st.error().text();
  }

  record::Task Task(std::string_view id) {
    auto t = store_->GetTask(ctx_, id);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : record::Task{};
  }
  record::Pipeline Pipeline(std::string_view parent) {
    auto p = store_->PipelineFor(ctx_, parent);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : record::Pipeline{};
  }
  bool HasPipeline(std::string_view parent) {
    // Any lookup error counts as no pipeline, not only a missing row.
    return static_cast<bool>(store_->PipelineFor(ctx_, parent));
  }
  size_t TaskCount() {
    auto all = store_->ListTasks(ctx_, {});
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  // Members are destroyed in reverse order, so the reactor goes before the store and the scratch
  // directory outlives both.
  base::Context ctx_;
  store::testing::ScratchDir dir_;
  // A fixed start time keeps every Advance in the tests deterministic.
  base::FakeClock clock_{base::FromUnix(1700000000)};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<Reactor> reactor_;
  LogCapture logs_;
};

}  // namespace kelvo::coord::testing

#endif  // KELVO_COORD_REACTOR_TEST_FIXTURE_H_
