// The "zendesk" tracker connector: the tickets a Zendesk search finds.
//
// Settings read: BaseURL (the account root less every trailing "/"; Search
// requires it), Email and Token (Basic authentication as "<email>/token"
// and the token) and Label (search terms added to "type:ticket"); Query is
// not read. Item ids are sent as one escaped path segment. Search reads
// the first answer page only. Comments are always private. One HttpJSON
// call per operation.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_ZENDESK_H_
#define KELVO_TRACKER_ZENDESK_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// The account root for `cfg`.
std::string ZdBase(const Config& cfg);
// Sets Authorization to BasicAuth(email + "/token", token).
RequestHook ZdAuth(std::string email, std::string token);

class ZendeskProvider final : public Provider {
 public:
  // Adds the text as a private comment.
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "zendesk"; }
  // Items: the ticket id in decimal, its subject and its status.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_ZENDESK_H_
