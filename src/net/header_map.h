// HTTP header fields of a request or a reply.
//
// A small ordered list of (name, value) pairs. Lookups ignore the case of
// names; Set replaces every field of a name, Add appends one more. Names are
// kept as written, so replies show them as the handler spelled them.
//
// Not thread-safe; a request's or reply's headers belong to its thread.
// Cost: lookups scan the list (a request carries a few dozen fields at most).
#ifndef KELVO_NET_HEADER_MAP_H_
#define KELVO_NET_HEADER_MAP_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::net {

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name` in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when the comma-separated header value `list` holds `token` (case
// ignored), as in "Connection: keep-alive, Upgrade".
bool HasToken(std::string_view list, std::string_view token);

}  // namespace kelvo::net

#endif  // KELVO_NET_HEADER_MAP_H_
