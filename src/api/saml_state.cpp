// What the service provider remembers between requests: the request ids it
// issued (so a response can answer only our own, recent, unused request)
// and the assertion ids it accepted (so none is accepted twice).
#include <algorithm>
#include <memory>

#include "api/saml.h"
#include "api/server.h"

namespace kelvo::api {
namespace {

constexpr int64_t kRequestSeconds = 600;
// Bounds per tenant: the sign-in start is open to anyone, so the oldest
// entries give way rather than memory growing without end.
constexpr size_t kMaxRequests = 10000;
constexpr size_t kMaxAssertions = 100000;

void DropOldest(std::map<std::string, int64_t>& m) {
  auto oldest = std::min_element(
      m.begin(), m.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest != m.end()) m.erase(oldest);
}

void PruneRequests(std::map<std::string, int64_t>& m, int64_t now) {
  std::erase_if(
      m, [now](const auto& e) { return now - e.second >= kRequestSeconds; });
}

}  // namespace

std::shared_ptr<SAMLState> NewSAMLState() {
  return std::make_shared<SAMLState>();
}

void SAMLState::IssueRequest(const std::string& tenant, const std::string& id,
                             int64_t now) {
  std::lock_guard lock(mu_);
  auto& m = requests_[tenant];
  if (m.size() >= kMaxRequests) PruneRequests(m, now);
  while (m.size() >= kMaxRequests) DropOldest(m);
  m[id] = now;
}

bool SAMLState::RequestPending(const std::string& tenant, const std::string& id,
                               int64_t now) {
  std::lock_guard lock(mu_);
  auto t = requests_.find(tenant);
  if (t == requests_.end()) return false;
  auto it = t->second.find(id);
  return it != t->second.end() && now - it->second < kRequestSeconds &&
         now >= it->second - 1;
}

bool SAMLState::UseRequest(const std::string& tenant, const std::string& id,
                           int64_t now) {
  std::lock_guard lock(mu_);
  auto t = requests_.find(tenant);
  if (t == requests_.end()) return false;
  auto it = t->second.find(id);
  if (it == t->second.end()) return false;
  const bool pending = now - it->second < kRequestSeconds;
  t->second.erase(it);
  return pending;
}

bool SAMLState::AcceptAssertion(const std::string& tenant,
                                const std::string& id, int64_t keep_until,
                                int64_t now) {
  std::lock_guard lock(mu_);
  auto& m = assertions_[tenant];
  std::erase_if(m, [now](const auto& e) { return e.second < now; });
  if (m.contains(id)) return false;
  while (m.size() >= kMaxAssertions) DropOldest(m);
  m[id] = keep_until;
  return true;
}

}  // namespace kelvo::api
