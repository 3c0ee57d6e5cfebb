// Issue-tracker connectors: pull work items from an outside tracker into the
// task queue and report each item's progress back.
//
// A Provider is a stateless value; everything it needs arrives with each
// call, and nothing fetched is kept for the next one. Providers are
// re-entrant and may be called from any thread at the same time; every
// request they make is bound to the caller's Context.
#ifndef KELVO_TRACKER_TRACKER_H_
#define KELVO_TRACKER_TRACKER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::tracker {

// The settings of one tracker connection; each field may be empty. As JSON
// (see tracker_json.h): "provider", "baseUrl", "email", "token", "query",
// "label", "statusStart", "statusDone".
struct Config {
  std::string provider;  // registry key of the connector
  // Root of the service's API or of the customer's instance; services with a
  // public cloud API fall back to it when empty.
  std::string base_url;
  std::string email;  // account paired with the token in Basic auth
  std::string token;  // plain text here: the store decrypts before a call
  std::string query;  // what to pull, in the connector's own terms
  std::string label;  // an optional narrowing filter
  // Status names the synchronisation loop asks for; a status reaches a
  // connector through SetStatus. Only the GitHub and GitLab connectors
  // read status_start, to tell the start status from the others.
  std::string status_start;
  std::string status_done;

  bool operator==(const Config&) const = default;
};

// One work item as a connector returns it. Never serialised.
struct Item {
  // The form the same connector's AddComment and SetStatus take back
  // unchanged; numeric identifiers in decimal.
  std::string id;
  std::string title;
  std::string status;  // informational only

  bool operator==(const Item&) const = default;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Adds a plain-text comment to the item.
  virtual base::Status AddComment(const base::Context& ctx, const Config& cfg,
                                  std::string_view item_id, std::string_view body) const = 0;

  // The connector's registry key, fixed per connector.
  virtual std::string Name() const = 0;

  // One pull of the items the configuration selects.
  virtual base::Result<std::vector<Item>> Search(const base::Context& ctx,
                                                 const Config& cfg) const = 0;

  // Moves the item to the named status, mapped the connector's own way.
  virtual base::Status SetStatus(const base::Context& ctx, const Config& cfg,
                                 std::string_view item_id, std::string_view status) const = 0;
};

}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_TRACKER_H_
