/*
 * Turns a Notion database query answer into Items and sends comments and status changes as JSON
 * requests through HttpJSON, with NotionAuth adding the headers. Pages keep their properties as
 * raw JSON; PageItem decodes each property with NotionProp's FromJson and picks out the title and
 * the "Status" value. URLs are built with URLBuilder on NotionBase, ids added as escaped path
 * segments.
 */
#include "tracker/notion.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

struct NotionText {
  std::string plain_text;
};

base::Status FromJson(const base::Json& j, NotionText* t) {
  return base::JsonReader(j, "notionText")
      .Get("plain_text", &t->plain_text)
      .status();
}

struct NotionName {
  std::string name;
};

base::Status FromJson(const base::Json& j, NotionName* n) {
  return base::JsonReader(j, "notionName").Get("name", &n->name).status();
}

struct NotionProp {
  std::string type;
  std::vector<NotionText> title;
  std::optional<NotionName> status;
  std::optional<NotionName> select;
};

// status and select are read by hand so that an absent or null value leaves the optional empty. A
// non-null value that fails to decode fails the property at once; otherwise reader.status()
// reports any failure from type or title.
base::Status FromJson(const base::Json& j, NotionProp* p) {
  base::JsonReader reader(j, "notionProp");
  reader.Get("type", &p->type).Get("title", &p->title);
  for (auto [key, out] :
       {std::pair{"status", &p->status}, std::pair{"select", &p->select}}) {
    if (const base::Json* v = base::FindKey(j, key); v && !v->is_null()) {
      NotionName name;
      if (auto ok = FromJson(*v, &name); !ok) return ok;
      *out = std::move(name);
    }
  }
  return reader.status();
}

struct NotionPage {
  std::string id;
  // Kept as raw JSON because its keys are the database's own column names, which PageItem walks
  // one by one.
  base::Json properties;
};

base::Status FromJson(const base::Json& j, NotionPage* p) {
  return base::JsonReader(j, "notionPage")
      .Get("id", &p->id)
      .Get("properties", &p->properties)
      .status();
}

struct NotionQuery {
  std::vector<NotionPage> results;
};

base::Status FromJson(const base::Json& j, NotionQuery* q) {
  return base::JsonReader(j, "notionQuery")
      .Get("results", &q->results)
      .status();
}

// Example: Name {title: ["Fix ","the ","login"]} and Status {select: Next} give title "Fix the
// login" and status "Next". Any property of type title sets the title whatever its name; the
// status comes only from a property named exactly "Status", so "status" is ignored. A property
// that fails to decode fails this page and with it the whole search. A page whose properties is
// not an object keeps only its id.
base::Result<Item> PageItem(NotionPage& page) {
  Item item{std::move(page.id), "", ""};
  if (!page.properties.is_object()) return item;
  for (const auto& [name, value] : page.properties.items()) {
    NotionProp prop;
    if (auto ok = FromJson(value, &prop); !ok)
      return base::Unexpected(ok.error());
    if (prop.type == "title") {
      // Cleared so that a later title property replaces an earlier one instead of extending it.
      item.title.clear();
      for (const NotionText& piece : prop.title) item.title += piece.plain_text;
    } else if (name == "Status") {
      // A status value is preferred over a select value on the same property.
      if (prop.status) {
        item.status = prop.status->name;
      } else if (prop.select) {
        item.status = prop.select->name;
      }
    }
  }
  return item;
}

}  // namespace

std::string NotionBase(const Config& cfg) {
  if (cfg.base_url.empty()) return std::string(kNotionRoot);
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook NotionAuth(std::string token) {
  // The token is captured by value, so the hook still works after cfg is gone.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", "Bearer " + token);
    net::SetHeader(req.headers, "Notion-Version", "2022-06-28");
  };
}

base::Status NotionProvider::AddComment(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view body) const {
  std::string url = URLBuilder(NotionBase(cfg)).Path("/comments").String();
  base::Json text = {{"content", std::string(body)}};
  base::Json piece = {{"text", std::move(text)}};
  // The page id goes in the body here, so unlike SetStatus and Search it is not escaped as a path
  // segment.
  base::Json req = {{"parent", {{"page_id", std::string(item_id)}}},
                    {"rich_text", base::Json::array({std::move(piece)})}};
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr,
                  NotionAuth(cfg.token));
}

base::Result<std::vector<Item>> NotionProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Only an empty query is refused; it is not trimmed, and spaces are escaped in the segment
  // instead.
  if (cfg.query.empty())
    return base::Fail("notion: query must be the database id");
  std::string url = URLBuilder(NotionBase(cfg))
                        .Path("/databases")
                        .Segment(cfg.query)
                        .Path("/query")
                        .String();
  NotionQuery reply;
  // The body is an empty object, so no filter or cursor is sent and only the first answer page is
  // read.
  if (auto ok = HttpJSON(ctx, "POST", url, JsonBody(base::Json::object()),
                         &reply, NotionAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.results.size());
  for (NotionPage& page : reply.results) {
    auto item = PageItem(page);
    if (!item) return base::Unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

base::Status NotionProvider::SetStatus(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view status) const {
  std::string url =
      URLBuilder(NotionBase(cfg)).Path("/pages").Segment(item_id).String();
  // Always a status value, even when Search read the property as a select.
  base::Json value = {{"status", {{"name", std::string(status)}}}};
  base::Json props = {{"Status", std::move(value)}};
  base::Json req = {{"properties", std::move(props)}};
  return HttpJSON(ctx, "PATCH", url, JsonBody(req), nullptr,
                  NotionAuth(cfg.token));
}

}  // namespace kelvo::tracker
