// Notification targets: short alerts about the coordinator's work delivered
// to chat channels and other HTTP receivers.
//
// A Target is a stateless value; everything it needs arrives with each Send.
// Targets are re-entrant and may be called from any thread at the same time.
#ifndef KELVO_NOTIFY_NOTIFY_H_
#define KELVO_NOTIFY_NOTIFY_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvo::notify {

// Severities are texts ranked "info" 0, "warn" 1, "error" 2. Any other text,
// the empty one included, ranks like "info"; the match is exact and
// case-sensitive ("WARN" ranks 0).
inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarn = "warn";
inline constexpr std::string_view kSeverityError = "error";

int SeverityRank(std::string_view severity);

// True when `severity` ranks at or above `threshold`.
bool AtLeast(std::string_view severity, std::string_view threshold);

// One target's settings. As JSON (see notify_json.h): "target", "url",
// "token", "channel", "recipients", "minSeverity".
struct Config {
  std::string target;  // registry key of the target kind
  // The receiver; for incoming webhooks the URL is itself the credential
  // and never appears in an error text.
  std::string url;
  std::string token;       // bearer token (webhook target); plain text here
  std::string channel;     // channel override (Slack target)
  std::string recipients;  // kept and passed along; no target reads it
  std::string min_severity;  // the lowest severity this target receives

  bool operator==(const Config&) const = default;
};

// One alert. Never serialised whole: each target lays out its own payload.
struct Event {
  std::string kind;  // a short machine word: "run-failed", "test"
  std::string title;
  std::string body;
  std::string project;
  std::string url;  // a link for the reader
  std::string severity;
};

class Target {
 public:
  virtual ~Target() = default;

  // The target's registry key, fixed per target.
  virtual std::string Name() const = 0;

  // Delivers one event to the receiver that `cfg` names. Blocks for at most
  // the target's request time-out and the life of `ctx`.
  virtual base::Status Send(const base::Context& ctx, const Config& cfg,
                            const Event& event) const = 0;
};

}  // namespace kelvo::notify

#endif  // KELVO_NOTIFY_NOTIFY_H_
