// The "bugzilla" tracker connector: the bugs of one Bugzilla product.
//
// Settings read: BaseURL (the site's root, every trailing "/" removed),
// Token (an API key, sent as X-BUGZILLA-API-KEY), Query (the product) and
// Label (raw extra URL parameters such as "status=CONFIRMED&priority=P1",
// appended after "&" as written). Search requires BaseURL and Query and
// reads the service's default first page; SetStatus sends the status
// name as given. Every request is one HttpJSON call.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_BUGZILLA_H_
#define KELVO_TRACKER_BUGZILLA_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

// The site root of `cfg` without trailing "/".
std::string BzBase(const Config& cfg);
// Sets "X-BUGZILLA-API-KEY: <token>".
RequestHook BzAuth(std::string token);

class BugzillaProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "bugzilla"; }
  // Items: the bug id (number or text, as decimal text), summary, status.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_BUGZILLA_H_
