/*
 * Tests the forge registry's name folding, lookup, miss error and dispatch, then the SlurpBody
 * excerpt and Config's JSON conversion. FakeForge turns each call it receives into one line of
 * text, so a dispatch test can read back which connector was reached and with what arguments.
 * ListingForge adds IssueLister so the optional interface can be probed by dynamic_cast. The
 * fixture fills a private Registry, while ForgeGlobalTest reads Global() and expects nothing to be
 * registered in it within this test binary.
 */
#include "forge/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "forge/excerpt.h"
#include "forge/forge_json.h"

namespace kelvo::forge {
namespace {

// Records the calls that reach it.
class FakeForge : public Provider {
 public:
  // Records the provider exactly as Config holds it, not folded, so a dispatch through "GitLab"
  // logs "issue GitLab <title>".
  base::Result<std::string> CreateIssue(
      const base::Context&, const Config& cfg, std::string_view title,
      std::string_view, const std::vector<std::string>&) const override {
    calls_.push_back("issue " + cfg.provider + " " + std::string(title));
    return std::string("https://forge.test/o/r/issues/1");
  }
  base::Result<std::string> MergeBranch(const base::Context&, const Config& cfg,
                                        std::string_view base_branch,
                                        std::string_view head_branch,
                                        std::string_view,
                                        bool squash) const override {
    // %t prints the bool as true or false, and an empty cfg.provider leaves two spaces, e.g.
    // "merge  main<-task/ab12 true".
    calls_.push_back(base::Sprintf("merge %s %s<-%s %t", cfg.provider,
                                   base_branch, head_branch, squash));
    return std::string("https://forge.test/o/r/pulls/2");
  }
  base::Status SetIssueState(const base::Context&, const Config&,
                             std::string_view url, std::string_view state,
                             std::string_view reason) const override {
    calls_.push_back(base::Sprintf("state %s %s %s", url, state, reason));
    return base::Ok();
  }
  // Mutable so the const overrides can append; the tests read it directly after the calls return.
  mutable std::vector<std::string> calls_;
};

// Also an IssueLister. In the fixture only the Forgejo connector is one, which lets
// OptionalInterfacesByTypeTest check that a capability shows up only on the type that implements
// it.
class ListingForge : public FakeForge, public IssueLister {
 public:
  base::Result<std::vector<Issue>> ListIssuesByLabel(
      const base::Context&, const Config&, std::string_view) const override {
    return std::vector<Issue>{};
  }
};

TEST(ForgeNormalizeTest, Folds) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Folding trims Unicode white space such as U+00A0 and U+3000 as well as ASCII, but keeps
  // interior spaces, so "git ea" is not taken for gitea.
  const Case cases[] = {
      {"", "forgejo"},
      {"  Gitea ", "forgejo"},
      {"GitHub", "github"},
      {"GitLab ", "gitlab"},
      {"bitbucket", "bitbucket"},
      {"\t\n", "forgejo"},
      {"FORGEJO", "forgejo"},
      {"\u00a0gitea\u3000", "forgejo"},  // Unicode white space
      {"git ea", "git ea"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Normalize(c.name), c.want) << '"' << c.name << '"';
}

class ForgeRegistryTest : public ::testing::Test {
 protected:
  // The body runs after the default member initializers below, so the three shared_ptrs are
  // already set when registered. The unsorted order and the leading space exercise Supported's
  // sorting and the key folding.
  ForgeRegistryTest() {
    registry_.Register("gitlab", gitlab_);
    registry_.Register(" Forgejo", forgejo_);  // stored under the folded key
    registry_.Register("github", github_);
  }
  Registry registry_;
  std::shared_ptr<ListingForge> forgejo_ = std::make_shared<ListingForge>();
  std::shared_ptr<FakeForge> github_ = std::make_shared<FakeForge>();
  std::shared_ptr<FakeForge> gitlab_ = std::make_shared<FakeForge>();
};

TEST_F(ForgeRegistryTest, GetFoldsAndListsSortedNames) {
  EXPECT_EQ(registry_.Supported(),
            (std::vector<std::string>{"forgejo", "github", "gitlab"}));
  // All four fold to forgejo: GITEA and Gitea lower to gitea, the empty name maps directly, and
  // the trimmed name matches the key.
  for (const char* name : {"GITEA", "", " forgejo\n", "Gitea"}) {
    auto got = registry_.Get(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->get(), forgejo_.get()) << name;
  }
  auto hub = registry_.Get("GitHub");
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->get(), github_.get());

  // The error quotes the name as passed, trailing space included, not its folded key.
  auto miss = registry_.Get("Bitbucket ");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().text(),
            "unsupported forge provider \"Bitbucket \" (supported: forgejo, "
            "github, gitlab)");
  // The name is quoted with Go escapes, as passed.
  EXPECT_EQ(registry_.Get("a\"b\n").error().text(),
            "unsupported forge provider \"a\\\"b\\n\" (supported: forgejo, "
            "github, gitlab)");
}

TEST_F(ForgeRegistryTest, OptionalInterfacesByTypeTest) {
  auto forgejo = registry_.Get("forgejo");
  auto github = registry_.Get("github");
  ASSERT_TRUE(forgejo && github);
  EXPECT_NE(dynamic_cast<const IssueLister*>(forgejo->get()), nullptr);
  EXPECT_EQ(dynamic_cast<const IssueLister*>(github->get()), nullptr);
  EXPECT_EQ(dynamic_cast<const LabelRemover*>(forgejo->get()), nullptr);
}

TEST_F(ForgeRegistryTest, DispatchByConfigProvider) {
  const base::Context ctx;
  Config cfg;
  cfg.provider = "";  // empty reaches the Forgejo connector
  auto merged =
      registry_.MergeBranch(ctx, cfg, "main", "task/ab12", "Land ab12", true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, "https://forge.test/o/r/pulls/2");
  cfg.provider = "GitLab";
  EXPECT_TRUE(registry_.CreateIssue(ctx, cfg, "[bug] x", "body", {"bug"}));
  EXPECT_TRUE(registry_.SetIssueState(ctx, cfg, "https://forge.test/i/1",
                                      "closed", "completed"));
  // cfg.provider is recorded unfolded, so the empty provider leaves a double space; Forgejo saw
  // only the merge, and GitLab saw the other two calls.
  EXPECT_EQ(forgejo_->calls_,
            (std::vector<std::string>{"merge  main<-task/ab12 true"}));
  EXPECT_EQ(gitlab_->calls_,
            (std::vector<std::string>{
                "issue GitLab [bug] x",
                "state https://forge.test/i/1 closed completed"}));

  // An unknown provider returns Get's error and reaches no connector.
  cfg.provider = "bitbucket";
  // Taken from Get itself, so the three dispatch errors are checked for being Get's text
  // unchanged.
  auto want = registry_.Get("bitbucket").error().text();
  auto issue = registry_.CreateIssue(ctx, cfg, "t", "b", {});
  auto state = registry_.SetIssueState(ctx, cfg, "u", "open", "reopened");
  auto merge = registry_.MergeBranch(ctx, cfg, "main", "h", "t", false);
  ASSERT_FALSE(issue);
  ASSERT_FALSE(state);
  ASSERT_FALSE(merge);
  EXPECT_EQ(issue.error().text(), want);
  EXPECT_EQ(state.error().text(), want);
  EXPECT_EQ(merge.error().text(), want);
  // Still three: the merge and the two GitLab calls above. The failed dispatches added none.
  EXPECT_EQ(
      github_->calls_.size() + gitlab_->calls_.size() + forgejo_->calls_.size(),
      3u);
}

// With nothing registered, the list after "supported:" is empty.
TEST(ForgeGlobalTest, StartsEmpty) {
  EXPECT_TRUE(Supported().empty());
  EXPECT_EQ(Get("forgejo").error().text(),
            "unsupported forge provider \"forgejo\" (supported: )");
}

TEST(ForgeExcerptTest, SlurpBody) {
  EXPECT_EQ(SlurpBody(""), "\n\tbody: ");
  EXPECT_EQ(SlurpBody(" \n\t "), "\n\tbody: ");
  EXPECT_EQ(SlurpBody("  {\"message\":\"conflict\"}\n"),
            "\n\tbody: {\"message\":\"conflict\"}");
  // Only the first 512 bytes are read; trimmed, then cut to 400 plus an
  // ellipsis.
  std::string long_body = "   " + std::string(997, 'x');
  // The body is 1000 bytes. The first 512 are three spaces and 509 x's; trimming leaves 509, which
  // is over 400, so the excerpt is 400 x's and an ellipsis.
  EXPECT_EQ(SlurpBody(long_body),
            "\n\tbody: " + std::string(400, 'x') + "\u2026");
  // Exactly 400 bytes after trimming: no ellipsis.
  EXPECT_EQ(SlurpBody(std::string(400, 'y') + "  "),
            "\n\tbody: " + std::string(400, 'y'));
  // White space beyond byte 512 is never seen: the text up to it is kept.
  std::string tail_blank =
      std::string(100, 'z') + std::string(500, ' ') + "late";
  // Of 100 z's, 500 spaces and "late", only the z's and 412 spaces fall in the first 512 bytes,
  // and trimming drops those spaces.
  EXPECT_EQ(SlurpBody(tail_blank), "\n\tbody: " + std::string(100, 'z'));

  // A body that broke off before the 512 bytes the excerpt reads gives no
  // excerpt; one that broke off later reads as any body.
  struct Case {
    Answer answer;
    std::string want;
  };
  // The boundary is exactly 512 bytes: a cut-short body of 511 bytes yields nothing, while one of
  // 512 yields the usual 400-byte excerpt with an ellipsis. A body that was not cut short is
  // excerpted at any length.
  const Case cases[] = {
      {{500, "refused", false}, "\n\tbody: refused"},
      {{500, "refused", true}, ""},
      {{500, std::string(511, 'r'), true}, ""},
      {{500, std::string(512, 'r'), true},
       "\n\tbody: " + std::string(400, 'r') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlurpBody(c.answer), c.want)
        << c.answer.body.size() << " bytes, cut " << c.answer.cut_short;
  }
}

TEST(ForgeJsonTest, ConfigRoundTripLeavesDerivedOut) {
  Config cfg;
  cfg.project = "kv";
  cfg.provider = "Gitea";
  cfg.server_url = "https://git.example.test/";
  cfg.repo = "team/kv";
  cfg.token = "t0k";
  cfg.derived = true;
  // derived is true here, yet ToJson leaves it out of the dump.
  EXPECT_EQ(
      base::DumpJson(ToJson(cfg)),
      R"({"project":"kv","provider":"Gitea","serverUrl":"https://git.example.test/",)"
      R"("repo":"team/kv","token":"t0k"})");

  // Both spellings of the derived key are present in the input, and neither sets the field.
  auto parsed = base::ParseJson(
      R"({"project":"kv","provider":"Gitea","serverUrl":"https://git.example.test/",)"
      R"("repo":"team/kv","token":"t0k","derived":true,"Derived":true})");
  ASSERT_TRUE(parsed);
  Config back;
  ASSERT_TRUE(FromJson(*parsed, &back));
  cfg.derived = false;  // cannot be set through JSON
  EXPECT_EQ(back, cfg);

  // A number where repo needs a string fails with a Go-style unmarshal message naming Config.repo.
  auto bad = base::ParseJson(R"({"repo": 7})");
  ASSERT_TRUE(bad);
  auto status = FromJson(*bad, &back);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "json: cannot unmarshal number into Go struct field Config.repo of "
            "type string");
}

}  // namespace
}  // namespace kelvo::forge
