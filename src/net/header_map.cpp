/*
 * Case-insensitive lookups and edits over HeaderMap's ordered field list, plus a token search in
 * comma-separated values such as Connection.
 */
#include "net/header_map.h"

#include <algorithm>

namespace kelvo::net {
namespace {

// Lowercases ASCII letters only; every byte outside 'A'..'Z' is compared unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Strips the spaces and tabs that may surround items of a comma-separated list.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns a view into the stored value, so a later Set, Add or Del can leave it dangling; an
// absent name and an empty value both give "", so use Has to tell them apart.
std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// Keeps the first matching field in place with its spelling, overwrites its value, then removes
// every later field of that name; e.g. [Accept:a, X:1, accept:b] after Set("ACCEPT", "c") becomes
// [Accept:c, X:1].
void HeaderMap::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return EqualFold(f.first, name);
  });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  fields_.erase(
      std::remove_if(std::next(it), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

// Checks each comma-separated item after trimming it; "keep-alive, Upgrade" holds "upgrade". An
// empty list gives false.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = TrimOWS(list.substr(0, comma));
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace kelvo::net
