#include "executor/policy.h"

#include <cstdlib>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "proc/proc.h"

namespace kelvo::executor {
namespace {

using base::Errorf;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// The base name a segment's first word counts as.
std::string ProgramName(const std::string& word) {
  size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

// Constructs that start a program the segment split cannot see.
constexpr std::string_view kHiddenPrograms[] = {"$(", "`", "<(", ">("};

}  // namespace

RunPolicy HardenedPolicy() {
  RunPolicy p;
  p.allowed = {"go",   "gofmt",   "git",    "cargo", "rustc",  "npm",   "npx",
               "node", "make",    "bash",   "sh",    "ls",     "cat",   "grep",
               "rg",   "sed",     "awk",    "echo",  "test",   "true",  "false",
               "env",  "python3", "python", "pip",   "pytest", "mkdir", "rm",
               "cp",   "mv",      "touch",  "head",  "tail",   "wc",    "diff",
               "sort", "uniq",    "find",   "cd",    "pwd"};
  p.max_output_bytes = kDefaultMaxOutputBytes;
  p.timeout = kDefaultRunTimeout;
  return p;
}

std::vector<std::string> MinimalEnv() {
  static constexpr const char* kNames[] = {
      "PATH", "HOME",   "USER",   "SHELL",   "LANG",      "LC_ALL",
      "TERM", "GOPATH", "GOROOT", "GOCACHE", "GOMODCACHE"};
  std::vector<std::string> env;
  for (const char* name : kNames) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::vector<std::string> ScrubbedEnv() {
  static constexpr std::string_view kSecrets[] = {
      "KELVO_TOKEN", "CORVANT_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
      "XAI_API_KEY"};
  std::vector<std::string> env;
  for (std::string& entry : proc::Environ()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool secret = false;
    for (std::string_view s : kSecrets) secret = secret || name == s;
    if (!secret) env.push_back(std::move(entry));
  }
  return env;
}

std::vector<std::vector<std::string>> CommandSegments(std::string_view line) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    char next = i + 1 < line.size() ? line[i + 1] : '\0';
    char prev = i > 0 ? line[i - 1] : '\0';
    bool two = (c == '&' && next == '&') || (c == '|' && next == '|') ||
               (c == '|' && next == '&');
    // A lone "&" ends a command; in "2>&1", "<&3" and "&>file" it is part
    // of a redirection.
    bool lone_amp = c == '&' && prev != '>' && prev != '<' && next != '>';
    if (two || c == '|' || c == ';' || lone_amp) {
      pieces.emplace_back();
      if (two) ++i;
      continue;
    }
    if (c == '\n') {
      pieces.emplace_back();
      continue;
    }
    pieces.back().push_back(c);
  }
  std::vector<std::vector<std::string>> segments;
  for (const std::string& piece : pieces) {
    std::vector<std::string> words = base::Fields(piece);
    size_t first = 0;
    while (first < words.size() &&
           words[first].find('=') != std::string::npos &&
           words[first].find('/') == std::string::npos) {
      ++first;
    }
    if (first == words.size()) continue;
    segments.emplace_back(words.begin() + static_cast<ptrdiff_t>(first),
                          words.end());
  }
  return segments;
}

std::optional<base::Error> CommandAllowed(
    std::string_view line, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  size_t first_at = std::string_view::npos;
  std::string_view first;
  for (std::string_view construct : kHiddenPrograms) {
    size_t at = line.find(construct);
    if (at < first_at) {
      first_at = at;
      first = construct;
    }
  }
  if (first_at != std::string_view::npos) {
    return Errorf(
        "command not permitted: %q runs a program the allowlist cannot see",
        first);
  }
  for (const auto& segment : CommandSegments(line)) {
    std::string name = ProgramName(segment.front());
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || a == name;
    if (!ok) {
      return Errorf(
          "command not permitted: leading program %q is not in the allowlist",
          name);
    }
  }
  return std::nullopt;
}

namespace {

// Reads one shell word starting at `i` (after blanks), removing quotes
// and backslashes; stops at an unquoted blank or operator character.
std::string ReadWord(std::string_view line, size_t i) {
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::string word;
  char quote = '\0';
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quote != '\0') {
      if (c == quote) {
        quote = '\0';
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
    } else if (IsBlank(c) || c == ';' || c == '|' || c == '&' || c == '<' ||
               c == '>' || c == '(' || c == ')') {
      break;
    } else {
      word.push_back(c);
    }
  }
  return word;
}

bool LeavesWorkspace(const std::string& target) {
  if (target.empty()) return false;
  if (target[0] == '~' || target[0] == '$') return true;
  if (target[0] == '/') {
    return target != "/dev/null" && target != "/dev/stdout" &&
           target != "/dev/stderr";
  }
  for (const std::string& part : base::Split(target, "/")) {
    if (part == "..") return true;
  }
  return false;
}

bool IsDescriptor(const std::string& target) {
  if (target == "-") return true;
  if (target.empty()) return false;
  for (char c : target) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<base::Error> RedirectionAllowed(std::string_view line) {
  char quote = '\0';
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != '\0') {
      if (c == quote)
        quote = '\0';
      else if (c == '\\' && quote == '"')
        ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c != '>') continue;
    size_t j = i + 1;
    bool dup = false;
    if (j < line.size() && (line[j] == '>' || line[j] == '|')) {
      ++j;
    } else if (j < line.size() && line[j] == '&') {
      dup = true;
      ++j;
    } else if (j < line.size() && line[j] == '(') {
      continue;  // process substitution, refused by CommandAllowed
    }
    std::string target = ReadWord(line, j);
    i = j - 1;
    // ">&2" and ">&-" move or close descriptors; no file is named.
    if (dup && IsDescriptor(target)) continue;
    if (LeavesWorkspace(target)) {
      return Errorf(
          "command not permitted: redirection to %q leaves the workspace",
          target);
    }
  }
  return std::nullopt;
}

std::string TruncateToken(std::string_view piece) {
  if (piece.size() <= 32) return std::string(piece);
  return std::string(piece.substr(0, 32)) + "…";
}

std::pair<std::string, bool> SafeArg(std::string_view word) {
  if (!word.empty() && word[0] == '-') {
    size_t eq = word.find('=');
    if (eq != std::string_view::npos)
      return {std::string(word.substr(0, eq)) + "=<val>", true};
    return {std::string(word), true};
  }
  if (word.find_first_of("/:@=") != std::string_view::npos)
    return {"<arg>", false};
  return {std::string(word), true};
}

std::string SummarizeCommand(std::string_view line) {
  auto segments = CommandSegments(line);
  std::vector<std::string> pieces;
  for (size_t s = 0; s < segments.size() && s < 4; ++s) {
    const auto& words = segments[s];
    std::vector<std::string> shown = {TruncateToken(ProgramName(words[0]))};
    for (size_t w = 1; w < words.size() && w <= 3; ++w) {
      auto [text, go_on] = SafeArg(words[w]);
      shown.push_back(TruncateToken(text));
      if (!go_on) break;
    }
    pieces.push_back(base::Join(shown, " "));
  }
  if (segments.size() > 4)
    pieces.push_back(base::Sprintf("…(+%d more)", segments.size() - 4));
  return base::Join(pieces, "; ");
}

namespace {

// A bash login shell running `line` in its own process group.
proc::Command ShellCommand(const std::string& dir, const std::string& line,
                           std::vector<std::string> env) {
  proc::Command cmd;
  cmd.argv = {"bash", "-lc", line};
  cmd.dir = dir;
  cmd.env = std::move(env);
  cmd.wait_delay = kWaitDelay;
  return cmd;
}

}  // namespace

ShellOutcome RunShell(const base::Context& ctx, const std::string& dir,
                      const std::string& line, base::Duration limit) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  proc::Command cmd = ShellCommand(dir, line, ScrubbedEnv());
  cmd.max_output = static_cast<size_t>(kMaxShellOutputBytes);
  auto out = proc::Run(run_ctx, cmd);
  if (!out) return {"", out.error()};
  if (out->truncated) out->output += "\n… [output truncated]";
  return {std::move(out->output), proc::ExitError(*out)};
}

base::Result<std::string> RunCommand(const base::Context& ctx,
                                     const RunPolicy& policy,
                                     const std::string& workspace,
                                     const std::string& command) {
  if (auto refused = CommandAllowed(command, policy.allowed))
    return base::Unexpected(*refused);
  if (!policy.allowed.empty()) {
    if (auto refused = RedirectionAllowed(command))
      return base::Unexpected(*refused);
  }
  base::Duration timeout = policy.timeout > base::Duration::zero()
                               ? policy.timeout
                               : kDefaultRunTimeout;
  size_t cap =
      static_cast<size_t>(policy.max_output_bytes > 0 ? policy.max_output_bytes
                                                      : kDefaultMaxOutputBytes);
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout);
  proc::Command cmd = ShellCommand(workspace, command, MinimalEnv());
  cmd.max_output = cap;
  // A background child would otherwise outlive the call, writing into a
  // removed worktree or changing files behind the file tools.
  cmd.kill_group_on_exit = true;
  auto out = proc::Run(run_ctx, cmd);
  if (auto err = run_ctx.Err();
      err && base::Is(*err, base::ErrDeadlineExceeded)) {
    return base::Fail("command timed out after %s",
                      base::DurationString(timeout));
  }
  if (!out) return base::Fail("run command: %w", out.error());
  std::string note = out->truncated ? "\n… [output truncated]" : "";
  return base::Sprintf("$ %s\n%s%s\n[exit %d]", command, out->output, note,
                       out->exit_code);
}

}  // namespace kelvo::executor
