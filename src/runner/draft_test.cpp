// The draft path: the prompt with its confined context files, and the
// completion, report and booking of a plain task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "fakes/fake_coordinator.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_openai.h"
#include "runner/harness_for_test.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using testing::Harness;
using ::testing::HasSubstr;
using testing::LogCount;
using testing::ScratchDir;
using FC = fakes::FakeCoordinator;

// The parent directories are created first so that nested paths such as sub/b.txt can be written.
// ASSERT_TRUE inside this void helper ends only the helper, so the calling test records the
// failure and carries on.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, text, 0644).has_value()) << path;
}

// Each case is run as its own task with a single reference. Readable references must show exactly
// the file's text. Refused ones must show the unavailable marker and none of the scratch files'
// contents.
TEST(BuildPromptTest, ConfinedToTheRepository) {
  ScratchDir dir;
  const std::string repo = dir.File("repo");
  Write(repo + "/inside.txt", "INSIDE");
  Write(repo + "/sub/b.txt", "B");
  // repo2 begins with the same characters as repo. A bare string-prefix test would let its files
  // through, while Within demands a '/' right after the root.
  Write(dir.File("outside/secret.txt"), "SECRET");
  Write(dir.File("repo2/x.txt"), "SIBLING");
  // This link lies inside the repository but points outside it. realpath resolves it to the
  // outside file, so Within refuses it even though the name "link" looks local.
  ASSERT_EQ(
      symlink(dir.File("outside/secret.txt").c_str(), (repo + "/link").c_str()),
      0);
  // This link resolves to a file that is still under the root, so it is read and yields "B".
  ASSERT_EQ(symlink((repo + "/sub/b.txt").c_str(), (repo + "/inlink").c_str()),
            0);
  // realpath and Within both accept the FIFO. ReadRegular then refuses it on the fstat check, and
  // O_NONBLOCK keeps the open from waiting for a writer.
  ASSERT_EQ(mkfifo((repo + "/fifo").c_str(), 0600), 0);
  // The configured directory is itself reached through a link.
  const std::string via = dir.File("via");
  // buildPrompt resolves the configured root once. Absolute references written through repo and
  // through via therefore both land under the same real root.
  ASSERT_EQ(symlink(repo.c_str(), via.c_str()), 0);

  Harness h;
  Config cfg = h.BaseConfig();
  cfg.executor = ExecutorConfig{.repo_dir = via};
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());

  struct Case {
    std::string ref;
    // An empty expected content means refused, so no case here can expect an empty file.
    std::string content;  // "" when refused
  };
  // "sub" is a directory, so it fails the regular-file check. "missing.txt" and "model=big" fail
  // in realpath because nothing by those names exists.
  const Case cases[] = {
      {"inside.txt", "INSIDE"},
      {"sub/../sub/b.txt", "B"},
      {repo + "/inside.txt", "INSIDE"},
      {via + "/sub/b.txt", "B"},
      {"inlink", "B"},
      {dir.File("outside/secret.txt"), ""},
      {"../outside/secret.txt", ""},
      {"link", ""},
      {"../repo2/x.txt", ""},
      {dir.File("repo2/x.txt"), ""},
      {"fifo", ""},
      {"sub", ""},
      {"missing.txt", ""},
      {"model=big", ""},
  };
  for (const auto& c : cases) {
    record::Task t;
    t.brief = "do it";
    t.context_refs = {c.ref};
    std::string got = (*r)->buildPrompt(t);
    if (!c.content.empty()) {
      EXPECT_EQ(got, "do it\n--- context: " + c.ref + " ---\n" + c.content)
          << c.ref;
      continue;
    }
    // Only the frame around the error is checked, not the error text itself.
    EXPECT_TRUE(base::HasPrefix(
        got, "do it\n--- context: " + c.ref + " (unavailable: "))
        << got;
    EXPECT_TRUE(base::HasSuffix(got, ") ---")) << got;
    // INSIDE is listed too, so a refused reference may not pull in any repository file either.
    for (const char* leak : {"SECRET", "SIBLING", "INSIDE"}) {
      EXPECT_THAT(got, ::testing::Not(HasSubstr(leak))) << c.ref;
    }
  }

  // Several references in order, each as written.
  record::Task t;
  t.brief = "b";
  // The refused "link" sits between two readable references. A failed reference does not stop the
  // ones after it, order is kept, and each heading shows the reference as written, not its
  // resolved path.
  t.context_refs = {"inside.txt", "link", "sub/b.txt"};
  std::string got = (*r)->buildPrompt(t);
  EXPECT_TRUE(base::HasPrefix(got,
                              "b\n--- context: inside.txt ---\nINSIDE\n--- "
                              "context: link (unavailable: "))
      << got;
  EXPECT_TRUE(base::HasSuffix(got, "\n--- context: sub/b.txt ---\nB")) << got;
}

// Without a repository directory every reference is refused, even an absolute path to a real file,
// because the root check comes before any path is resolved.
TEST(BuildPromptTest, RootFromProjectOrNone) {
  ScratchDir dir;
  Write(dir.File("main/a.txt"), "MAIN");
  Write(dir.File("proj/a.txt"), "PROJ");
  Harness h;
  Config cfg = h.BaseConfig();
  auto r = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r.has_value());
  record::Task t;
  t.brief = "b";
  t.context_refs = {dir.File("main/a.txt")};
  EXPECT_EQ((*r)->buildPrompt(t),
            "b\n--- context: " + dir.File("main/a.txt") +
                " (unavailable: no repository directory configured) ---");

  // The expectations below show how the root is chosen. Project "p" reads from its own directory,
  // and an unlisted project falls back to the executor's repo_dir.
  cfg.executor = ExecutorConfig{
      .repo_dir = dir.File("main"),
      .projects = {{"p", ExecutorProject{.repo_dir = dir.File("proj")}}}};
  auto r2 = NewRunner(cfg, h.Options());
  ASSERT_TRUE(r2.has_value());
  t.context_refs = {"a.txt"};
  t.project = "p";
  EXPECT_EQ((*r2)->buildPrompt(t), "b\n--- context: a.txt ---\nPROJ");
  t.project = "other";
  EXPECT_EQ((*r2)->buildPrompt(t), "b\n--- context: a.txt ---\nMAIN");
  // With no references the prompt is the brief alone, with no separator lines.
  t.context_refs = {};
  EXPECT_EQ((*r2)->buildPrompt(t), "b");
}

using DraftBench = testing::ModelBench;

TEST(DraftTest, CompletesThenBooks) {
  DraftBench b;
  b.ollama.ScriptCompletions(
      {{.text = "hello there", .tokens_in = 12, .tokens_out = 3}});
  std::string id = b.h.coord.AddTask({.brief = "say hi", .type = "plan"});
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "done");
  EXPECT_EQ(t->result_ref, "hello there");
  // The completion is reported before the ledger entry, matching handleDraft, which books only
  // after completeTask succeeds.
  EXPECT_EQ(b.Reports(id), (std::vector<std::string>{
                               "/tasks/" + id + "/complete", "/ledger"}));
  auto ledger = b.h.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].task_id, id);
  EXPECT_EQ(ledger[0].endpoint_id, r->endpointID());
  EXPECT_EQ(ledger[0].stage, "draft");
  EXPECT_EQ(ledger[0].tokens_in, 12);
  EXPECT_EQ(ledger[0].tokens_out, 3);
  EXPECT_EQ(ledger[0].cost, 0);
  EXPECT_EQ(ledger[0].local, std::optional<bool>(true));
  EXPECT_EQ(
      LogCount(b.h.logs, "task " + id + " done (12→3 tokens, model=local:7b)"),
      1);
  // The prompt was the brief, sent with the base model's context size.
  auto gen = b.ollama.RequestsTo("/api/generate");
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_THAT(gen[0].body, HasSubstr(R"("prompt":"say hi")"));
  EXPECT_THAT(gen[0].body, HasSubstr(R"("num_ctx":65536)"));
}

TEST(DraftTest, FailedCompletionBooksZeroThenFails) {
  DraftBench b;
  b.ollama.controls().Fail("/api/generate", 400, R"({"error":"bad prompt"})");
  std::string id = b.h.coord.AddTask({.brief = "say hi", .type = "plan"});
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  // handleDraft books zero tokens against the model's endpoint first, then reports the failure.
  EXPECT_EQ(b.Reports(id),
            (std::vector<std::string>{"/ledger", "/tasks/" + id + "/fail"}));
  auto ledger = b.h.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].tokens_in, 0);
  EXPECT_EQ(ledger[0].tokens_out, 0);
  EXPECT_EQ(ledger[0].stage, "draft");
  EXPECT_EQ(ledger[0].endpoint_id, r->endpointID());
  auto t = b.h.coord.GetTask(id);
  EXPECT_EQ(t->status, "failed");
  // The failure's error text becomes the task's result reference.
  EXPECT_THAT(t->result_ref, ::testing::StartsWith("ollama: status 400"));
}

TEST(DraftTest, RefusedCompletionBooksNothing) {
  DraftBench b;
  // The coordinator refuses the completion once. handleDraft logs the refusal and returns before
  // booking, so the ledger stays empty and the task remains claimed.
  b.h.coord.FailNext(FC::kComplete, {.status = 409, .body = "conflict\n"});
  std::string id = b.h.coord.AddTask({.brief = "say hi", .type = "plan"});
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(b.Reports(id),
            (std::vector<std::string>{"/tasks/" + id + "/complete"}));
  EXPECT_TRUE(b.h.coord.Ledger().empty());
  EXPECT_EQ(LogCount(b.h.logs, "report completion for " + id + ": "), 1);
  EXPECT_EQ(b.h.coord.GetTask(id)->status, "claimed");
}

// A paid fallback's answer is booked against the paid endpoint at its own
// prices, not as free local work on the primary.
TEST(DraftTest, FallbackAnswerIsBookedWhereItCameFrom) {
  DraftBench b(/*fallback=*/true);
  // The primary fails only once, so the paid fallback gives the answer.
  b.ollama.controls().Fail("/api/generate", 503, R"({"error":"busy"})", 1);
  b.paid.Script(
      {{.text = "paid answer", .tokens_in = 2000, .tokens_out = 500}});
  std::string id = b.h.coord.AddTask({.brief = "say hi", .type = "plan"});
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(b.h.coord.GetTask(id)->result_ref, "paid answer");
  auto ledger = b.h.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  // The fallback's ID is checked to be non-empty and different from the primary's, so the equality
  // below really separates the two endpoints.
  ASSERT_FALSE(r->endpointIDs()[1].empty());
  EXPECT_NE(r->endpointIDs()[1], r->endpointID());
  EXPECT_EQ(ledger[0].endpoint_id, r->endpointIDs()[1]);
  EXPECT_EQ(ledger[0].tokens_in, 2000);
  EXPECT_EQ(ledger[0].tokens_out, 500);
  // The cost comes from the paid endpoint's prices configured in the bench, not from zero-cost
  // local work.
  EXPECT_NEAR(ledger[0].cost, 0.0135, 1e-12);
  EXPECT_EQ(ledger[0].local, std::optional<bool>(false));

  // When the primary answers, nothing changes.
  DraftBench p(/*fallback=*/true);
  std::string id2 = p.h.coord.AddTask({.brief = "again", .type = "plan"});
  auto r2 = p.RunOnce();
  ASSERT_NE(r2, nullptr);
  auto l2 = p.h.coord.Ledger();
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0].endpoint_id, r2->endpointID());
  EXPECT_EQ(l2[0].cost, 0);
  EXPECT_TRUE(p.paid.Requests().empty());
}

// The selected model's endpoint names the entry: a task asking for a
// detected model books against that model's registration.
TEST(DraftTest, SelectedModelAndItsEndpoint) {
  DraftBench b;
  b.ollama.AddModel({.name = "big:70b"});
  // Auto-detection gives the added model its own registration, which modelEndpointID maps by name.
  b.cfg.auto_detect_models = true;
  // The reference has a space after '='. The request and the log below show that it still selects
  // big:70b.
  std::string id = b.h.coord.AddTask(
      {.brief = "b", .type = "plan", .context_refs = {"model= big:70b"}});
  auto r = b.RunOnce();
  ASSERT_NE(r, nullptr);
  auto ledger = b.h.coord.Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].endpoint_id, r->modelEndpointID().at("big:70b"));
  auto gen = b.ollama.RequestsTo("/api/generate");
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_THAT(gen[0].body, HasSubstr(R"("model":"big:70b")"));
  EXPECT_EQ(LogCount(b.h.logs, "model=big:70b)"), 1);
}

}  // namespace
}  // namespace kelvo::runner
