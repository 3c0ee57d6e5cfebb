// JSON form of a notification target's settings. Pulls in nlohmann; include
// only where JSON is handled.
#ifndef KELVO_NOTIFY_NOTIFY_JSON_H_
#define KELVO_NOTIFY_NOTIFY_JSON_H_

#include "base/json.h"
#include "notify/notify.h"

namespace kelvo::notify {

// {"target", "url", "token", "channel", "recipients", "minSeverity"} in
// that order.
base::OrderedJson ToJson(const Config& cfg);

// Reads the six keys like Go's json.Unmarshal (missing or null keys leave
// the field unchanged, a wrong type is an error).
base::Status FromJson(const base::Json& j, Config* cfg);

}  // namespace kelvo::notify

#endif  // KELVO_NOTIFY_NOTIFY_JSON_H_
