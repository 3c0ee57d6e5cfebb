#include "tracker/teamwork.h"

#include <unicode/uchar.h>

#include <utility>

#include "base/format.h"
#include "base/gcc12_warnings.h"
#include "base/quote.h"
#include "base/text.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"
#include "tracker/url.h"

namespace kelvo::tracker {
namespace {

// The id is a FlexID because Teamwork may send it as a number or as a string.
struct TwTask {
  FlexID id;
  std::string content;
  std::string status;
};

base::Status FromJson(const base::Json& j, TwTask* t) {
  // Read outside JsonReader, because Get skips null members while GetFlexID keeps them as "null".
  // A missing id leaves the default.
  GetFlexID(j, "id", &t->id);
  return base::JsonReader(j, "twTask")
      .Get("content", &t->content)
      .Get("status", &t->status)
      .status();
}

struct TwTasks {
  std::vector<TwTask> todo_items;
};

base::Status FromJson(const base::Json& j, TwTasks* r) {
  return base::JsonReader(j, "twTasks")
      .Get("todo-items", &r->todo_items)
      .status();
}

// Decodes one code point at a time, lowers it with ICU's u_tolower and re-encodes it. For example,
// "DÖNE" becomes "döne", so only exact words match later.
std::string LowerRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(s, &width);
    base::AppendRune(&out,
                     static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    s.remove_prefix(width);
  }
  return out;
}

}  // namespace

// No public fallback: an empty base stays empty, and only Search rejects it.
std::string TeamworkBase(const Config& cfg) {
  return std::string(base::TrimRight(cfg.base_url, "/"));
}

RequestHook TeamworkAuth(std::string token) {
  // The hook owns its own copy of the token, so it outlives the caller's Config.
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", BasicAuth(token, "x"));
  };
}

std::string TeamworkAction(std::string_view status) {
  std::string lower = LowerRunes(status);
  // Only whole-word matches count: "COMPLETE" gives complete, but "Done!" and "" give uncomplete.
  if (lower == "done" || lower == "complete" || lower == "completed")
    return "complete";
  return "uncomplete";
}

base::Status TeamworkProvider::AddComment(const base::Context& ctx,
                                          const Config& cfg,
                                          std::string_view item_id,
                                          std::string_view body) const {
  // For id "a b/c" this gives /tasks/a%20b%2Fc/comments.json.
  std::string url = URLBuilder(TeamworkBase(cfg))
                        .Path("/tasks")
                        .Segment(item_id)
                        .Path("/comments.json")
                        .String();
  base::Json req = {{"comment", {{"body", std::string(body)}}}};
  // The reply is not decoded, so only the HTTP outcome matters.
  return HttpJSON(ctx, "POST", url, JsonBody(req), nullptr,
                  TeamworkAuth(cfg.token));
}

base::Result<std::vector<Item>> TeamworkProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  // Both are checked before any request, and either one missing gets the same message.
  if (cfg.base_url.empty() || cfg.query.empty()) {
    return base::Fail("teamwork: baseUrl and query (project id) required");
  }
  std::string url = URLBuilder(TeamworkBase(cfg))
                        .Path("/projects")
                        .Segment(cfg.query)
                        .Path("/tasks.json")
                        .String();
  TwTasks reply;
  if (auto ok = HttpJSON(ctx, "GET", url, std::nullopt, &reply,
                         TeamworkAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.todo_items.size());
  for (TwTask& t : reply.todo_items) {
    // FlexID::String turns 12345 and "12346" alike into plain digits. The reply is discarded
    // afterwards, so its strings are moved.
    items.push_back(
        Item{t.id.String(), std::move(t.content), std::move(t.status)});
  }
  return items;
}

base::Status TeamworkProvider::SetStatus(const base::Context& ctx,
                                         const Config& cfg,
                                         std::string_view item_id,
                                         std::string_view status) const {
  KELVO_GCC12_STRING_REPLACE_BEGIN  // "/" is a literal
  std::string url = URLBuilder(TeamworkBase(cfg))
                        .Path("/tasks")
                        .Segment(item_id)
                        .Path("/" + TeamworkAction(status) + ".json")
                        .String();
  // For example, status "Done" on task 7 PUTs /tasks/7/complete.json with no body.
  KELVO_GCC12_STRING_REPLACE_END
  return HttpJSON(ctx, "PUT", url, std::nullopt, nullptr,
                  TeamworkAuth(cfg.token));
}

}  // namespace kelvo::tracker
