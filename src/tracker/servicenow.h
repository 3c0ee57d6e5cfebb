// The "servicenow" tracker connector: the records of one ServiceNow table.
//
// Settings read: BaseURL (the instance root less every trailing "/"; not
// checked), Email and Token (Basic authentication), Query (the table name,
// trimmed; "incident" when blank) and Label (an encoded query narrowing
// Search). The table and item ids are each sent as one escaped path
// segment. Search asks for at most 100 records with display values.
// Every request is one SnDo call.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_SERVICENOW_H_
#define KELVO_TRACKER_SERVICENOW_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// The table for `cfg`.
std::string SnTable(const Config& cfg);

// One call: `method` to the instance root followed by `path` (with its
// query string), with Basic authentication (Email, Token), Accept
// "application/json" and, with a body, Content-Type "application/json",
// on HttpJSON's client and rules (30 s, same-origin redirects so the
// credential never reaches another host, the body cap, a body cut short
// kept as the body, failures naming the URL without query or user
// information). A 2xx answer gives its body (as far as it arrived); any
// other status fails with "servicenow: <method> <path>: status <code>:
// <Snippet(body)>", which names neither the instance nor the credential.
base::Result<std::string> SnDo(const base::Context& ctx,
                               std::string_view method, std::string_view path,
                               std::optional<std::string> body,
                               const Config& cfg);

class ServiceNowProvider final : public Provider {
 public:
  // Adds the text to the record's comments.
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "servicenow"; }
  // Items: sys_id, short_description and the displayed state. An answer
  // that does not decode fails with "servicenow: decode: %w".
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Writes `status` as the record's state.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_SERVICENOW_H_
