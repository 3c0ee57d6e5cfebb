// Sending to a stored notification target without leaking its credential
// or waiting on it for long.
//
// For incoming webhooks the URL's path and query are the secret, and a
// target's token is one too. Replies show a target's URL reduced to scheme,
// host and port, and error texts pass through RedactTarget before they are
// logged or answered. SendBounded gives each send its own deadline, so one
// hanging receiver cannot hold up a fan-out.
//
// Thread-safe; the text helpers are pure and linear in their input.
#ifndef KELVO_NOTIFY_SAFE_SEND_H_
#define KELVO_NOTIFY_SAFE_SEND_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "notify/notify.h"
#include "notify/registry.h"
#include "record/integration.h"

namespace kelvo::notify {

// The longest a single send may take before the caller moves on.
inline constexpr std::chrono::seconds kSendTimeout(15);

// The connector settings of a stored target: every field but the project.
Config ConfigOf(const record::NotifyTarget& t);

// Sends `event` through `cfg` under a child of `ctx` that ends after
// `timeout`; a failure comes back as its text passed through RedactTarget.
base::Status SendBounded(const Registry& targets, const base::Context& ctx,
                         const Config& cfg, const Event& event,
                         base::Duration timeout = kSendTimeout);

// Scheme, host and port of `url`, then "/…" when anything followed them
// (path other than "/", query or fragment). User information is dropped.
//   "https://hooks.example.com/services/T0/B0/x" ->
//   "https://hooks.example.com/…" "http://127.0.0.1:8080" ->
//   "http://127.0.0.1:8080"
std::string ReducedURL(std::string_view url);

// `text` with the target's URL replaced by ReducedURL, and its path, query,
// user information and token by "***".
std::string RedactTarget(std::string_view text, const Config& cfg);

}  // namespace kelvo::notify

#endif  // KELVO_NOTIFY_SAFE_SEND_H_
