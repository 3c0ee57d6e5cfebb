/*
 * Converts RecurringEntry values to and from JSON, and turns a cadence text into the period
 * between mints. ToJson writes each field under its camel-case key, except schedule, which appears
 * only when set. FromJson reads the same keys through one chained JsonReader whose status gives
 * the outcome. CadenceDuration tries the fixed words, then the " daily" suffix, then "every <N>h",
 * and the first match decides.
 */
#include "record/recurring.h"

#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace kelvo::record {

nlohmann::ordered_json ToJson(const RecurringEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["brief"] = e.brief;
  j["type"] = e.type;
  j["project"] = e.project;
  j["priority"] = e.priority;
  j["requiredCaps"] = ToJson(e.required_caps);
  j["complexity"] = e.complexity;
  j["tierStrict"] = e.tier_strict;
  if (!e.schedule.empty()) j["schedule"] = e.schedule;
  j["cadence"] = e.cadence;
  j["pileupPolicy"] = e.pileup_policy;
  j["lastMinted"] = e.last_minted;
  j["enabled"] = e.enabled;
  return j;
}

base::Status FromJson(const nlohmann::json& j, RecurringEntry* e) {
  return base::JsonReader(j, "RecurringEntry")
      .Get("id", &e->id)
      .Get("brief", &e->brief)
      .Get("type", &e->type)
      .Get("project", &e->project)
      .Get("priority", &e->priority)
      .Get("requiredCaps", &e->required_caps)
      .Get("complexity", &e->complexity)
      .Get("tierStrict", &e->tier_strict)
      .Get("schedule", &e->schedule)
      .Get("cadence", &e->cadence)
      .Get("pileupPolicy", &e->pileup_policy)
      .Get("lastMinted", &e->last_minted)
      .Get("enabled", &e->enabled)
      .status();
}

base::Result<std::chrono::nanoseconds> CadenceDuration(std::string_view cadence) {
  using std::chrono::hours;
  // lowered owns the lower-cased copy and c is a view into it, so lowered must outlive every use
  // of c, including the error messages.
  const std::string lowered = base::ToLower(cadence);
  const std::string_view c = base::TrimSpace(lowered);
  if (c == "@daily") return hours(24);
  if (c == "@hourly") return hours(1);
  constexpr std::string_view kDaily = " daily";
  constexpr std::string_view kEvery = "every ";
  // The time of day before " daily" is the minting loop's concern; the
  // period is a day whatever it says.
  if (c.size() >= kDaily.size() && c.ends_with(kDaily)) return hours(24);
  // This is reached only when the text does not end in " daily", so "every 6h daily" is 24 hours,
  // not 6.
  if (c.size() >= kEvery.size() && c.starts_with(kEvery) && c.ends_with('h')) {
    // count is the text between "every " and the final 'h': "12" for "every 12h", and empty for
    // "every h", which Atoi then rejects.
    const std::string_view count = c.substr(kEvery.size(), c.size() - kEvery.size() - 1);
    // The largest count whose hours still fit in nanoseconds; beyond it the
    // period would wrap around to a wrong (even negative) value.
    constexpr int64_t kMaxHours =
        std::numeric_limits<int64_t>::max() / std::chrono::nanoseconds(hours(1)).count();
    auto n = base::Atoi(count);
    // An hour is 3,600,000,000,000 ns, so kMaxHours is 2562047; "every 2562048h" fails here and
    // "every 2562047h" passes.
    if (!n || *n <= 0 || *n > kMaxHours) {
      return base::Fail("cadence %q: invalid hour count", c);
    }
    return std::chrono::nanoseconds(hours(*n));
  }
  return base::Fail("unparseable cadence %q: accepted: @hourly, @daily, HH:MM daily, every <N>h",
                    c);
}

}  // namespace kelvo::record
