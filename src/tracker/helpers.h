// Small pure helpers the tracker connectors share for building requests and
// error texts. All are thread-safe; costs are linear in the input.
#ifndef KELVO_TRACKER_HELPERS_H_
#define KELVO_TRACKER_HELPERS_H_

#include <string>
#include <string_view>

namespace kelvo::tracker {

// "Basic " + standard base64 (with padding) of "<user>:<password>".
std::string BasicAuth(std::string_view user, std::string_view password);

// `text` as a JSON string literal, the form in which values are written
// into GraphQL query text: double-quoted, quotes, backslashes and control
// characters escaped, and <, >, & as \u003c, \u003e, \u0026.
std::string GqlStr(std::string_view text);

// The first 200 bytes of a reply body (all of it when shorter), cut at the
// byte, untrimmed, nothing appended.
std::string_view Snippet(std::string_view body);

// An identifier a service sends either as a JSON number or as a JSON
// string. Decoding keeps the raw JSON text less every leading and trailing
// '"'; nothing else is changed and decoding never fails. See
// tracker_json.h for decoding from a parsed value.
class FlexID {
 public:
  FlexID() = default;
  static FlexID FromRaw(std::string_view raw_json);

  const std::string& String() const { return text_; }

  bool operator==(const FlexID&) const = default;

 private:
  std::string text_;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_HELPERS_H_
