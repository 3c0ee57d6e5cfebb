// The "azuredevops" tracker connector: work items of one Azure DevOps
// project, selected by a WIQL condition.
//
// Settings read: BaseURL (the organisation URL, every trailing "/"
// removed), Token (a personal access token, sent as Basic with an empty
// user name), Query (the project name) and Label (a raw WIQL condition
// replacing "[System.State] = 'New'"). Search requires BaseURL and Query.
//
// Search costs two requests: the WIQL query for ids, then the items by id
// (none when the query found nothing). The items call takes at most
// kAzureMaxIds ids, so a longer result fetches the first kAzureMaxIds in
// reply order; the rest come in on later passes as imported items leave
// the query.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_AZUREDEVOPS_H_
#define KELVO_TRACKER_AZUREDEVOPS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr size_t kAzureMaxIds = 200;

// The organisation URL of `cfg` without trailing "/".
std::string AzBase(const Config& cfg);
// Sets "Authorization" to BasicAuth("", token).
RequestHook AzAuth(std::string token);

class AzureProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "azuredevops"; }
  // Items: the id in decimal, "System.Title", "System.State".
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Sets the item's "System.State" to `status` as given (a JSON patch).
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_AZUREDEVOPS_H_
