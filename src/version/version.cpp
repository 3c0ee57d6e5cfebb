#include "version/version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace kelvo::version {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads a decimal integer with an optional sign, the whole text or nothing.
bool ParseInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

}  // namespace

std::string String() { return std::string("0.1.0+") + Build + "." + Commit; }

void MaybePrint(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "version" || a == "-version" || a == "--version") {
      std::printf("%s\n", String().c_str());
      std::fflush(stdout);
      std::exit(0);
    }
  }
}

void MaybePrint(int argc, char** argv) {
  MaybePrint(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

int64_t ParseBuildNum(std::string_view v) {
  size_t plus = v.find('+');
  if (plus == std::string_view::npos) return 0;
  std::string_view rest = v.substr(plus + 1);
  rest = rest.substr(0, rest.find('.'));
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  int64_t n = 0;
  return ParseInt(rest, &n) ? n : 0;
}

std::string ParseCommit(std::string_view v) {
  size_t plus = v.find('+');
  if (plus == std::string_view::npos) return "";
  size_t dot = v.find('.', plus + 1);
  if (dot == std::string_view::npos) return "";
  return std::string(v.substr(dot + 1));
}

std::vector<int64_t> IssueRefs(std::string_view text) {
  // A reference is "#" and a run of word characters; only an all-digit run
  // counts, and one too long for an integer is skipped.
  std::vector<int64_t> refs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '#') continue;
    size_t j = i + 1;
    while (j < text.size() && IsWordChar(text[j])) ++j;
    std::string_view run = text.substr(i + 1, j - i - 1);
    bool digits = !run.empty();
    for (char c : run) digits = digits && c >= '0' && c <= '9';
    int64_t n;
    if (digits && ParseInt(run, &n)) refs.push_back(n);
    i = j - 1;
  }
  return refs;
}

base::Result<int64_t> Num() {
  int64_t n = 0;
  if (!ParseInt(Build, &n)) {
    return base::Fail("strconv.Atoi: parsing %q: invalid syntax", Build);
  }
  return n;
}

}  // namespace kelvo::version
