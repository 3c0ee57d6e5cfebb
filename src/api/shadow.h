// Shadow authorization: beside the live, ranked role check, every decided
// request is also judged by exact role membership (directory::Check), and
// both decisions go to a recorder that counts how often they agree. The
// recorder never changes an answer.
#ifndef KELVO_API_SHADOW_H_
#define KELVO_API_SHADOW_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/principal.h"
#include "api/role_rules.h"

namespace kelvo::api {

inline constexpr std::string_view kDecisionAllow = "allow";
inline constexpr std::string_view kDecisionDeny = "deny";

struct ShadowObservation {
  std::string method;
  std::string path;
  std::string current_role;       // the route's role from the rules
  std::string current_decision;   // the live decision: "allow" or "deny"
  std::string proposed_decision;  // the exact-membership decision
  bool agree = false;             // the two decisions are equal
  bool unmapped = false;          // only the default rule matched
};

// Receives one observation per decided request. Implementations must be
// safe to call from every request thread at once.
class ShadowRecorder {
 public:
  virtual ~ShadowRecorder() = default;
  virtual void Record(const ShadowObservation& observation) = 0;
};

// "allow" when `route_role` is empty (public); otherwise "allow" only when
// `caller_roles` hold exactly `route_role`, so an admin on a "user" route is
// proposed "deny".
std::string_view ComputedProposal(std::string_view route_role,
                                  const std::vector<std::string>& caller_roles);

// The observation of one decision. `caller` is null when no caller is
// known; otherwise its role is the caller's only role.
ShadowObservation MakeObservation(std::string_view method, std::string_view path,
                                  const RouteRole& route, bool live_allow,
                                  const Principal* caller);

struct ShadowSnapshot {
  int64_t total = 0;
  int64_t agree = 0;
  int64_t disagree = 0;
  int64_t unmapped = 0;
  std::vector<ShadowObservation> disagreements;  // oldest first
};

// Counts observations and keeps the latest kMaxDisagreements disagreeing
// ones, so its memory stays bounded however long the process runs.
//
// Thread-safe: one mutex, held for the few steps of Record or the copy of
// Snapshot.
class BoundedShadowRecorder : public ShadowRecorder {
 public:
  static constexpr size_t kMaxDisagreements = 256;

  void Record(const ShadowObservation& observation) override;
  ShadowSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  int64_t total_ = 0;
  int64_t agree_ = 0;
  int64_t disagree_ = 0;
  int64_t unmapped_ = 0;
  std::deque<ShadowObservation> disagrees_;
};

// A recorder with zero counters.
std::shared_ptr<BoundedShadowRecorder> NewBoundedShadowRecorder();

}  // namespace kelvo::api

#endif  // KELVO_API_SHADOW_H_
