/*
 * Compares each live authorization decision with an exact-membership proposal and tallies the
 * results. MakeObservation turns one request into a ShadowObservation, asking ComputedProposal for
 * the route's role. BoundedShadowRecorder::Record then counts it under a mutex and keeps
 * disagreeing observations in a deque. Snapshot copies the counters and the deque under the same
 * mutex, so the two always match.
 */
#include "api/shadow.h"

#include "directory/directory.h"

namespace kelvo::api {

std::string_view ComputedProposal(std::string_view route_role,
                                  const std::vector<std::string>& caller_roles) {
  if (route_role.empty()) return kDecisionAllow;
  directory::Requirement req{false, "", {std::string(route_role)}};
  return directory::Check(caller_roles, &req) ? kDecisionAllow : kDecisionDeny;
}

ShadowObservation MakeObservation(std::string_view method, std::string_view path,
                                  const RouteRole& route, bool live_allow,
                                  const Principal* caller) {
  std::vector<std::string> roles;
  // A null caller leaves the list empty, so any route with a role is proposed deny.
  if (caller != nullptr) roles.push_back(caller->role);
  ShadowObservation obs;
  obs.method = std::string(method);
  obs.path = std::string(path);
  obs.current_role = std::string(route.role);
  obs.current_decision = std::string(live_allow ? kDecisionAllow : kDecisionDeny);
  obs.proposed_decision = std::string(ComputedProposal(route.role, roles));
  obs.agree = obs.current_decision == obs.proposed_decision;
  obs.unmapped = !route.mapped;
  return obs;
}

void BoundedShadowRecorder::Record(const ShadowObservation& observation) {
  std::lock_guard lock(mu_);
  ++total_;
  if (observation.agree) {
    ++agree_;
  } else {
    ++disagree_;
    // Once 256 disagreements are stored, the oldest is dropped to make room. disagree_ still
    // counts every one.
    if (disagrees_.size() >= kMaxDisagreements) disagrees_.pop_front();
    disagrees_.push_back(observation);
  }
  if (observation.unmapped) ++unmapped_;
}

ShadowSnapshot BoundedShadowRecorder::Snapshot() const {
  std::lock_guard lock(mu_);
  return {total_, agree_, disagree_, unmapped_, {disagrees_.begin(), disagrees_.end()}};
}

std::shared_ptr<BoundedShadowRecorder> NewBoundedShadowRecorder() {
  return std::make_shared<BoundedShadowRecorder>();
}

}  // namespace kelvo::api
