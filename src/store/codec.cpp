#include "store/codec.h"

#include "base/format.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"

namespace kelvo::store {

namespace {

// The whole text as one JSON value, as Go's json.Unmarshal requires: text
// after the value (other than white space) is a syntax error.
base::Result<base::Json> ParseWhole(std::string_view text) {
  size_t consumed = 0;
  auto j = base::ParseJson(text, &consumed);
  if (!j) {
    // A whole-text decode names a truncated value as Go's json.Unmarshal does.
    if (j.error().text() == "unexpected EOF") return base::Fail("unexpected end of JSON input");
    return j;
  }
  for (size_t i = consumed; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    size_t width = 0;
    char32_t r = base::DecodeRune(text.substr(i), &width);
    return base::Fail("invalid character %s after top-level value", base::QuoteRune(r));
  }
  return j;
}

// Go's name of the type a number column scans as.
std::string_view GoTypeName(const sqlite::Value& v) {
  return v.type() == sqlite::Value::Type::kInt ? "int64" : "float64";
}

template <typename T>
base::Status ScanJson(const sqlite::Value& v, T* out, std::string_view type) {
  switch (v.type()) {
    case sqlite::Value::Type::kNull:
      *out = T::Empty();
      return base::Ok();
    case sqlite::Value::Type::kText:
    case sqlite::Value::Type::kBlob:
      break;
    default:
      return base::Fail("store: cannot scan %s into %s", GoTypeName(v), type);
  }
  if (v.AsText().empty()) {
    *out = T::Empty();
    return base::Ok();
  }
  auto j = ParseWhole(v.AsText());
  if (!j) return base::Fail("unmarshal %s: %w", type, j.error());
  T decoded;
  if (auto st = record::FromJson(*j, &decoded); !st) {
    return base::Fail("unmarshal %s: %w", type, st.error());
  }
  *out = std::move(decoded);
  return base::Ok();
}

}  // namespace

std::string Value(const record::StrList& list) {
  if (list.empty()) return "[]";
  return base::DumpJson(record::ToJson(list));
}

std::string Value(const record::JSONMap& map) {
  if (map.empty()) return "{}";
  return base::DumpJson(record::ToJson(map));
}

base::Status Scan(const sqlite::Value& v, record::StrList* out) {
  return ScanJson(v, out, "StrList");
}

base::Status Scan(const sqlite::Value& v, record::JSONMap* out) {
  return ScanJson(v, out, "JSONMap");
}

}  // namespace kelvo::store
