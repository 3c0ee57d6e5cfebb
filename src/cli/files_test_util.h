// A coordinator file store for command tests: POST /files answers with a
// File record made from the upload's query ("f1", "f2", ... in arrival
// order), so a test sees what each upload asked for.
#ifndef KELVO_CLI_FILES_TEST_UTIL_H_
#define KELVO_CLI_FILES_TEST_UTIL_H_

#include <atomic>
#include <memory>
#include <string>

#include "base/json.h"
#include "net/json_response.h"
#include "net/testkit.h"
#include "net/urlencoded.h"

namespace kelvo::cli {

inline void EchoUploads(net::testkit::FakeServer& server) {
  auto next = std::make_shared<std::atomic<int>>(0);
  server.OnHandler(
      "POST /files", [next](net::ResponseWriter& w, net::ServerRequest& r) {
        auto body = r.ReadBody();
        base::OrderedJson file = {
            {"id", "f" + std::to_string(++*next)},
            {"taskId", std::string(r.QueryValue("task"))},
            {"name", std::string(r.QueryValue("name"))},
            {"size", body ? static_cast<int64_t>(body->size()) : -1},
            {"mode", "inline"},
            {"src", std::string(r.QueryValue("src"))},
            {"kind", std::string(r.QueryValue("kind"))},
        };
        net::WriteJSON(w, 200, file);
      });
}

// The decoded query of a recorded request.
inline net::Query QueryOf(const net::testkit::RecordedRequest& r) {
  size_t q = r.target.find('?');
  return net::ParseQuery(q == std::string::npos ? "" : r.target.substr(q + 1));
}

}  // namespace kelvo::cli

#endif  // KELVO_CLI_FILES_TEST_UTIL_H_
