/*
 * Keeps a queue of canned replies for each route. Take serves the front entry and drops it once
 * its count runs out, so entries play in the order they were added. PlayReply writes one such
 * reply.
 */
#include "fakes/scripted.h"

#include <utility>

namespace kelvo::fakes {

void ScriptedFailures::Add(std::string_view route, net::testkit::Reply reply,
                           int times) {
  // A count of zero adds nothing.
  if (times == 0) return;
  std::lock_guard lock(mu_);
  entries_[std::string(route)].push_back({std::move(reply), times});
}

bool ScriptedFailures::Take(std::string_view route,
                            net::testkit::Reply* reply) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(route);
  if (it == entries_.end() || it->second.empty()) return false;
  Entry& e = it->second.front();
  *reply = e.reply;
  // A negative count never runs out, so entries queued after it are never reached. Add(r, A, 2)
  // then Add(r, B, 1) yields A, A, B, and then false.
  if (e.left > 0 && --e.left == 0) it->second.pop_front();
  return true;
}

void PlayReply(const net::testkit::Reply& reply, net::ResponseWriter& w,
               net::ServerRequest& r) {
  const base::Context& ctx = r.context();
  // If the client goes away during the delay, nothing is written.
  if (reply.delay > base::Duration::zero() && !ctx.SleepFor(reply.delay))
    return;
  for (const auto& [k, v] : reply.headers) w.header().Add(k, v);
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) (void)w.Write(reply.body);
  if (reply.hold_open) {
    (void)w.Flush();
    ctx.WaitUntil(base::SteadyTime::max());
  }
}

}  // namespace kelvo::fakes
