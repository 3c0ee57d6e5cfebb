// Test-only: a forge backed by a real git repository. GitForge keeps a bare
// repository in a temp dir and serves, on a FakeServer at 127.0.0.1, the
// part of one forge family's API that the merge protocol uses: the
// comparison (counted with `git rev-list --count base..head`), opening a
// pull (merge) request, listing the open ones, and merging one, done with
// real git as a merge commit or a squash and pushed to the bare repository.
//
//   forge::testing::GitForge origin("gitlab");
//   origin.PushBranch("feat", {{"a.txt", "one"}, {"b.txt", "two"}});
//   GitLab().MergeBranch(ctx, origin.ConfigFor("gitlab"), "main", "feat",
//                        "Land t1", /*squash=*/false);
//   EXPECT_EQ(origin.Ahead("main", "feat"), 0);
//
// Requests outside that part answer 404. Git runs with the user's and the
// system's configuration shut out and an identity of its own.
#ifndef KELVO_FORGE_GIT_FORGE_FOR_TEST_H_
#define KELVO_FORGE_GIT_FORGE_FOR_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "forge/forge.h"
#include "net/testkit.h"
#include "proc/proc.h"

namespace kelvo::forge::testing {

class GitForge {
 public:
  // The repository every family serves, as "owner/name".
  static constexpr std::string_view kRepo = "acme/tools";

  // `family`: "forgejo" (which also serves the "gitea" provider), "github"
  // or "gitlab". The repository starts with one commit on "main".
  explicit GitForge(std::string family) : family_(std::move(family)) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "git_forge.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    bare_ = dir_ + "/origin.git";
    Git(dir_, {"init", "-q", "--bare", "-b", "main", bare_});
    std::string seed = Clone();
    WriteFile(seed + "/README", "tools\n");
    Git(seed, {"add", "-A"});
    Git(seed, {"commit", "-q", "-m", "start"});
    Git(seed, {"push", "-q", "origin", "main"});
    Serve();
  }
  ~GitForge() {
    server_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  GitForge(const GitForge&) = delete;
  GitForge& operator=(const GitForge&) = delete;

  std::string URL() const { return server_.URL(); }
  // Connector settings pointing here, with `provider` as stored.
  Config ConfigFor(std::string provider) const {
    return Config{.provider = std::move(provider),
                  .server_url = URL(),
                  .repo = std::string(kRepo),
                  .token = "tok"};
  }

  // Makes branch `name` off main, one commit per (file, content), and
  // pushes it.
  void PushBranch(
      const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& commits) {
    std::string work = Clone();
    Git(work, {"checkout", "-q", "-b", name, "origin/main"});
    for (const auto& [file, content] : commits) {
      WriteFile(work + "/" + file, content);
      Git(work, {"add", "-A"});
      Git(work, {"commit", "-q", "-m", "change " + file});
    }
    Git(work, {"push", "-q", "origin", name});
  }

  // The commits of `head` that `base` lacks, or -1 when either is missing.
  int Ahead(const std::string& base, const std::string& head) {
    proc::Outcome out =
        GitOutcome(bare_, {"rev-list", "--count", base + ".." + head, "--"});
    if (out.exit_code != 0) return -1;
    return std::stoi(out.output);
  }
  // The file at `path` in `ref`, or "" when it is not there.
  std::string Show(const std::string& ref, const std::string& path) {
    proc::Outcome out = GitOutcome(bare_, {"show", ref + ":" + path});
    return out.exit_code == 0 ? out.output : "";
  }
  // The number of parents of `ref`'s commit.
  int Parents(const std::string& ref) {
    std::string line = Git(bare_, {"log", "-1", "--format=%P", ref});
    return static_cast<int>(base::Fields(line).size());
  }

  // A merge answers success without merging anything.
  void LieAboutMerges() { lie_ = true; }
  // The merges actually made.
  int Merges() const { return merges_; }
  std::vector<net::testkit::RecordedRequest> Requests() const {
    return server_.Requests();
  }

 private:
  struct Pull {
    int64_t number = 0;
    std::string head, base;
    bool open = true;
  };

  // git with no outside configuration, in `dir`; the test fails on a
  // non-zero exit.
  proc::Outcome GitOutcome(const std::string& dir,
                           std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {"git", "-c", "user.name=Forge", "-c",
                "user.email=forge@example.test"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    cmd.separate_stderr = true;
    const char* path = getenv("PATH");
    cmd.env = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
               "HOME=" + dir_, "GIT_CONFIG_GLOBAL=/dev/null",
               "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
    auto out = proc::Run(base::Context(), cmd);
    if (!out) {
      ADD_FAILURE() << "git: " << out.error().text();
      return proc::Outcome{.exit_code = -1};
    }
    return *out;
  }
  std::string Git(const std::string& dir, std::vector<std::string> args) {
    std::string shown = base::Join(args, " ");
    proc::Outcome out = GitOutcome(dir, std::move(args));
    if (out.exit_code != 0)
      ADD_FAILURE() << "git " << shown << ": " << out.output
                    << out.error_output;
    return out.output;
  }
  std::string Clone() {
    std::string work = dir_ + "/work" + std::to_string(++clones_);
    Git(dir_, {"clone", "-q", bare_, work});
    return work;
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot write " << path;
      return;
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  // Merges `head` into `base` for real; false when git refused.
  bool Land(const std::string& base, const std::string& head, bool squash,
            const std::string& title) {
    std::string work = Clone();
    Git(work, {"checkout", "-q", base});
    proc::Outcome merged =
        squash ? GitOutcome(work, {"merge", "-q", "--squash", "origin/" + head})
               : GitOutcome(work,
                            {"merge", "-q", "--no-ff", "-m",
                             "Merge " + head + ": " + title, "origin/" + head});
    if (merged.exit_code != 0) return false;
    if (squash &&
        GitOutcome(work, {"commit", "-q", "-m", title}).exit_code != 0)
      return false;
    if (GitOutcome(work, {"push", "-q", "origin", base}).exit_code != 0)
      return false;
    ++merges_;
    return true;
  }

  static void Reply(net::ResponseWriter& w, int status,
                    const base::Json& body) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(base::DumpJson(body));
  }

  std::string PullURL(int64_t number) const {
    return base::Sprintf("%s/%s/pulls/%d", URL(), kRepo, number);
  }

  // The listed form of a request, with the keys of every family.
  base::Json Listed(const Pull& p) const {
    base::Json side_head = {
        {"ref", p.head}, {"repo_id", 1}, {"repo", {{"id", 1}}}};
    base::Json side_base = {
        {"ref", p.base}, {"repo_id", 1}, {"repo", {{"id", 1}}}};
    return {{"number", p.number},
            {"iid", p.number},
            {"html_url", PullURL(p.number)},
            {"web_url", PullURL(p.number)},
            {"head", side_head},
            {"base", side_base},
            {"source_branch", p.head},
            {"target_branch", p.base},
            {"source_project_id", 1},
            {"target_project_id", 1}};
  }

  // Opens a request from the decoded body's head and base keys.
  void Open(net::ResponseWriter& w, net::ServerRequest& r, const char* head_key,
            const char* base_key) {
    auto body = r.ReadBody();
    auto j = body ? base::ParseJson(*body)
                  : base::Result<base::Json>(base::Unexpected(body.error()));
    if (!j || !j->is_object() || !(*j)[head_key].is_string() ||
        !(*j)[base_key].is_string()) {
      Reply(w, 422, {{"message", "bad request"}});
      return;
    }
    Pull p{.head = (*j)[head_key], .base = (*j)[base_key]};
    std::lock_guard lock(mu_);
    for (const Pull& open : pulls_) {
      if (open.open && open.head == p.head && open.base == p.base) {
        Reply(w, family_ == "github" ? 422 : 409,
              {{"message", "pull request already exists"}});
        return;
      }
    }
    p.number = static_cast<int64_t>(pulls_.size()) + 1;
    pulls_.push_back(p);
    Reply(w, 201, Listed(p));
  }

  void Compare(net::ResponseWriter& w, const std::string& base,
               const std::string& head) {
    int ahead = Ahead(base, head);
    if (ahead < 0) {
      Reply(w, 404, {{"message", "not found"}});
      return;
    }
    if (family_ == "gitlab") {
      base::Json commits = base::Json::array();
      for (int i = 0; i < ahead; ++i) commits.push_back({{"id", i}});
      Reply(w, 200, {{"commits", commits}});
    } else {
      Reply(w, 200,
            {{family_ == "github" ? "ahead_by" : "total_commits", ahead}});
    }
  }

  void Merge(net::ResponseWriter& w, net::ServerRequest& r) {
    auto body = r.ReadBody();
    bool squash = false;
    if (body && !body->empty()) {
      auto j = base::ParseJson(*body);
      if (j && j->is_object()) {
        squash = (*j)["Do"] == "squash" || (*j)["merge_method"] == "squash" ||
                 (*j)["should_squash"] == true;
      }
    }
    auto parsed = base::ParseInt(r.PathValue("n"), 10, 64);
    int64_t number = parsed ? *parsed : 0;
    std::lock_guard lock(mu_);
    if (number < 1 || number > static_cast<int64_t>(pulls_.size()) ||
        !pulls_[number - 1].open) {
      Reply(w, 404, {{"message", "no such open request"}});
      return;
    }
    Pull& p = pulls_[number - 1];
    if (!lie_ && !Land(p.base, p.head, squash, "Land " + p.head)) {
      Reply(w, 405, {{"message", "merge failed"}});
      return;
    }
    if (!lie_) p.open = false;
    Reply(w, 200, {{"merged", true}});
  }

  void ListOpen(net::ResponseWriter& w, net::ServerRequest& r) {
    auto parsed = base::ParseInt(r.QueryValue("page"), 10, 64);
    int64_t page = parsed ? *parsed : 1;
    base::Json out = base::Json::array();
    std::lock_guard lock(mu_);
    if (page == 1)
      for (const Pull& p : pulls_)
        if (p.open) out.push_back(Listed(p));
    Reply(w, 200, out);
  }

  void Serve() {
    std::string root;
    const char* head_key = "head";
    const char* base_key = "base";
    if (family_ == "forgejo") root = "/api/v1/repos/acme/tools";
    if (family_ == "github") root = "/api/v3/repos/acme/tools";
    if (family_ == "gitlab") {
      root = "/api/v4/projects/{project}";
      head_key = "source_branch";
      base_key = "target_branch";
    }
    ASSERT_FALSE(root.empty()) << "unknown family " << family_;
    if (family_ == "gitlab") {
      server_.OnHandler("GET " + root + "/repository/compare",
                        [this](net::ResponseWriter& w, net::ServerRequest& r) {
                          Compare(w, std::string(r.QueryValue("from")),
                                  std::string(r.QueryValue("to")));
                        });
      root += "/merge_requests";
    } else {
      server_.OnHandler("GET " + root + "/compare/{spec}",
                        [this](net::ResponseWriter& w, net::ServerRequest& r) {
                          std::string spec(r.PathValue("spec"));
                          size_t dots = spec.find("...");
                          if (dots == std::string::npos) {
                            Reply(w, 404, {{"message", "not found"}});
                            return;
                          }
                          Compare(w, spec.substr(0, dots),
                                  spec.substr(dots + 3));
                        });
      root += "/pulls";
    }
    server_.OnHandler("POST " + root,
                      [this, head_key, base_key](net::ResponseWriter& w,
                                                 net::ServerRequest& r) {
                        Open(w, r, head_key, base_key);
                      });
    server_.OnHandler("GET " + root,
                      [this](net::ResponseWriter& w, net::ServerRequest& r) {
                        ListOpen(w, r);
                      });
    server_.OnHandler(
        root + "/{n}/merge",
        [this](net::ResponseWriter& w, net::ServerRequest& r) { Merge(w, r); });
  }

  std::string family_;
  std::string dir_, bare_;
  std::atomic<int> clones_ = 0;
  std::atomic<bool> lie_ = false;
  std::atomic<int> merges_ = 0;
  std::mutex mu_;
  std::vector<Pull> pulls_;
  net::testkit::FakeServer server_;
};

}  // namespace kelvo::forge::testing

#endif  // KELVO_FORGE_GIT_FORGE_FOR_TEST_H_
