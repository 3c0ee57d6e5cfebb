// Column codecs for the two collection types kept in one TEXT column as
// compact JSON: StrList (an array of strings) and JSONMap (an object whose
// values are strings).
//
// Writing never produces NULL: an empty or absent list is "[]", a map
// without entries "{}". Reading is lenient about the empty forms (NULL and
// "" read as an empty list or map) and strict about the rest: anything
// that is not the expected JSON fails, and the receiver stays unchanged.
//
// Pure and thread-safe. Cost: linear in the text.
#ifndef KELVO_STORE_CODEC_H_
#define KELVO_STORE_CODEC_H_

#include <string>

#include "base/error.h"
#include "record/strlist.h"
#include "store/sqlite.h"

namespace kelvo::store {

// "[]" for no elements, else the compact JSON array ("<", ">", "&" escaped
// as \u003c \u003e \u0026). Encoding cannot fail.
std::string Value(const record::StrList& list);
// "{}" for no entries, else the compact JSON object, keys in byte order.
std::string Value(const record::JSONMap& map);

// NULL or empty text/bytes: an empty (present) list. Otherwise the text
// must be a JSON array of strings ("null" gives an absent list):
//   unmarshal StrList: <decoder error>
//   store: cannot scan int64 into StrList     (a number column)
base::Status Scan(const sqlite::Value& v, record::StrList* out);
// NULL or empty: an empty map; "null" an absent one; else a JSON object
// of strings:
//   unmarshal JSONMap: <decoder error>
//   store: cannot scan float64 into JSONMap
base::Status Scan(const sqlite::Value& v, record::JSONMap* out);

}  // namespace kelvo::store

#endif  // KELVO_STORE_CODEC_H_
