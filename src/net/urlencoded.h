// Percent-encoding of URL paths and queries, and URL-encoded key/value
// lists (query strings and HTML form bodies).
//
// Unescaping follows the usual web rules: "%XX" is one byte, and in a query
// "+" is a space. A malformed escape is an error reading
// `invalid URL escape "%zz"`.
//
// Thread-safe: pure functions and a value type.
#ifndef KELVO_NET_URLENCODED_H_
#define KELVO_NET_URLENCODED_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvo::net {

// Decodes "%XX" escapes; "+" stays "+".
base::Result<std::string> PathUnescape(std::string_view s);
// Decodes "%XX" escapes and turns "+" into a space.
base::Result<std::string> QueryUnescape(std::string_view s);

// Escapes a decoded path for use in a URL, keeping "/" and the characters
// that need no escape in a path.
std::string EscapePath(std::string_view path);
// Escapes a value for a query string ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// Escapes `s` as one path segment: "/", "?", ";", "," and everything
// outside the unreserved set and "$&+:=@" are escaped ("a b/c" ->
// "a%20b%2Fc"), so a value can never reach another route or add a query.
std::string PathEscape(std::string_view s);

// Encodes key/value pairs as a query string with the keys in byte order
// (stable for equal keys), each key and value QueryEscape'd:
// {{"task","t"},{"kind",""}} -> "kind=&task=t". No leading "?".
std::string EncodeSortedQuery(std::vector<std::pair<std::string, std::string>> pairs);

// The canonical form of a URL path: rooted, no "." or ".." segments, no
// repeated slashes; a trailing slash is kept ("/a//b/../c/" -> "/a/c/").
std::string CleanPath(std::string_view path);

// An ordered multimap of decoded keys and values.
class Query {
 public:
  using Pair = std::pair<std::string, std::string>;

  // The first value of `key`, or "" when absent.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  void Add(std::string key, std::string value);

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// Parses "a=1&b=2&a=3". Pairs that cannot be decoded, and pairs whose key
// holds a ";", are left out, as browsers and servers commonly do.
Query ParseQuery(std::string_view raw);

}  // namespace kelvo::net

#endif  // KELVO_NET_URLENCODED_H_
