/*
 * Warns when the config directory or its secret-bearing files are open to group or others.
 * checkConfigPermissions resolves the directory, stats config.json and runner.json with links
 * followed, and stops quietly when neither is a regular file; otherwise it collects the directory
 * and each file with any group or other bit set, prints one line per problem and returns them.
 * configPermProblem renders a problem as a message and chmod argument for its kind.
 */
#include "cli/config_perms.h"

#include <sys/stat.h>

#include <optional>
#include <ostream>

#include "base/format.h"
#include "cli/config.h"

namespace kelvo::cli {
namespace {

// Every group and other permission bit; any one set counts as too open.
constexpr mode_t kBeyondOwner = 0077;

// The mode of `path` with links followed (a link's own mode is always
// 0777 and says nothing about who can read the file behind it).
std::optional<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

mode_t configPermProblem::wantMode() const {
  // Only the kind "directory" selects 0700; any other kind is held to 0600.
  return kind == "directory" ? 0700 : 0600;
}

std::string configPermProblem::chmodArg() const {
  return kind == "directory" ? "700" : "600";
}

std::string configPermProblem::String() const {
  return base::Sprintf(
      "%s %s is mode %04o — readable beyond its owner (want %04o or tighter); "
      "run: chmod %s %s",
      kind, path, static_cast<unsigned>(mode & 0777),
      static_cast<unsigned>(wantMode()), chmodArg(), path);
}

std::vector<configPermProblem> checkConfigPermissions(std::ostream& out) {
  std::vector<configPermProblem> problems;
  auto dir = configDir();
  // An unresolvable directory is reported as a warning and yields no problems, so the caller is
  // not stopped.
  if (!dir) {
    out << base::Sprintf(
        "warning: could not resolve the config directory for a permission "
        "check: %v\n",
        dir.error());
    return problems;
  }
  struct File {
    std::string path;
    std::optional<struct stat> st;
  };
  std::vector<File> files;
  for (const char* name : {"config.json", "runner.json"}) {
    std::string path = *dir + "/" + name;
    auto st = Stat(path);
    // A non-regular entry, such as a directory named config.json, is treated as absent.
    if (st && !S_ISREG(st->st_mode)) st.reset();
    files.push_back({path, st});
  }
  // With neither file present there is nothing secret to protect, so the directory itself is not
  // checked.
  if (!files[0].st && !files[1].st) return problems;

  if (auto st = Stat(*dir);
      st && S_ISDIR(st->st_mode) && (st->st_mode & kBeyondOwner) != 0) {
    problems.push_back({*dir, st->st_mode, "directory"});
  }
  for (const File& f : files) {
    if (f.st && (f.st->st_mode & kBeyondOwner) != 0) {
      problems.push_back({f.path, f.st->st_mode, "file"});
    }
  }
  for (const configPermProblem& p : problems) {
    out << "insecure config permissions: " << p.String() << "\n";
  }
  return problems;
}

}  // namespace kelvo::cli
