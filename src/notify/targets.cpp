/*
 * Builds each target's JSON payload from an Event and hands it to PostJSON, after checking that
 * the settings carry a URL. Slack text is escaped for Slack's control characters, except for the
 * event link. Teams gets a MessageCard coloured by severity. The plain webhook gets the flat
 * event, with an optional bearer token added through the request hook.
 */
#include "notify/targets.h"

#include <memory>

#include "base/gcc12_warnings.h"
#include "base/json.h"
#include "notify/post.h"

namespace kelvo::notify {
namespace {

// Slack reads "&", "<" and ">" as control characters (links, mentions).
std::string SlackEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view SeverityColor(std::string_view severity) {
  if (severity == kSeverityWarn) return "E0A32E";
  if (severity == kSeverityError) return "D64541";
  return "2FA96B";
}

base::Status SlackTarget::Send(const base::Context& ctx, const Config& cfg,
                               const Event& event) const {
  if (cfg.url.empty())
    return base::Unexpected(base::Error("slack: url (incoming webhook) required"));
  KELVO_GCC12_STRING_REPLACE_BEGIN  // the texts in front are literals
  std::string text = "*" + SlackEscape(event.title) + "*";
  if (!event.project.empty()) text += "  _(" + SlackEscape(event.project) + ")_";
  if (!event.body.empty()) text += "\n" + SlackEscape(event.body);
  KELVO_GCC12_STRING_REPLACE_END
  if (!event.url.empty()) text += "\n<" + event.url + "|open>";
  base::Json payload = {{"text", text}};
  // The channel key is omitted when empty rather than sent as "".
  if (!cfg.channel.empty()) payload["channel"] = cfg.channel;
  return PostJSON(ctx, cfg.url, payload);
}

base::Status TeamsTarget::Send(const base::Context& ctx, const Config& cfg,
                               const Event& event) const {
  if (cfg.url.empty())
    return base::Unexpected(base::Error("teams: url (incoming webhook) required"));
  std::string text = event.body;
  // The project goes before the body: project "alpha" and body "exit 1" give "Project:
  // **alpha**\n\nexit 1". With no body, project or link, the text stays empty.
  if (!event.project.empty()) text = "Project: **" + event.project + "**\n\n" + text;
  if (!event.url.empty()) text += "\n\n[Open](" + event.url + ")";
  // The order of keys written here does not matter: the dump writes them in ascending order, as
  // the expected test bodies show.
  base::Json payload = {{"@type", "MessageCard"}, {"@context", kMessageCardContext},
                        {"summary", event.title}, {"title", event.title},
                        {"text", text},           {"themeColor", SeverityColor(event.severity)}};
  return PostJSON(ctx, cfg.url, payload);
}

base::Status WebhookTarget::Send(const base::Context& ctx, const Config& cfg,
                                 const Event& event) const {
  if (cfg.url.empty()) return base::Unexpected(base::Error("webhook: url required"));
  // All six keys are always sent, even when their values are empty, so receivers see a fixed
  // shape.
  base::Json payload = {{"kind", event.kind}, {"title", event.title},
                        {"body", event.body}, {"project", event.project},
                        {"url", event.url},   {"severity", event.severity}};
  return PostJSON(ctx, cfg.url, payload, [&cfg](net::Request& req) {
    // The hook captures cfg by reference, which holds because PostJSON calls it before returning.
    if (!cfg.token.empty()) net::SetHeader(req.headers, "Authorization", "Bearer " + cfg.token);
  });
}

// Calling this again replaces the three entries rather than adding copies, since Register keys
// targets by name.
void RegisterTargets(Registry& registry) {
  registry.Register(std::make_shared<SlackTarget>());
  registry.Register(std::make_shared<TeamsTarget>());
  registry.Register(std::make_shared<WebhookTarget>());
}

void RegisterTargets() { RegisterTargets(Global()); }

}  // namespace kelvo::notify
