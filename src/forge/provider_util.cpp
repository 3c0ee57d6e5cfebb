/*
 * Helpers for the forge connectors: checking and escaping repository paths, taking an issue number
 * from a URL, reading integers nested in JSON objects, and reading a branch ref from a pull
 * request entry. SplitSlash and BadPiece do the path checking shared by OwnerNamePath and
 * ProjectSegment.
 */
#include "forge/provider_util.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "net/urlencoded.h"

namespace kelvo::forge::internal {
namespace {

// Splits on every "/" and keeps empty pieces: "a/" gives {"a", ""} and "" gives {""}, so the
// result is never empty and empty pieces reach BadPiece.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool BadPiece(std::string_view piece) {
  return piece.empty() || piece == "." || piece == "..";
}

}  // namespace

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

base::Result<std::string> OwnerNamePath(std::string_view family,
                                        std::string_view repo) {
  auto pieces = SplitSlash(repo);
  // "a/b/c" has three pieces and fails; "a/.." and "/b" fail on a bad piece.
  if (pieces.size() != 2 || BadPiece(pieces[0]) || BadPiece(pieces[1])) {
    return base::Fail("%s: bad repo %q", family, repo);
  }
  return net::PathEscape(pieces[0]) + "/" + net::PathEscape(pieces[1]);
}

base::Result<std::string> ProjectSegment(std::string_view family,
                                         std::string_view repo) {
  auto pieces = SplitSlash(repo);
  // Any number of pieces is allowed here, but each must pass; "g//n" fails on its empty piece.
  if (std::any_of(pieces.begin(), pieces.end(), BadPiece)) {
    return base::Fail("%s: bad repo %q", family, repo);
  }
  return net::PathEscape(repo);
}

base::Result<std::string> IssueNumberFromURL(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string_view number = slash == std::string_view::npos
                                ? std::string_view()
                                : url.substr(slash + 1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return base::Fail("bad issue url %q", url);
  }
  return std::string(number);
}

std::optional<int64_t> IntAt(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<int64_t> IntAt(const base::Json& obj, std::string_view key,
                             std::string_view sub) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr) return std::nullopt;
  // Each deeper overload resolves one key and hands the rest to the shallower one, so a missing
  // key at any level gives nullopt.
  return IntAt(*v, sub);
}

std::optional<int64_t> IntAt(const base::Json& obj, std::string_view key,
                             std::string_view sub, std::string_view subsub) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr) return std::nullopt;
  return IntAt(*v, sub, subsub);
}

bool SameKnownID(std::optional<int64_t> a, std::optional<int64_t> b) {
  // Two unknown ids do not count as the same.
  return a.has_value() && b.has_value() && *a == *b;
}

base::Status ReadPullRef(const base::Json& entry, std::string_view key,
                         std::string* ref) {
  const base::Json* side = base::FindKey(entry, key);
  // An absent side is not an error and leaves the caller's value as it was.
  if (side == nullptr) return base::Ok();
  return base::JsonReader(*side, "prRef").Get("ref", ref).status();
}

}  // namespace kelvo::forge::internal
