/*
 * Implements the Trello connector. Search fetches a list's cards as a JsonList of TrelloCard, so a
 * non-array reply fails naming trelloCard. AddComment and SetStatus put the comment text or target
 * list in the URL query. Every URL ends with TrelloCreds, which adds the key and token as
 * parameters, so no request has an auth hook or a body.
 */
#include "tracker/trello.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/http.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct TrelloCard {
  // Named by JsonList's error text when the reply is not a list.
  static constexpr std::string_view kTypeName = "trelloCard";
  std::string id;
  std::string name;
  std::string id_list;
};

base::Status FromJson(const base::Json& j, TrelloCard* c) {
  return base::JsonReader(j, "trelloCard")
      .Get("id", &c->id)
      .Get("name", &c->name)
      .Get("idList", &c->id_list)
      .status();
}

}  // namespace

std::string TrelloBase(const Config& cfg) {
  if (cfg.base_url.empty()) return std::string(kTrelloRoot);
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

std::string TrelloCreds(const Config& cfg,
                        std::map<std::string, std::string> params) {
  // These overwrite any caller entries of the same name.
  params["key"] = cfg.email;
  params["token"] = cfg.token;
  // An empty-base URLBuilder reuses its query encoding. std::map gives name order, so {"text": "a
  // b"} yields key=…&text=a+b&token=….
  URLBuilder query("");
  for (const auto& [name, value] : params) query.Query(name, value);
  return query.String().substr(1);  // less the "?"
}

base::Status TrelloProvider::AddComment(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view body) const {
  // The query is appended after String(), so the id is escaped as a path segment and the body as a
  // parameter.
  std::string url = URLBuilder(TrelloBase(cfg))
                        .Path("/cards")
                        .Segment(item_id)
                        .Path("/actions/comments")
                        .String() +
                    "?" + TrelloCreds(cfg, {{"text", std::string(body)}});
  return HttpJSON(ctx, "POST", url, std::nullopt, nullptr);
}

base::Result<std::vector<Item>> TrelloProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Fails before any request.
  if (cfg.query.empty()) return base::Fail("trello: query must be the list id");
  std::string url = URLBuilder(TrelloBase(cfg))
                        .Path("/lists")
                        .Segment(cfg.query)
                        .Path("/cards")
                        .String() +
                    "?" + TrelloCreds(cfg, {});
  // A null reply leaves this empty, so Search returns no items.
  JsonList<TrelloCard> cards;
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &cards); !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(cards.items.size());
  for (TrelloCard& c : cards.items) {
    items.push_back(
        Item{std::move(c.id), std::move(c.name), std::move(c.id_list)});
  }
  return items;
}

base::Status TrelloProvider::SetStatus(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view status) const {
  // For example, status "L2" on card c1 gives /cards/c1?idList=L2&key=…&token=….
  std::string url =
      URLBuilder(TrelloBase(cfg)).Path("/cards").Segment(item_id).String() +
      "?" + TrelloCreds(cfg, {{"idList", std::string(status)}});
  return HttpJSON(ctx, "PUT", url, std::nullopt, nullptr);
}

}  // namespace kelvo::tracker
