// The draft path: a plain completion of the brief and the context files
// the task names, confined to the project's repository directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "llm/llm.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

// `path` with symbolic links and "." / ".." resolved; the path must exist.
base::Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    return base::Unexpected(base::PathError("open", path, errno));
  }
  return std::string(buf);
}

// Whether `path` is `root` or lies below it, compared on whole components.
bool Within(std::string_view root, std::string_view path) {
  if (root == "/") return true;
  return path == root ||
         (base::HasPrefix(path, root) && path.size() > root.size() &&
          path[root.size()] == '/');
}

// The whole of the regular file at `path`. Opened without blocking and
// checked on the open descriptor, so a FIFO or device never holds the
// runner and nothing can be swapped in between the check and the read.
base::Result<std::string> ReadRegular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Unexpected(base::PathError("open", path, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return base::Unexpected(base::PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return base::Fail("%s is not a regular file", path);
  }
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Unexpected(base::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

}  // namespace

std::string Runner::buildPrompt(const record::Task& t) const {
  std::string prompt = t.brief;
  const std::string repo = For(cfg_.executor, t.project).repo_dir;
  std::optional<base::Result<std::string>> root;
  if (!repo.empty()) root = Resolve(repo);
  for (const auto& ref : t.context_refs) {
    auto content = [&]() -> base::Result<std::string> {
      if (!root) return base::Fail("no repository directory configured");
      if (!*root) {
        return base::Fail("repository directory: %w", root->error());
      }
      std::string path = ref;
      if (!base::HasPrefix(path, "/")) path = **root + "/" + path;
      auto real = Resolve(path);
      if (!real) return base::Unexpected(real.error());
      if (!Within(**root, *real)) {
        return base::Fail("outside the repository directory");
      }
      return ReadRegular(*real);
    }();
    if (content) {
      prompt += base::Sprintf("\n--- context: %s ---\n%s", ref, *content);
    } else {
      prompt += base::Sprintf("\n--- context: %s (unavailable: %v) ---", ref,
                              content.error());
    }
  }
  return prompt;
}

void Runner::handleDraft(const base::Context& ctx, const record::Task& t) {
  const std::string prompt = buildPrompt(t);
  const std::string model = selectModelFor(t);
  auto log = std::make_shared<AnswerLog>();
  auto provider = providerForModel(model, log);
  if (!provider) {
    reportFail(ctx, t.id, provider.error());
    return;
  }
  auto done = (*provider)->Complete(ctx, prompt);
  if (!done) {
    ledgerTokens(ctx, t.id, endpointForModel(model), 0, 0, "draft");
    reportFail(ctx, t.id, done.error());
    return;
  }
  if (auto st = completeTask(ctx, t.id, done->text); !st) {
    base::Logf("report completion for %s: %v", t.id, st.error());
    return;
  }
  ledgerAnswered(ctx, t.id, model, done->tokens_in, done->tokens_out, "draft",
                 log.get());
  base::Logf("task %s done (%d→%d tokens, model=%s)", t.id, done->tokens_in,
             done->tokens_out, model);
}

}  // namespace kelvo::runner
