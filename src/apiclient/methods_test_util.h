// Shared by the route-method tables: a call, the request it must send, its
// decoded result and the prefix of its refusal.
#ifndef KELVO_APICLIENT_METHODS_TEST_UTIL_H_
#define KELVO_APICLIENT_METHODS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/json.h"
#include "net/testkit.h"

namespace kelvo::apiclient::methods_test {

using base::Context;
using base::Sprintf;
using net::testkit::FakeServer;
using Call =
    std::function<base::Result<std::string>(const Client&, const Context&)>;

// An id a person might type: it has to stay one path segment.
constexpr char kId[] = "a/b c";
constexpr char kEsc[] = "a%2Fb%20c";

inline base::Result<std::string> Done(const base::Status& st) {
  if (!st) return base::Unexpected(st.error());
  return std::string("ok");
}

template <typename T>
base::Result<std::string> Done(const base::Result<T>& r) {
  if (!r) return base::Unexpected(r.error());
  return std::string("ok");
}

template <typename T, typename F>
base::Result<std::string> Show(const base::Result<T>& r, F f) {
  if (!r) return base::Unexpected(r.error());
  return f(*r);
}

template <typename T>
base::Result<std::string> Count(const base::Result<std::vector<T>>& r) {
  return Show(r, [](const auto& v) { return Sprintf("%d", v.size()); });
}

inline std::string Dump(const nlohmann::ordered_json& j) {
  return base::DumpJson(j);
}

struct Case {
  std::string name;
  Call call;
  std::string method;
  std::string target;
  std::optional<std::string> body;  // nullopt: none sent
  int status;                       // the answer that counts as success
  std::string reply;
  std::string want;    // the decoded result, as the call's summary
  std::string prefix;  // put before the request core's error
};

// Runs every case against a fresh fake coordinator: the success answer,
// then a refusal (the method's prefix, the path as sent) and a 404 (whose
// ErrNotFound survives the prefix).
inline void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.SetDefault({.status = c.status, .body = c.reply});
    Client client = NewClient(server.URL(), "tok");
    auto got = c.call(client, Context());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    ASSERT_EQ(server.RequestCount(), 1u);
    auto req = server.Requests()[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    if (c.body) {
      EXPECT_EQ(req.body, *c.body);
      EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.headers.Has("Content-Type"));
    }
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");

    // Refused: the method's own prefix, then the request core's text with
    // the path as sent.
    server.SetDefault({.status = 409, .body = "nope\n"});
    auto refused = c.call(client, Context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              c.prefix + c.method + " " + c.target + ": 409: nope");

    // Not found keeps its identity through the prefix.
    server.SetDefault({.status = 404});
    auto missing = c.call(client, Context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              c.prefix + c.method + " " + c.target + ": not found");
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  }
}

}  // namespace kelvo::apiclient::methods_test

#endif  // KELVO_APICLIENT_METHODS_TEST_UTIL_H_
