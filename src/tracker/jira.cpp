/*
 * Implements JiraProvider by building a new jira::Client from the Config on every call and handing
 * the work to it. Search also picks the JQL through JiraJQL and turns the returned issues into
 * Items. Nothing is kept between calls.
 */
#include "tracker/jira.h"

#include "jira/client.h"

namespace kelvo::tracker {
namespace {

jira::Client NewClient(const Config& cfg) {
  return jira::Client::New(cfg.base_url, cfg.email, cfg.token);
}

// `text` as a JQL string literal: double-quoted, with '\' and '"' escaped.
std::string JQLString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string JiraJQL(const Config& cfg) {
  // A non-empty query wins and is sent as written, without any escaping.
  if (!cfg.query.empty()) return cfg.query;
  if (!cfg.label.empty()) return "labels = " + JQLString(cfg.label);
  return "";
}

base::Status JiraProvider::AddComment(const base::Context& ctx,
                                      const Config& cfg,
                                      std::string_view item_id,
                                      std::string_view body) const {
  return NewClient(cfg).AddComment(ctx, item_id, body);
}

base::Result<std::vector<Item>> JiraProvider::Search(const base::Context& ctx,
                                                     const Config& cfg) const {
  auto issues = NewClient(cfg).Search(ctx, JiraJQL(cfg));
  // A client error is passed on unchanged, with no items.
  if (!issues) return base::Unexpected(issues.error());
  std::vector<Item> items;
  items.reserve(issues->size());
  // issues is consumed: key, summary and status are moved into each Item in the order the client
  // returned them.
  for (jira::Issue& issue : *issues) {
    items.push_back(Item{std::move(issue.key), std::move(issue.summary),
                         std::move(issue.status)});
  }
  return items;
}

base::Status JiraProvider::SetStatus(const base::Context& ctx,
                                     const Config& cfg,
                                     std::string_view item_id,
                                     std::string_view status) const {
  return NewClient(cfg).TransitionByName(ctx, item_id, status);
}

}  // namespace kelvo::tracker
