/*
 * Tests severity ranking and Registry using FakeTarget, which records "target/kind" for each
 * delivery and returns a fixed status. The fixture registers three fakes. The tests check
 * exact-name lookup, replacement, filtering before lookup, the unknown-target error text, and that
 * a target's error passes through untouched. One test checks that the process registry starts
 * empty.
 */
#include "notify/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo::notify {
namespace {

// Records what reaches it; answers with a fixed status.
class FakeTarget : public Target {
 public:
  FakeTarget(std::string name, base::Status answer = base::Ok())
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string Name() const override { return name_; }
  base::Status Send(const base::Context&, const Config& cfg, const Event& event) const override {
    sent_.push_back(cfg.target + "/" + event.kind);
    return answer_;
  }
  // Mutable because Send is const; tests read it to see which deliveries reached this target.
  mutable std::vector<std::string> sent_;

 private:
  std::string name_;
  base::Status answer_;
};

TEST(SeverityTest, AtLeast) {
  struct Case {
    const char* severity;
    const char* threshold;
    bool want;
  };
  // In these cases an unknown or empty value on either side behaves as info. An empty threshold
  // admits everything, "bogus" passes only an info threshold, and an "ERROR" threshold admits
  // "error".
  const Case cases[] = {
      {"info", "info", true},   {"info", "warn", false},  {"warn", "warn", true},
      {"error", "warn", true},  {"warn", "error", false}, {"info", "", true},
      {"", "info", true},       {"bogus", "info", true},  {"bogus", "warn", false},
      {"WARN", "warn", false},  // exact and case-sensitive: "WARN" ranks as info
      {"error", "ERROR", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtLeast(c.severity, c.threshold), c.want) << c.severity << " vs " << c.threshold;
  }
}

Config To(const char* target, const char* min_severity) {
  Config cfg;
  cfg.target = target;
  cfg.min_severity = min_severity;
  return cfg;
}

Event Alert(const char* kind, const char* severity) {
  Event event;
  event.kind = kind;
  event.title = "t";
  event.severity = severity;
  return event;
}

class NotifyRegistryTest : public testing::Test {
 protected:
  NotifyRegistryTest() {
    for (const char* name : {"webhook", "slack", "teams"}) {
      auto target = std::make_shared<FakeTarget>(name);
      targets_.push_back(target);
      registry_.Register(target);
    }
  }
  Registry registry_;
  std::vector<std::shared_ptr<FakeTarget>> targets_;  // webhook, slack, teams
};

TEST_F(NotifyRegistryTest, GetAndSupported) {
  // Names come back in the map's byte order, not in registration order.
  EXPECT_EQ(registry_.Supported(), (std::vector<std::string>{"slack", "teams", "webhook"}));
  EXPECT_EQ(registry_.Get("slack"), targets_[1]);
  EXPECT_EQ(registry_.Get("Slack"), nullptr);
  EXPECT_EQ(registry_.Get(" slack"), nullptr);
  EXPECT_EQ(registry_.Get(""), nullptr);

  // Registering a second target under the same name replaces the first without adding a name.
  auto replacement = std::make_shared<FakeTarget>("slack");
  registry_.Register(replacement);
  EXPECT_EQ(registry_.Get("slack"), replacement);
  EXPECT_EQ(registry_.Supported().size(), 3u);
}

TEST_F(NotifyRegistryTest, SendFiltersBySeverityBeforeLookup) {
  const base::Context ctx;
  const Event info = Alert("test", "info");
  const Event error = Alert("run-failed", "error");

  // Dropped events succeed unsent, even for a target nobody registered.
  EXPECT_TRUE(registry_.Send(ctx, To("slack", "warn"), info));
  // No "email" target exists, but the severity check returns before the lookup could fail.
  EXPECT_TRUE(registry_.Send(ctx, To("email", "warn"), info));
  EXPECT_TRUE(targets_[1]->sent_.empty());

  auto unknown = registry_.Send(ctx, To("email", "warn"), error);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), R"(notify: unknown target "email" (have [slack teams webhook]))");

  // An empty threshold lets an info event through.
  EXPECT_TRUE(registry_.Send(ctx, To("slack", ""), info));
  EXPECT_TRUE(registry_.Send(ctx, To("slack", "error"), error));
  EXPECT_EQ(targets_[1]->sent_, (std::vector<std::string>{"slack/test", "slack/run-failed"}));
}

TEST(NotifyRegistryErrorTest, SendReturnsTheTargetsErrorUnchanged) {
  const base::Error kDown("receiver down");
  Registry registry;
  registry.Register(std::make_shared<FakeTarget>("webhook", base::Unexpected(kDown)));
  auto got = registry.Send(base::Context(), To("webhook", ""), Alert("test", "info"));
  ASSERT_FALSE(got);
  // Send must hand back the target's error as it is, so it still matches kDown.
  EXPECT_TRUE(got.error().SameAs(kDown));
}

TEST(NotifyGlobalTest, StartsEmpty) {
  // No test here registers into Global(), so it holds no names.
  EXPECT_TRUE(Supported().empty());
  EXPECT_EQ(Get("slack"), nullptr);
}

}  // namespace
}  // namespace kelvo::notify
