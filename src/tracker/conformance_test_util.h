// Test-only: a table runner for tracker connectors. Each row calls one
// operation of a connector against a scripted fake service and checks the
// requests it sent (method, raw target, credential header, Content-Type,
// body bytes, any further headers, and how many), the items it returned
// and the exact error text.
//
//   const Row rows[] = {
//       {.name = "pull",
//        .cfg = {.base_url = "{base}", .token = "tok-cu", .query = "42"},
//        .call = {Op::kSearch},
//        .replies = {{.status = 200, .body = R"({"tasks":[...]})"}},
//        .requests = {{.method = "GET", .target = "/list/42/task", .auth =
//        "t"}}, .items = {{"a1", "Fix it", "open"}}},
//   };
//   RunRows(ClickupProvider(), "Authorization", rows);
//
// "{base}" in a row's BaseURL and error text stands for the fake's root
// URL ("http://127.0.0.1:<port>"). The fake answers the row's replies in
// turn whatever the target (the last repeats; none: 200 with an empty
// body), so a doubled slash reaches it as sent.
#ifndef KELVO_TRACKER_CONFORMANCE_TEST_UTIL_H_
#define KELVO_TRACKER_CONFORMANCE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "net/testkit.h"
#include "tracker/tracker.h"

namespace kelvo::tracker {

inline void PrintTo(const Item& item, std::ostream* os) {
  *os << "{id=\"" << item.id << "\" title=\"" << item.title << "\" status=\""
      << item.status << "\"}";
}

namespace conformance {

enum class Op { kSearch, kAddComment, kSetStatus };

struct Call {
  Op op = Op::kSearch;
  std::string item_id{};
  std::string text{};  // the comment body or the status name
};

struct WantRequest {
  std::string method{};
  std::string target{};  // raw, as sent: path and query
  std::string auth{};    // the value of the suite's credential header
  std::optional<std::string> content_type{};  // nullopt: none sent
  std::string body{};
  std::vector<std::pair<std::string, std::string>>
      headers{};  // further ones, exact
};

struct Row {
  std::string name{};
  Config cfg{};
  Call call{};
  std::vector<net::testkit::Reply> replies{};
  std::vector<WantRequest> requests{};  // exactly these, in order
  std::vector<Item> items{};            // what Search returns
  std::string error{};                  // "" for success
};

inline std::string Expand(std::string text, std::string_view base) {
  for (size_t at = text.find("{base}"); at != std::string::npos;
       at = text.find("{base}", at)) {
    text.replace(at, 6, base);
    at += base.size();
  }
  return text;
}

// Calls the row's operation; the error text, or "" on success.
inline std::string CallProvider(const Provider& provider,
                                const base::Context& ctx, const Config& cfg,
                                const Call& call, std::vector<Item>* items) {
  switch (call.op) {
    case Op::kSearch: {
      auto got = provider.Search(ctx, cfg);
      if (!got) return got.error().text();
      *items = std::move(*got);
      return "";
    }
    case Op::kAddComment: {
      auto ok = provider.AddComment(ctx, cfg, call.item_id, call.text);
      return ok ? "" : ok.error().text();
    }
    case Op::kSetStatus: {
      auto ok = provider.SetStatus(ctx, cfg, call.item_id, call.text);
      return ok ? "" : ok.error().text();
    }
  }
  return "unknown operation";
}

// Runs every row on a fresh fake. `auth_header` names the header each
// request's `auth` is compared with ("" to compare none). A row's token,
// when set, must not appear in its error text: give rows a token that no
// expected text holds by chance ("tok-jira", not "t").
inline void RunRows(const Provider& provider, std::string_view auth_header,
                    std::span<const Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(provider.Name() + ": " + row.name);
    net::testkit::FakeServer fake;
    std::vector<net::testkit::Reply> replies = row.replies;
    if (replies.empty()) replies.push_back({.status = 200});
    fake.AnswerInTurn(std::move(replies));
    Config cfg = row.cfg;
    cfg.base_url = Expand(cfg.base_url, fake.URL());

    std::vector<Item> items;
    std::string error =
        CallProvider(provider, base::Context(), cfg, row.call, &items);
    EXPECT_EQ(error, Expand(row.error, fake.URL()));
    EXPECT_EQ(items, row.items);
    if (!cfg.token.empty()) {
      EXPECT_EQ(error.find(cfg.token), std::string::npos) << error;
    }

    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), row.requests.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      const WantRequest& want = row.requests[i];
      const net::testkit::RecordedRequest& got = reqs[i];
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.target, want.target);
      if (!auth_header.empty()) {
        EXPECT_EQ(got.headers.Values(auth_header).size(), 1u);
        EXPECT_EQ(got.headers.Get(auth_header), want.auth);
      }
      if (want.content_type) {
        EXPECT_EQ(got.headers.Values("Content-Type").size(), 1u);
        EXPECT_EQ(got.headers.Get("Content-Type"), *want.content_type);
      } else {
        EXPECT_FALSE(got.headers.Has("Content-Type"))
            << got.headers.Get("Content-Type");
      }
      EXPECT_EQ(got.body, want.body);
      for (const auto& [name, value] : want.headers) {
        EXPECT_EQ(got.headers.Get(name), value) << name;
      }
    }
  }
}

// The token and a password in the base URL stay out of every error of the
// three operations when the service refuses (401), when nothing listens,
// and when the caller has cancelled. `cfg` must pass the connector's own
// checks; its BaseURL is "{base}" plus any path, its token "SECRET".
inline void ExpectSecretsStayOut(const Provider& provider, const Config& cfg) {
  ASSERT_EQ(cfg.token, "SECRET");
  for (std::string mode : {"status", "closed port", "cancelled"}) {
    SCOPED_TRACE(provider.Name() + ": " + mode);
    net::testkit::FakeServer fake;
    fake.AnswerInTurn({{.status = 401, .body = "unauthorized"}});
    std::string root = fake.URL();
    if (mode == "closed port") fake.Stop();
    Config with_secret = cfg;
    with_secret.base_url =
        Expand(cfg.base_url, "http://me:SECRET@" + root.substr(7));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    if (mode == "cancelled") cancel();
    for (Op op : {Op::kSearch, Op::kAddComment, Op::kSetStatus}) {
      std::vector<Item> items;
      std::string error =
          CallProvider(provider, ctx, with_secret, {op, "7", "Done"}, &items);
      EXPECT_FALSE(error.empty()) << static_cast<int>(op);
      EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
    }
  }
}

}  // namespace conformance
}  // namespace kelvo::tracker

#endif  // KELVO_TRACKER_CONFORMANCE_TEST_UTIL_H_
