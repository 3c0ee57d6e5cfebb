/*
 * Tests the store's integration settings: the default forge, per-project forge, tracker and
 * notify-target configs, item links, the notification log and forge issue links. The tests run
 * against a real database file in a scratch directory. Each test drives the store API and then
 * reads the tables directly with SQL, to check what was sealed at rest and which rows exist. Some
 * tests insert rows by hand to stand in for damaged data or data written before sealing. The
 * fixture registers three provider names once per suite, and gives each test a fresh store at a
 * fixed fake time with a secret key set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "forge/registry.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// A 32-byte key that each test's SetUp hands to the store, so tokens and URLs are sealed when
// saved.
const std::string kKey(32, 'k');

// Validation only needs a name in the registry; no call ever reaches it.
class NullForge : public forge::Provider {
 public:
  // Every override fails outright; only the registered name matters to the tests below.
  base::Result<std::string> CreateIssue(const base::Context&, const forge::Config&,
                                        std::string_view, std::string_view,
                                        const std::vector<std::string>&) const override {
    return base::Fail("not in this test");
  }
  base::Result<std::string> MergeBranch(const base::Context&, const forge::Config&,
                                        std::string_view, std::string_view, std::string_view,
                                        bool) const override {
    return base::Fail("not in this test");
  }
  base::Status SetIssueState(const base::Context&, const forge::Config&, std::string_view,
                             std::string_view, std::string_view) const override {
    return base::Fail("not in this test");
  }
};

class IntegrationsTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite. The three names registered here are exactly the list
  // that the "unsupported forge provider" message reports below.
  static void SetUpTestSuite() {
    for (const char* name : {"forgejo", "github", "gitlab"}) {
      forge::Register(name, std::make_shared<NullForge>());
    }
  }

  void SetUp() override {
    clock_.SetUnix(1700000000);
    // ASSERT inside SetUp stops the test when the store cannot open, so no test body runs with a
    // null store_.
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
    // Without this key, any write that seals a secret fails with ErrNoSecretKey, as
    // SealingNeedsAKey shows.
    store_->SetSecretKey(kKey);
  }

  // Reads go through path_ and bypass the store, so they see values as they are stored (sealed,
  // not opened).
  std::vector<std::string> Rows(const std::string& sql) { return testing::Rows(path_, sql); }

  std::string Cell(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "<none>" : rows[0];
  }

  ScratchDir dir_;
  // dir_ is declared before path_, so the scratch directory exists before path_ is built from it.
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(IntegrationsTest, DefaultForgeValidation) {
  // The provider is left empty so the read-back can show it defaults to "forgejo".
  record::DefaultForge f{"", "https://git.example", "acme", "tok"};
  ASSERT_TRUE(store_->SetDefaultForge(ctx_, f).has_value());
  auto got = store_->GetDefaultForge(ctx_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, (record::DefaultForge{"forgejo", "https://git.example", "acme", "tok"}));
  // Sealed at rest, inside the JSON.
  const std::string stored = Cell("SELECT value FROM settings WHERE key = 'default_forge'");
  // Both checks are needed: the plain token must be gone, and the token field must hold a value
  // carrying the sealed prefix.
  EXPECT_EQ(stored.find("\"tok\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"token\":\"enc:v1:"), std::string::npos) << stored;

  // "gitea" is not among the names registered in SetUpTestSuite, yet the store accepts it and
  // returns it unchanged.
  f.provider = "gitea";
  ASSERT_TRUE(store_->SetDefaultForge(ctx_, f).has_value());
  got = store_->GetDefaultForge(ctx_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->provider, "gitea");

  f.provider = "Bitbucket";
  auto unknown = store_->SetDefaultForge(ctx_, f);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(),
            "unsupported forge provider \"Bitbucket\" (supported: forgejo, github, gitlab)");

  // Each case blanks a different one of the server URL, owner and token, and all three get the
  // same message.
  for (record::DefaultForge missing :
       {record::DefaultForge{"", "", "acme", "tok"}, record::DefaultForge{"", "u", "", "tok"},
        record::DefaultForge{"", "u", "acme", ""}}) {
    auto st = store_->SetDefaultForge(ctx_, missing);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "serverUrl, owner and token are required");
  }
}

TEST_F(IntegrationsTest, ProjectForgeOwnRowDerivedAndNone) {
  auto none = store_->GetForgeConfig(ctx_, "web");
  ASSERT_TRUE(none.has_value());
  // No default forge and no own row is a success that holds an empty optional, not an error.
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(
      store_->SetDefaultForge(ctx_, {"github", "https://gh", "acme", "default-tok"}).has_value());
  auto derived = store_->GetForgeConfig(ctx_, "web");
  ASSERT_TRUE(derived.has_value() && derived->has_value());
  // A derived config takes the default's provider, URL and token, and builds the repo as owner +
  // "/" + project: "acme" and "web" give "acme/web".
  EXPECT_EQ(**derived,
            (forge::Config{"web", "github", "https://gh", "acme/web", "default-tok", true}));

  // An empty project and server URL are accepted; the provider is kept as given.
  ASSERT_TRUE(store_->SetForgeConfig(ctx_, {"", "GitLab", "", "grp/x", "t0", false}).has_value());
  // The provider is empty and derived is passed as true. The row reads back as "forgejo" with
  // derived false, so the caller's flag is never stored.
  ASSERT_TRUE(
      store_->SetForgeConfig(ctx_, {"web", "", "https://f", "me/web", "t1", true}).has_value());
  auto own = store_->GetForgeConfig(ctx_, "web");
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_EQ(**own, (forge::Config{"web", "forgejo", "https://f", "me/web", "t1", false}));
  EXPECT_TRUE(Cell("SELECT token FROM forge_config WHERE project = 'web'").starts_with("enc:v1:"));

  auto all = store_->AllForgeConfigs(ctx_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);  // "api" relies on the default forge alone: not listed
  for (const forge::Config& c : *all) EXPECT_FALSE(c.derived);

  // The omitted sixth field takes its default. A missing repo and a missing token produce the same
  // message.
  for (forge::Config bad :
       {forge::Config{"p", "", "", "", "t"}, forge::Config{"p", "", "", "r", ""}}) {
    auto st = store_->SetForgeConfig(ctx_, bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "repo and token are required");
  }
  auto unknown = store_->SetForgeConfig(ctx_, {"p", "svn", "", "r", "t"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text().starts_with("unsupported forge provider \"svn\""));

  ASSERT_TRUE(store_->DeleteForgeConfig(ctx_, "web").has_value());
  // The second delete of a row that is already gone still succeeds.
  ASSERT_TRUE(store_->DeleteForgeConfig(ctx_, "web").has_value());
  auto back = store_->GetForgeConfig(ctx_, "web");
  ASSERT_TRUE(back.has_value() && back->has_value());
  // With its own row removed, "web" falls back to the config derived from the default forge.
  EXPECT_TRUE((*back)->derived);
}

// A damaged default forge must not read as "no forge": landing would then
// mark work done without merging it.
TEST_F(IntegrationsTest, BrokenDefaultForgeIsAnError) {
  // Truncated JSON, written directly so that the store's validation never sees it.
  RunSql(path_, "INSERT INTO settings (key, value) VALUES ('default_forge', '{\"owner\": ')");
  auto def = store_->GetDefaultForge(ctx_);
  ASSERT_FALSE(def.has_value());
  auto cfg = store_->GetForgeConfig(ctx_, "web");
  ASSERT_FALSE(cfg.has_value());
  // The error is prefixed with the project name and "default forge", so the caller can tell which
  // read failed.
  EXPECT_TRUE(cfg.error().text().starts_with("get forge config \"web\": default forge: "))
      << cfg.error().text();

  // A project with its own row never looks at the default forge.
  ASSERT_TRUE(store_->SetForgeConfig(ctx_, {"web", "github", "", "o/web", "t"}).has_value());
  auto own = store_->GetForgeConfig(ctx_, "web");
  ASSERT_TRUE(own.has_value() && own->has_value());
  EXPECT_FALSE((*own)->derived);
}

TEST_F(IntegrationsTest, SealingNeedsAKey) {
  // An empty key removes the one set in SetUp.
  store_->SetSecretKey("");
  auto st = store_->SetForgeConfig(ctx_, {"web", "github", "", "o/web", "t"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrNoSecretKey));
  auto nt = store_->SetNotifyTarget(ctx_, {"p", "slack", "https://hooks/secret", "", "", "", ""});
  ASSERT_FALSE(nt.has_value());
  EXPECT_TRUE(base::Is(nt.error(), ErrNoSecretKey));
  // Concatenating the two counts gives "00" only when neither failed write left a row behind.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM forge_config") + Cell("SELECT COUNT(*) FROM notify_target"),
            "00");
}

TEST_F(IntegrationsTest, TrackerConfigAndItemLinks) {
  record::TrackerConfig c{"p1", "jira", "https://j", "a@b", "tok", "q", "lbl", "Doing", "Done"};
  ASSERT_TRUE(store_->SetTrackerConfig(ctx_, c).has_value());
  // Only the token column is checked for the sealed prefix.
  EXPECT_TRUE(Cell("SELECT token FROM tracker_config").starts_with("enc:v1:"));
  // Saving again overwrites every column, empty ones included.
  record::TrackerConfig c2{"p1", "linear", "https://l", "", "tok2", "", "", "", ""};
  ASSERT_TRUE(store_->SetTrackerConfig(ctx_, c2).has_value());
  auto got = store_->GetTrackerConfig(ctx_, "p1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, c2);
  // An unknown project reads as an empty optional, not as an error.
  auto missing = store_->GetTrackerConfig(ctx_, "p2");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  c2.token = "";
  auto no_token = store_->SetTrackerConfig(ctx_, c2);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().text(), "project, provider, baseUrl and token are required");

  // The same item id linked under two projects gives two separate links.
  ASSERT_TRUE(store_->LinkItem(ctx_, "KEY-1", "p1", "t1").has_value());
  ASSERT_TRUE(store_->LinkItem(ctx_, "KEY-1", "p2", "t2").has_value());
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p1", "KEY-1", "claimed").has_value());
  // Setting the status of an item that has no link still succeeds.
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p1", "KEY-404", "done").has_value());
  auto exists = store_->ItemLinkExists(ctx_, "p1", "KEY-1");
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(*exists);
  // Deleting the tracker config leaves its item links in place, as the list below shows.
  ASSERT_TRUE(store_->DeleteTrackerConfig(ctx_, "p1").has_value());
  auto links = store_->ListItemLinks(ctx_, "p1");
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(*links, (std::vector<record::ItemLink>{{"KEY-1", "p1", "t1", "claimed"}}));
  auto all = store_->AllTrackerConfigs(ctx_);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// Trackers number items per repository: two projects' issue 12 are two
// links, each project's first link wins, and status write-back touches only
// the named project's link.
TEST_F(IntegrationsTest, ItemLinksArePerProject) {
  ASSERT_TRUE(store_->LinkItem(ctx_, "12", "p1", "t1").has_value());
  ASSERT_TRUE(store_->LinkItem(ctx_, "12", "p2", "t2").has_value());
  ASSERT_TRUE(store_->LinkItem(ctx_, "12", "p1", "t3").has_value());  // first wins
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p2", "12", "done").has_value());
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p3", "12", "claimed").has_value());  // no link

  struct Case {
    const char* project;
    bool linked;
    std::vector<record::ItemLink> links;
  };
  // p1 keeps its first task t1 with an empty status, p2 carries the status written back to it, and
  // p3 has no link at all.
  const Case cases[] = {
      {"p1", true, {{"12", "p1", "t1", ""}}},
      {"p2", true, {{"12", "p2", "t2", "done"}}},
      {"p3", false, {}},
  };
  for (const Case& c : cases) {
    auto exists = store_->ItemLinkExists(ctx_, c.project, "12");
    ASSERT_TRUE(exists.has_value()) << exists.error().text();
    EXPECT_EQ(*exists, c.linked) << c.project;
    auto links = store_->ListItemLinks(ctx_, c.project);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(*links, c.links) << c.project;
  }
}

// The loops' reads pass over what they already reported: a link whose
// task still has the status last reported, a link to no task, a failure
// already announced or of a project no target listens to.
TEST_F(IntegrationsTest, LoopsReadOnlyWhatMovedSinceTheLastReport) {
  // 'reset' has a NULL status, and p3's failure belongs to a project not passed to
  // UnannouncedFailedTasks below.
  RunSql(path_,
         "INSERT INTO tasks (id, status, project, priority, created) VALUES "
         "('same', 'done', 'p1', 1, 1), ('moved', 'claimed', 'p1', 1, 2), "
         "('reset', NULL, 'p1', 1, 3), ('f1', 'failed', 'p1', 2, 4), "
         "('f2', 'failed', 'p1', 1, 5), ('f3', 'failed', 'p2', 1, 6), "
         "('f4', 'failed', 'p3', 1, 7);");
  // "gone" is linked, but no task row has that id.
  for (const char* task : {"same", "moved", "reset", "gone"}) {
    ASSERT_TRUE(store_->LinkItem(ctx_, std::string("K-") + task, "p1", task).has_value());
  }
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p1", "K-same", "done").has_value());
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p1", "K-moved", "queued").has_value());
  ASSERT_TRUE(store_->SetItemLinkStatus(ctx_, "p1", "K-reset", "queued").has_value());
  auto changes = store_->ItemLinkChanges(ctx_, "p1");
  ASSERT_TRUE(changes.has_value()) << changes.error().text();
  std::vector<std::string> got;
  for (const auto& c : *changes)
    got.push_back(c.link.item_id + ":" + c.link.last_status + "->" + c.status);
  // Sorting makes the check independent of the order in which changes are returned.
  std::sort(got.begin(), got.end());
  // "same" is left out because its status matches the last report, and "gone" because it has no
  // task. For "reset", the NULL task status reads as an empty current status.
  EXPECT_EQ(got, (std::vector<std::string>{"K-moved:queued->claimed", "K-reset:queued->"}));

  ASSERT_TRUE(store_->MarkNotified(ctx_, "fail:f2").has_value());
  // This key does not match f3 exactly, so f3 is still reported as unannounced.
  ASSERT_TRUE(store_->MarkNotified(ctx_, "fail:f3x").has_value());
  auto failed = store_->UnannouncedFailedTasks(ctx_, {"p1", "p2"});
  ASSERT_TRUE(failed.has_value()) << failed.error().text();
  std::vector<std::string> ids;
  for (const record::Task& t : *failed) ids.push_back(t.id);
  // f2 was announced and f4 belongs to p3. Of the rest, f3 (priority 1) comes before f1 (priority
  // 2).
  EXPECT_EQ(ids, (std::vector<std::string>{"f3", "f1"}));  // by priority
  // An empty project list returns an empty result, not an error.
  auto none = store_->UnannouncedFailedTasks(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(IntegrationsTest, NotifyTargetsSealTheirURLs) {
  const std::string hook = "https://hooks.chat.example/services/T0/B0/secret";
  // The second call for the same project and target replaces this row. Its "warn" level does not
  // carry over: an empty level reads back as "info".
  ASSERT_TRUE(store_->SetNotifyTarget(ctx_, {"p1", "slack", "https://old", "", "#a", "", "warn"})
                  .has_value());
  ASSERT_TRUE(store_->SetNotifyTarget(ctx_, {"p1", "slack", hook, "", "#ops", "", ""}).has_value());
  ASSERT_TRUE(
      store_->SetNotifyTarget(ctx_, {"p1", "webhook", "https://recv", "bearer", "", "x", "error"})
          .has_value());
  ASSERT_TRUE(
      store_->SetNotifyTarget(ctx_, {"p2", "teams", "https://t", "", "", "", ""}).has_value());
  // Neither the URL nor the token is stored in plain.
  for (const std::string& row : Rows("SELECT url, token FROM notify_target")) {
    EXPECT_EQ(row.find("https://"), std::string::npos) << row;
    EXPECT_EQ(row.find("bearer"), std::string::npos) << row;
  }
  // A URL stored in plain before sealing reads as it is.
  RunSql(path_,
         "INSERT INTO notify_target (project, target, url) VALUES ('p3', 'email', "
         "'smtp://plain')");

  auto p1 = store_->ListNotifyTargets(ctx_, "p1");
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(*p1, (std::vector<record::NotifyTarget>{
                     {"p1", "slack", hook, "", "#ops", "", "info"},
                     {"p1", "webhook", "https://recv", "bearer", "", "x", "error"}}));
  auto p3 = store_->ListNotifyTargets(ctx_, "p3");
  ASSERT_TRUE(p3.has_value());
  ASSERT_EQ(p3->size(), 1u);
  EXPECT_EQ((*p3)[0].url, "smtp://plain");

  // An empty URL is rejected, even when the project and target are given.
  auto missing = store_->SetNotifyTarget(ctx_, {"p1", "slack", "", "", "", "", ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "project, target and url are required");

  // An empty target name removes every target of p1.
  ASSERT_TRUE(store_->DeleteNotifyTarget(ctx_, "p1", "").has_value());
  auto all = store_->AllNotifyTargets(ctx_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  for (const auto& t : *all) EXPECT_NE(t.project, "p1");
  ASSERT_TRUE(store_->DeleteNotifyTarget(ctx_, "p2", "teams").has_value());
  // Deleting a target that is already gone still succeeds.
  ASSERT_TRUE(store_->DeleteNotifyTarget(ctx_, "p2", "teams").has_value());
  // Only the hand-inserted p3 row remains.
  EXPECT_EQ(Cell("SELECT COUNT(*) FROM notify_target"), "1");
}

TEST_F(IntegrationsTest, MarkNotifiedOnceUnderConcurrency) {
  constexpr int kThreads = 8;
  std::atomic<int> firsts{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // All threads race to record the same key. Exactly one may see true (first), and none may get
    // an error.
    threads.emplace_back([&] {
      auto first = store_->MarkNotified(ctx_, "run-failed:t1");
      if (!first) {
        ++failures;
      } else if (*first) {
        ++firsts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(firsts.load(), 1);
  auto later = store_->MarkNotified(ctx_, "run-failed:t1");
  ASSERT_TRUE(later.has_value());
  // Once the key is recorded, every later call returns false.
  EXPECT_FALSE(*later);
}

TEST_F(IntegrationsTest, ForgeIssueLinkStates) {
  // A link in each starting state, as the table of transitions names them.
  auto start = [&](const std::string& url, const std::string& state) {
    if (state == "none") return;
    // The state maps to the delabel_ok column: "unknown" gives NULL, "ok" gives 1 and anything
    // else gives 0. The attempts column is NULL for "unknown" and 1 otherwise.
    const std::string ok = state == "unknown" ? "NULL" : state == "ok" ? "1" : "0";
    RunSql(path_,
           "INSERT INTO forge_issue_link (issue_url, project, task, created, "
           "delabel_ok, attempts) VALUES ('" +
               url + "', 'p', 'old', 5, " + ok + ", " + (state == "unknown" ? "NULL" : "1") + ")");
  };
  struct Case {
    std::string from;
    bool link;  // else confirm
    record::DelabelState to;
    int64_t attempts;
    std::string task;
  };
  // Example: from "ok", linking again goes to failed with attempts 2 and the new task. From
  // "failed", linking keeps the old task and attempts 1. Confirming from "unknown" expects
  // attempts 0, where the column was NULL.
  const std::vector<Case> cases = {
      {"none", true, record::DelabelFailed, 1, "new"},
      {"failed", false, record::DelabelOK, 1, "old"},
      {"ok", true, record::DelabelFailed, 2, "new"},
      {"unknown", true, record::DelabelFailed, 1, "new"},
      {"unknown", false, record::DelabelOK, 0, "old"},
      {"failed", true, record::DelabelFailed, 1, "old"},
      {"ok", false, record::DelabelOK, 1, "old"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own URL, so the rows of earlier cases cannot affect later ones.
    const std::string url = "https://forge/o/r/issues/" + std::to_string(++n);
    SCOPED_TRACE(c.from + (c.link ? " link" : " confirm"));
    start(url, c.from);
    auto st =
        c.link ? store_->LinkForgeIssue(ctx_, url, "p", "new") : store_->MarkDelabelOK(ctx_, url);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    auto info = store_->ForgeIssueLinkDelabelState(ctx_, url);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (record::ForgeIssueLinkInfo{true, c.to, c.attempts}))
        << record::String(info->state);
    EXPECT_EQ(Cell("SELECT task FROM forge_issue_link WHERE issue_url = '" + url + "'"), c.task);
    auto flags = store_->ForgeIssueLinkState(ctx_, url);
    ASSERT_TRUE(flags.has_value());
    // The two read paths must agree: delabel_ok is true only in the DelabelOK state.
    EXPECT_EQ(flags->delabel_ok, c.to == record::DelabelOK);
  }

  const std::string unknown = "https://forge/o/r/issues/404";
  // Confirming a URL that was never linked succeeds, creates no link and reads back as the default
  // info.
  ASSERT_TRUE(store_->MarkDelabelOK(ctx_, unknown).has_value());
  auto info = store_->ForgeIssueLinkDelabelState(ctx_, unknown);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, record::ForgeIssueLinkInfo{});
  auto linked = store_->ForgeIssueLinked(ctx_, unknown);
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(*linked);

  // The poller's episode: link, confirm, link again raises attempts to 2.
  const std::string url = "https://forge/o/r/issues/900";
  ASSERT_TRUE(store_->LinkForgeIssue(ctx_, url, "p", "t1").has_value());
  ASSERT_TRUE(store_->LinkForgeIssue(ctx_, url, "p", "t-dup").has_value());
  ASSERT_TRUE(store_->MarkDelabelOK(ctx_, url).has_value());
  ASSERT_TRUE(store_->LinkForgeIssue(ctx_, url, "p", "t2").has_value());
  // Traced: linking t1 gives failed with attempts 1. Linking t-dup while failed keeps t1.
  // Confirming sets ok. Linking t2 resets to failed, takes the task t2 and raises attempts to 2.
  // The columns are task, delabel_ok, attempts and created.
  EXPECT_EQ(Cell("SELECT task, delabel_ok, attempts, created FROM forge_issue_link "
                 "WHERE issue_url = '" +
                 url + "'"),
            "t2|0|2|0");
}

}  // namespace
}  // namespace kelvo::store
