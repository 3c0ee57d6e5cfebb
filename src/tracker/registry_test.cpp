/*
 * Tests name matching, sorted listing, error texts and forwarding on a private Registry filled
 * with recording fakes. One test also checks that the process-wide registry starts empty in this
 * binary.
 */
#include "tracker/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo::tracker {
namespace {

// Records what reaches it.
class FakeProvider : public Provider {
 public:
  // Returns a fixed item and records each call as a line of text, so tests can compare the exact
  // arguments forwarded.
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<std::vector<Item>> Search(const base::Context&, const Config& cfg) const override {
    calls_.push_back("search " + cfg.query);
    return std::vector<Item>{{"7", "Fix it", "open"}};
  }
  base::Status AddComment(const base::Context&, const Config&, std::string_view id,
                          std::string_view body) const override {
    calls_.push_back("comment " + std::string(id) + " " + std::string(body));
    return base::Ok();
  }
  base::Status SetStatus(const base::Context&, const Config&, std::string_view id,
                         std::string_view status) const override {
    calls_.push_back("status " + std::string(id) + " " + std::string(status));
    return base::Ok();
  }
  // Mutable because the overridden methods are const yet must append to the log.
  mutable std::vector<std::string> calls_;

 private:
  std::string name_;
};

// The connector names the coordinator ships, in no particular order.
const char* const kNames[] = {"zendesk", "jira",   "asana",      "youtrack", "github",
                              "gitlab",  "linear", "azuredevops", "monday",  "notion",
                              "redmine", "trello", "servicenow", "shortcut", "teamwork",
                              "wrike",   "clickup", "bugzilla"};

// Only the provider name is set; every other setting keeps its default.
Config For(const char* provider) {
  Config cfg;
  cfg.provider = provider;
  return cfg;
}

class TrackerRegistryTest : public testing::Test {
 protected:
  // Registers all 18 names and keeps the "jira" fake, so tests can compare pointer identity and
  // read its call log.
  TrackerRegistryTest() {
    for (const char* name : kNames) {
      auto provider = std::make_shared<FakeProvider>(name);
      if (provider->Name() == "jira") jira_ = provider;
      registry_.Register(provider);
    }
  }
  Registry registry_;
  std::shared_ptr<FakeProvider> jira_;
};

TEST_F(TrackerRegistryTest, ExactNamesOnly) {
  auto names = registry_.Supported();
  // The list is byte-sorted: "asana" comes first, "zendesk" last, and "azuredevops" sorts before
  // "bugzilla".
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names.front(), "asana");
  EXPECT_EQ(names.back(), "zendesk");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(registry_.Get("jira"), jira_);
  // A name differing only in case or by a trailing space is not found; lookup does no
  // normalisation.
  EXPECT_EQ(registry_.Get("Jira"), nullptr);
  EXPECT_EQ(registry_.Get("jira "), nullptr);
}

TEST_F(TrackerRegistryTest, UnknownProviderTexts) {
  const base::Context ctx;
  auto search = registry_.Search(ctx, For("Jira"));
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().text(),
            "tracker: unknown provider \"Jira\" (have [asana azuredevops bugzilla clickup github "
            "gitlab jira linear monday notion redmine servicenow shortcut teamwork trello wrike "
            "youtrack zendesk])");

  // An empty provider name is quoted as "" in the error.
  auto comment = registry_.AddComment(ctx, For(""), "7", "hi");
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().text(), "tracker: unknown provider \"\"");
  auto status = registry_.SetStatus(ctx, For("JIRA"), "7", "Done");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "tracker: unknown provider \"JIRA\"");
  // None of the failed lookups reached a connector, so the jira log is still empty.
  EXPECT_TRUE(jira_->calls_.empty());
}

TEST_F(TrackerRegistryTest, DispatchForwardsToTheNamedConnector) {
  const base::Context ctx;
  Config cfg = For("jira");
  cfg.query = "project = KV";
  auto items = registry_.Search(ctx, cfg);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<Item>{{"7", "Fix it", "open"}}));
  EXPECT_TRUE(registry_.AddComment(ctx, cfg, "7", "claimed"));
  EXPECT_TRUE(registry_.SetStatus(ctx, cfg, "7", "In Progress"));
  // The log shows each operation reached the jira fake once, in call order, with its arguments
  // unchanged.
  EXPECT_EQ(jira_->calls_, (std::vector<std::string>{"search project = KV", "comment 7 claimed",
                                                     "status 7 In Progress"}));
}

TEST(TrackerGlobalTest, StartsEmpty) {
  // This holds only while nothing in this test binary registers into Global().
  EXPECT_TRUE(Supported().empty());
  EXPECT_EQ(Get("jira"), nullptr);
}

}  // namespace
}  // namespace kelvo::tracker
