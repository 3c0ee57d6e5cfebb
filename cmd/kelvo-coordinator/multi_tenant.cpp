// The multi-tenant start-up check on --tenant-root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "flags.h"

namespace kelvo::coordinator {
namespace {

// Lexical clean-up of a slash-separated path: no repeated slashes, no "."
// elements, ".." folded into its parent where there is one, no trailing
// slash; "." for an empty result.
std::string CleanPath(std::string_view path) {
  // Splits on '/' and keeps a stack of elements: for example "a//b/./c/../d/" pushes a, b and c,
  // pops c at "..", pushes d, and gives "a/b/d".
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to fold is kept on a relative path ("../../x" stays as it is) but
      // dropped on a rooted one, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // This also covers a relative path that folds away entirely, such as "a/..".
  return out.empty() ? "." : out;
}

// Everything before the last element, cleaned ("." when there is none).
std::string CleanDirOf(std::string_view path) {
  // For example "/srv/tenants" keeps "/srv/" and cleans to "/srv", "/tenants" gives "/", and a
  // bare name gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string CleanJoinPath(std::string_view dir, std::string_view name) {
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

// The error text of a failed system call, lower-case as the rest of the
// messages.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// A relative path is joined to the working directory. The buffer for the directory starts at 4096
// bytes and doubles while getcwd reports ERANGE; any other getcwd failure is returned.
base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail("getwd: %s", ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return CleanJoinPath(buf.data(), path);
}

}  // namespace

base::Status ValidateMultiTenantFlags(const CoordinatorFlags& flags) {
  // Any other tenant mode passes without checks.
  if (flags.tenant != "multi") return base::Ok();
  if (flags.tenant_root.empty()) return base::Fail("--tenant multi requires --tenant-root");
  if (flags.domain.empty()) return base::Fail("--tenant multi requires --domain");

  // Both paths are made absolute so the comparisons below match differently spelled names. The
  // comparisons are lexical only, so symlinks are not resolved.
  auto root = AbsPath(flags.tenant_root);
  if (!root) {
    return base::Fail(
        "--tenant-root %s cannot be resolved to an absolute path (%v); refusing to boot rather "
        "than skip the safety check (see #956)",
        flags.tenant_root, root.error());
  }
  auto db = AbsPath(flags.db);
  if (!db) {
    return base::Fail(
        "--db %s cannot be resolved to an absolute path (%v); refusing to boot rather than "
        "skip the safety check (see #956)",
        flags.db, db.error());
  }

  // The coordinator's own database and key may live beside the tenant root.
  const std::string parent = CleanDirOf(*root);
  // For example, --db /srv/kelvo.db with --tenant-root /srv/t gives parent /srv and own key
  // /srv/secret.key, so both candidates are skipped and the check passes.
  const std::string own_key = CleanJoinPath(CleanDirOf(*db), "secret.key");
  for (const char* name : {"kelvo.db", "secret.key"}) {
    const std::string candidate = CleanJoinPath(parent, name);
    if (candidate == *db || candidate == own_key) continue;
    struct stat st;
    // An existing file of either name beside the root fails the boot, and only ENOENT counts as
    // absent.
    if (::stat(candidate.c_str(), &st) == 0) {
      return base::Fail("--tenant-root %s is unsafe: parent %s contains %s (see #956)",
                        flags.tenant_root, parent, name);
    }
    // Saved at once because the later calls may change errno.
    const int err = errno;
    if (err != ENOENT) {
      return base::Fail(
          "--tenant-root %s: cannot determine whether parent %s contains %s (stat %s: %s); "
          "refusing to boot rather than assume it does not (see #956)",
          flags.tenant_root, parent, name, candidate, ErrnoText(err));
    }
  }
  return base::Ok();
}

}  // namespace kelvo::coordinator
