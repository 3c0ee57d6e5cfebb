/*
 * Assembles the role-wake payload by joining a fixed layout table (install directory, file name,
 * mode) with the build-time embedded table by payload name. It also parses the embedded
 * shipped-digest list into a name-keyed map, built once on first use. Digest lookups compare
 * lower-case hex strings, which SHA256 produces and the parser enforces.
 */
#include "rolewake/rolewake.h"

#include <algorithm>
#include <cstddef>

#include "base/crypto.h"
#include "base/text.h"
#include "rolewake/embedded.h"

namespace kelvo::rolewake {
namespace {

constexpr char kDigestList[] = "shipped-digests.txt";

struct Layout {
  std::string_view name;
  Dir dir;
  std::string_view base;
  mode_t mode;
};

// Sorted by name (byte order).
constexpr Layout kLayout[] = {
    {"role-wake-tick.sh", kBinDir, "role-wake-tick.sh", 0755},
    {"role-wake.sh", kBinDir, "role-wake.sh", 0755},
    {"systemd/role-wake.service", kUnitDir, "role-wake.service", 0644},
    {"systemd/role-wake.timer", kUnitDir, "role-wake.timer", 0644},
    {"wake-role.sh", kBinDir, "wake-role.sh", 0755},
};

// Linear search of the embedded table. A name the table lacks yields an empty view, so such a
// layout entry gets empty Data.
std::string_view Embedded(std::string_view name) {
  for (std::size_t i = 0; i < internal::kEmbeddedCount; ++i) {
    const internal::EmbeddedFile& f = internal::kEmbedded[i];
    if (name == f.name) {
      return {reinterpret_cast<const char*>(f.data), f.size};
    }
  }
  return {};
}

// "<name> <digest>" lines, newest first per name; '#' starts a comment.
std::map<std::string, std::vector<std::string>, std::less<>> ParseDigests(
    std::string_view text) {
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f = base::Fields(line);
    // Only lines of exactly two whitespace-separated fields count. Lines are appended in file
    // order, so the first digest listed for a name stays first.
    if (f.size() != 2) continue;
    out[f[0]].push_back(base::ToLower(f[1]));
  }
  return out;
}

}  // namespace

std::string File::SourceDigest() const { return SHA256(Data); }

std::vector<File> Files() {
  std::vector<File> out;
  out.reserve(std::size(kLayout));
  for (const Layout& l : kLayout) {
    File f;
    f.Name = std::string(l.name);
    f.Dir = l.dir;
    f.Base = std::string(l.base);
    f.Mode = l.mode;
    f.Data = std::string(Embedded(l.name));
    f.Stampable = true;
    out.push_back(std::move(f));
  }
  return out;
}

std::string SHA256(std::string_view data) { return base::Sha256Hex(data); }

const std::map<std::string, std::vector<std::string>, std::less<>>&
ShippedDigests() {
  // Built on the first call (function-local static initialisation is thread-safe) and never
  // destroyed, so the reference stays valid through program shutdown.
  static const auto* table =
      new std::map<std::string, std::vector<std::string>, std::less<>>(
          ParseDigests(Embedded(kDigestList)));
  return *table;
}

bool IsKnownPrior(std::string_view name, std::string_view digest) {
  const auto& table = ShippedDigests();
  auto it = table.find(name);
  if (it == table.end()) return false;
  return std::find(it->second.begin(), it->second.end(), digest) !=
         it->second.end();
}

}  // namespace kelvo::rolewake
