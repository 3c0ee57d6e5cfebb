/*
 * The monday connector's code: small reply structs, each filled by a FromJson overload that
 * JsonReader calls through nested members and vectors; two digit-only checks that guard the ids
 * spliced into GraphQL text; and MondayGQL, the one transport every operation ends in. Search
 * decodes the nested boards, items_page and items shape into MondayBoards and flattens it into
 * Items. AddComment and SetStatus pass no output and rely only on MondayGQL's status and error
 * checks.
 */
#include "tracker/monday.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"

namespace kelvo::tracker {
namespace {

// One entry of the top-level "errors" list; only its message is kept.
struct MondayError {
  std::string message;
};

base::Status FromJson(const base::Json& j, MondayError* e) {
  return base::JsonReader(j, "mondayError")
      .Get("message", &e->message)
      .status();
}

// Decoded from the whole answer before "data" is looked at. A missing "errors" key is accepted, as
// the test answer {"account_id":1} gets past this step.
struct MondayEnvelope {
  std::vector<MondayError> errors;
};

base::Status FromJson(const base::Json& j, MondayEnvelope* env) {
  return base::JsonReader(j, "mondayEnvelope")
      .Get("errors", &env->errors)
      .status();
}

// Only the column's text is read; the test item whose text is null ends with an empty status.
struct MondayColumn {
  std::string text;
};

base::Status FromJson(const base::Json& j, MondayColumn* c) {
  return base::JsonReader(j, "mondayColumn").Get("text", &c->text).status();
}

// Search asks for the "status" column alone, so it takes index 0 of column_values as the status.
struct MondayItem {
  std::string id;
  std::string name;
  std::vector<MondayColumn> column_values;
};

base::Status FromJson(const base::Json& j, MondayItem* i) {
  return base::JsonReader(j, "mondayItem")
      .Get("id", &i->id)
      .Get("name", &i->name)
      .Get("column_values", &i->column_values)
      .status();
}

// Other keys of items_page, such as cursor, are ignored, so no further page is ever fetched.
struct MondayItemsPage {
  std::vector<MondayItem> items;
};

base::Status FromJson(const base::Json& j, MondayItemsPage* p) {
  return base::JsonReader(j, "mondayItemsPage")
      .Get("items", &p->items)
      .status();
}

struct MondayBoard {
  MondayItemsPage items_page;
};

base::Status FromJson(const base::Json& j, MondayBoard* b) {
  return base::JsonReader(j, "mondayBoard")
      .Get("items_page", &b->items_page)
      .status();
}

struct MondayBoards {
  std::vector<MondayBoard> boards;
};

base::Status FromJson(const base::Json& j, MondayBoards* d) {
  return base::JsonReader(j, "mondayBoards").Get("boards", &d->boards).status();
}

// True only for a non-empty run of ASCII 0 to 9: "", " 1", "-1" and "1 2" all fail. This is what
// keeps an id spliced bare into a document from changing it.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// The board id, or the error a bad one gets.
base::Result<std::string_view> BoardID(const Config& cfg) {
  // Example: query " 12345 " gives "12345", and "12 ) {" fails. The view points into cfg.query, so
  // it is valid only while cfg lives.
  std::string_view board = base::TrimSpace(cfg.query);
  if (!AllDigits(board))
    return base::Fail("monday: query must be the board id");
  return board;
}

// The item id is not trimmed, so " 77" fails here, while a board id " 77" would pass BoardID.
base::Status CheckItemID(std::string_view item_id) {
  if (!AllDigits(item_id)) return base::Fail("monday: bad item id %q", item_id);
  return base::Ok();
}

}  // namespace

// A non-empty base_url is used exactly as given, trailing "/" included.
std::string MondayEndpoint(const Config& cfg) {
  return cfg.base_url.empty() ? std::string(kMondayRoot) : cfg.base_url;
}

base::Status MondayGQL(const base::Context& ctx, std::string_view doc,
                       const JsonOut& out, const Config& cfg) {
  const std::string url = MondayEndpoint(cfg);
  net::Request req{"POST", url};
  req.shown_url = ShownURL(url);
  net::SetHeader(req.headers, "Authorization", cfg.token);
  net::SetHeader(req.headers, "Content-Type", "application/json");
  net::SetHeader(req.headers, "API-Version", "2024-01");
  req.body = JsonBody(base::Json{{"query", std::string(doc)}});

  auto resp = SharedClient().Do(ctx, req, RequestOptions());
  // A transport failure is passed on unchanged, without the "monday:" prefix.
  if (!resp) return base::Unexpected(resp.error());
  // Checked before parsing, so a 401 or 429 whose body is not JSON still gives a status error. The
  // tests show Snippet keeping the first 200 bytes.
  if (resp->status < 200 || resp->status >= 300) {
    return base::Fail("monday: status %d: %s", resp->status,
                      Snippet(resp->body));
  }
  auto answer = base::ParseJson(resp->body);
  // An empty 2xx body fails here; the tests expect "monday: decode: EOF".
  if (!answer) return base::Fail("monday: decode: %w", answer.error());
  MondayEnvelope env;
  if (auto ok = FromJson(*answer, &env); !ok) {
    return base::Fail("monday: decode: %w", ok.error());
  }
  // Errors win over data: an answer with both fails with the first message, and the other messages
  // are dropped.
  if (!env.errors.empty())
    return base::Fail("monday: %s", env.errors.front().message);
  // Mutations pass no output, so any 2xx answer without errors counts as success and "data" is
  // never needed.
  if (!out) return base::Ok();
  const base::Json* data = base::FindKey(*answer, "data");
  if (data == nullptr) return base::Fail("unexpected end of JSON input");
  return out.Decode(*data);
}

base::Status MondayProvider::AddComment(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view body) const {
  if (auto ok = CheckItemID(item_id); !ok) return ok;
  // Example: item 77 and body Started give mutation { create_update(item_id: 77, body: "Started")
  // { id } }. The id is a bare number, which CheckItemID allows; GqlStr keeps quotes and newlines
  // inside the string literal.
  std::string doc =
      "mutation { create_update(item_id: " + std::string(item_id) +
      ", body: " + GqlStr(body) + ") { id } }";
  return MondayGQL(ctx, doc, nullptr, cfg);
}

base::Result<std::vector<Item>> MondayProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  auto board = BoardID(cfg);
  if (!board) return base::Unexpected(board.error());
  // The board id is spliced bare, and limit: 100 fixes the single page that is read.
  std::string doc = "query { boards(ids: " + std::string(*board) +
                    ") { items_page(limit: 100) { items { id name "
                    "column_values(ids: [\"status\"]) { text } } } } }";
  MondayBoards reply;
  if (auto ok = MondayGQL(ctx, doc, &reply, cfg); !ok)
    return base::Unexpected(ok.error());
  std::vector<Item> items;
  // Items of every board in the answer are flattened in answer order.
  for (MondayBoard& b : reply.boards) {
    for (MondayItem& i : b.items_page.items) {
      // An item with no column values gets an empty status. The text is moved out because reply is
      // discarded afterwards.
      std::string status =
          i.column_values.empty() ? "" : std::move(i.column_values[0].text);
      items.push_back(
          Item{std::move(i.id), std::move(i.name), std::move(status)});
    }
  }
  return items;
}

base::Status MondayProvider::SetStatus(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view status) const {
  if (auto ok = CheckItemID(item_id); !ok) return ok;
  // Runs after the item check, so when both ids are bad the item error is the one reported.
  auto board = BoardID(cfg);
  if (!board) return base::Unexpected(board.error());
  // Example: item 77, board " 12345 " and status Done give change_simple_column_value(item_id: 77,
  // board_id: 12345, column_id: "status", value: "Done").
  std::string doc =
      "mutation { change_simple_column_value(item_id: " + std::string(item_id) +
      ", board_id: " + std::string(*board) +
      ", column_id: \"status\", value: " + GqlStr(status) + ") { id } }";
  return MondayGQL(ctx, doc, nullptr, cfg);
}

}  // namespace kelvo::tracker
