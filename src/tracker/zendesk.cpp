/*
 * Implements the Zendesk connector. Search runs a search.json query made of "type:ticket" plus
 * Label. AddComment and SetStatus both PUT a {"ticket":{...}} body to the one ticket URL that
 * TicketURL builds. Every request carries the Basic header from ZdAuth. Ticket ids arrive as JSON
 * integers and become decimal strings in each Item.
 */
#include "tracker/zendesk.h"

#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct ZdTicket {
  // The id starts at 0 and is read from a JSON integer; Search turns it into text with
  // std::to_string.
  int64_t id = 0;
  std::string subject;
  std::string status;
};

base::Status FromJson(const base::Json& j, ZdTicket* t) {
  return base::JsonReader(j, "zdTicket")
      .Get("id", &t->id)
      .Get("subject", &t->subject)
      .Get("status", &t->status)
      .status();
}

struct ZdResults {
  std::vector<ZdTicket> results;
};

base::Status FromJson(const base::Json& j, ZdResults* r) {
  // Only "results" is read, so next_page and count are ignored and Search never fetches a second
  // page.
  return base::JsonReader(j, "zdResults").Get("results", &r->results).status();
}

// The escaped id sits between "/tickets/" and ".json": "35436" gives
// "<base>/api/v2/tickets/35436.json", and "a b/c" gives ".../tickets/a%20b%2Fc.json".
std::string TicketURL(const Config& cfg, std::string_view item_id) {
  return URLBuilder(ZdBase(cfg))
      .Path("/api/v2/tickets")
      .Segment(item_id)
      .Path(".json")
      .String();
}

}  // namespace

std::string ZdBase(const Config& cfg) {
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook ZdAuth(std::string email, std::string token) {
  // The user part "<email>/token" is built once, when the hook is made. An empty email gives
  // "/token".
  return [user = std::move(email) + "/token",
          token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", BasicAuth(user, token));
  };
}

base::Status ZendeskProvider::AddComment(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view body) const {
  // A comment is added by updating the ticket with a nested comment object, not through a comments
  // route.
  base::Json comment = {{"body", std::string(body)}, {"public", false}};
  base::Json req = {{"ticket", {{"comment", std::move(comment)}}}};
  return HttpJSON(ctx, "PUT", TicketURL(cfg, item_id), JsonBody(req), nullptr,
                  ZdAuth(cfg.email, cfg.token));
}

base::Result<std::vector<Item>> ZendeskProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Only Search rejects an empty base. AddComment and SetStatus build their URL from whatever
  // ZdBase returns.
  if (cfg.base_url.empty()) {
    return base::Fail("zendesk: baseUrl (https://<sub>.zendesk.com) required");
  }
  std::string search = "type:ticket";
  // The label is joined after one blank: "tags:urgent" gives "type:ticket tags:urgent", sent as
  // "type%3Aticket+tags%3Aurgent".
  if (!cfg.label.empty()) search += " " + cfg.label;
  std::string url = URLBuilder(ZdBase(cfg))
                        .Path("/api/v2/search.json")
                        .Query("query", search)
                        .String();
  ZdResults reply;
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &reply,
                         ZdAuth(cfg.email, cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.results.size());
  for (ZdTicket& t : reply.results) {
    // For example, the id 35436 becomes "35436".
    items.push_back(
        Item{std::to_string(t.id), std::move(t.subject), std::move(t.status)});
  }
  return items;
}

base::Status ZendeskProvider::SetStatus(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view status) const {
  base::Json req = {{"ticket", {{"status", std::string(status)}}}};
  return HttpJSON(ctx, "PUT", TicketURL(cfg, item_id), JsonBody(req), nullptr,
                  ZdAuth(cfg.email, cfg.token));
}

}  // namespace kelvo::tracker
