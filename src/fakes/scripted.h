// Scripted replies shared by the fakes: per route, the next few requests
// get a canned reply instead of the fake's own answer.
//
// Thread-safe.
#ifndef KELVO_FAKES_SCRIPTED_H_
#define KELVO_FAKES_SCRIPTED_H_

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "net/response.h"
#include "net/server_request.h"
#include "net/testkit.h"

namespace kelvo::fakes {

class ScriptedFailures {
 public:
  // The next `times` requests to `route` get `reply`; a negative count
  // means every request from now on.
  void Add(std::string_view route, net::testkit::Reply reply, int times);
  // Takes the reply due for `route`, if any.
  bool Take(std::string_view route, net::testkit::Reply* reply);

 private:
  struct Entry {
    net::testkit::Reply reply;
    int left = 0;  // negative: forever
  };
  std::mutex mu_;
  std::map<std::string, std::deque<Entry>, std::less<>> entries_;
};

// Answers with `reply`: its delay first (cut short when the client goes
// away), then headers, status and body; with hold_open the reply then
// stays open until the client goes away or the server stops.
void PlayReply(const net::testkit::Reply& reply, net::ResponseWriter& w,
               net::ServerRequest& r);

}  // namespace kelvo::fakes

#endif  // KELVO_FAKES_SCRIPTED_H_
