// The "jira" tracker connector: a Jira site searched by JQL, issues
// commented on and moved by transition name, through jira::Client.
//
// Settings read: BaseURL (the site's root; trailing "/" removed), Email and
// Token (Basic authentication), Query (the JQL) and Label. Without a
// Query, a Label selects labels = "<label>" (the label written as a JQL
// string, so a quote in it cannot widen the query); with neither the JQL
// is empty. Nothing is checked before the first request.
//
// Stateless and thread-safe.
#ifndef KELVO_TRACKER_JIRA_H_
#define KELVO_TRACKER_JIRA_H_

#include <string>
#include <string_view>
#include <vector>

#include "tracker/tracker.h"

namespace kelvo::tracker {

// The JQL a Search sends for `cfg`.
std::string JiraJQL(const Config& cfg);

class JiraProvider final : public Provider {
 public:
  base::Status AddComment(const base::Context& ctx, const Config& cfg,
                          std::string_view item_id,
                          std::string_view body) const override;
  std::string Name() const override { return "jira"; }
  // Items: the issue key, its summary and its status name.
  base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                         const Config& cfg) const override;
  // Applies the transition named `status` (ASCII case ignored).
  base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                         std::string_view item_id,
                         std::string_view status) const override;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_JIRA_H_
