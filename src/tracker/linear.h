// The "linear" tracker connector: Linear issues over its GraphQL API.
//
// Settings read: BaseURL (the GraphQL endpoint, used unchanged; kLinearRoot
// when empty), Token (the whole Authorization value, no scheme word) and
// Label (an optional label name narrowing Search). Values reach the
// documents only as GqlStr string literals. Every document is one GraphQL
// call: one for Search and AddComment, two for SetStatus (the state
// lookup, then the update). Only the first answer is read.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_LINEAR_H_
#define KELVO_TRACKER_LINEAR_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/http.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline constexpr std::string_view kLinearRoot =
    "https://api.linear.app/graphql";

// The GraphQL endpoint for `cfg`.
std::string LinearEndpoint(const Config& cfg);
// Sets "Authorization: <token>".
RequestHook LinearAuth(std::string token);

class LinearProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "linear"; }
  // Items: the issue id, its title and its state's name.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Moves the issue to the first workflow state named exactly `status`;
  // with none, fails with "linear: no workflow state named %q" and sends
  // no update.
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_LINEAR_H_
