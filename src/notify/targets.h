// The three notification targets and their registration.
//
//   slack    a Slack incoming webhook: {"channel"?, "text"}, where the text
//            is "*<title>*", then "  _(<project>)_", "\n<body>" and
//            "\n<<link>|open>" for what the event has. "&", "<" and ">" in
//            title, project and body are written "&amp;", "&lt;", "&gt;"
//            so an outsider's text cannot ping a channel or forge a link.
//   teams    a Teams incoming webhook taking a MessageCard, its colour from
//            the severity (SeverityColor).
//   webhook  any receiver of the flat event {"body", "kind", "project",
//            "severity", "title", "url"}, with "Authorization: Bearer
//            <token>" when the settings carry a token.
//
// Each needs the settings' URL ("<name>: url ... required" otherwise,
// before any request) and posts with PostJSON (post.h). Targets are
// stateless and thread-safe.
#ifndef KELVO_NOTIFY_TARGETS_H_
#define KELVO_NOTIFY_TARGETS_H_

#include <string>
#include <string_view>

#include "notify/notify.h"
#include "notify/registry.h"

namespace kelvo::notify {

// The MessageCard schema-extension context.
inline constexpr std::string_view kMessageCardContext = "https://schema.org/extensions";

// "E0A32E" for "warn", "D64541" for "error", "2FA96B" for anything else
// (exact match: "WARN" is green).
std::string_view SeverityColor(std::string_view severity);

class SlackTarget final : public Target {
 public:
  std::string Name() const override { return "slack"; }
  base::Status Send(const base::Context& ctx, const Config& cfg, const Event& event) const override;
};

class TeamsTarget final : public Target {
 public:
  std::string Name() const override { return "teams"; }
  base::Status Send(const base::Context& ctx, const Config& cfg, const Event& event) const override;
};

class WebhookTarget final : public Target {
 public:
  std::string Name() const override { return "webhook"; }
  base::Status Send(const base::Context& ctx, const Config& cfg, const Event& event) const override;
};

// Registers slack, teams and webhook in `registry`. Called once by the
// coordinator's start-up, before the server and the loops start (an
// explicit call: test binaries keep an empty process registry).
void RegisterTargets(Registry& registry);
void RegisterTargets();

}  // namespace kelvo::notify

#endif  // KELVO_NOTIFY_TARGETS_H_
