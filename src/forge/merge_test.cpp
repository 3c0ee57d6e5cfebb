/*
 * Tests the merge protocol and the open-request search against a scripted MergeSteps that answers
 * each request from a Script and logs every call in order. Each RunMerge case edits a default
 * Script in which every step succeeds. It then checks both the returned URL or error text and the
 * exact call log, so a case also proves which steps were skipped. Errors caused by the scripted
 * "boom" failure are also checked to be wrapped rather than re-worded.
 */
#include "forge/merge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace kelvo::forge {
namespace {

const base::Error kBoom("boom");

// Wraps a status and body as a successful send; Broken models a request that could not be sent at
// all.
base::Result<Answer> Reply(int status, std::string body) {
  return Answer{status, body};
}
base::Result<Answer> Broken() { return base::Unexpected(kBoom); }

// A page of `n` open requests that never match ("other" into "main").
std::string Page(int n, std::string extra = "") {
  std::vector<std::string> items;
  // Entries are numbered from 100, so they never clash with 42 and 43 of the matching and fork
  // entries. With extra, the page holds n + 1 entries, e.g. Page(49, kMatch) is a full page of 50.
  for (int i = 0; i < n; ++i) {
    items.push_back(base::Sprintf(
        R"({"number":%d,"url":"u/%d","head":"other","base":"main","same":true})",
        100 + i, 100 + i));
  }
  if (!extra.empty()) items.push_back(extra);
  return "[" + base::Join(items, ",") + "]";
}

// Steps that answer from a script and log what was asked.
struct Script {
  base::Result<Answer> pre = Reply(200, R"({"ahead":2})");
  base::Result<Answer> create =
      Reply(201, R"({"number":7,"url":"https://f/pr/7"})");
  // Pages not in the map answer 200 with an empty list, which ends the search as a short page.
  std::map<int, base::Result<Answer>> pages;  // a missing page answers []
  base::Result<Answer> merge = Reply(200, "{}");
  base::Result<Answer> post = Reply(200, R"({"ahead":0})");
};

// Family fj, with conflict status 409 and merge success on 200 or 201; its readers use the keys
// number, url, head, base and same.
class ScriptedSteps : public MergeSteps {
 public:
  explicit ScriptedSteps(const Script& script) : script_(script) {}

  std::string_view Family() const override { return "fj"; }
  std::string_view CreateWords() const override { return "create pr"; }
  std::string_view ListWords() const override { return "list open prs"; }
  int ConflictStatus() const override { return 409; }
  bool MergeAccepted(int status) const override {
    return status == 200 || status == 201;
  }

  base::Result<Answer> Compare(const base::Context&, std::string_view base,
                               std::string_view head) const override {
    log_.push_back(base::Sprintf("compare %s...%s", base, head));
    // The first comparison returns the pre-check script and every later one the post-check script,
    // so the order of Compare calls in RunMerge decides which answer each check sees.
    return ++compares_ == 1 ? script_.pre : script_.post;
  }
  std::optional<int64_t> AheadCount(const base::Json& j) const override {
    const base::Json* v = base::FindKey(j, "ahead");
    // Matches the protocol's rule: an absent, null or non-integer count is nullopt, never 0.
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
  }
  base::Result<Answer> Create(const base::Context&, std::string_view base,
                              std::string_view head,
                              std::string_view title) const override {
    log_.push_back(base::Sprintf("create %s<-%s %s", base, head, title));
    return script_.create;
  }
  base::Result<OpenRequest> ReadCreated(const base::Json& j) const override {
    OpenRequest r;
    auto ok = base::JsonReader(j, "pr")
                  .Get("number", &r.number)
                  .Get("url", &r.url)
                  .status();
    if (!ok) return base::Unexpected(ok.error());
    return r;
  }
  base::Result<Answer> ListOpen(const base::Context&, int page,
                                int per_page) const override {
    log_.push_back(base::Sprintf("list %d/%d", page, per_page));
    auto it = script_.pages.find(page);
    return it == script_.pages.end() ? Reply(200, "[]") : it->second;
  }
  base::Result<std::vector<ListedRequest>> ReadOpen(
      const base::Json& j) const override {
    // A non-array body fails with "not a list", which the search wraps under "decode:".
    if (!j.is_array()) return base::Fail("not a list");
    std::vector<ListedRequest> out;
    for (const auto& item : j) {
      ListedRequest r;
      auto ok = base::JsonReader(item, "pr")
                    .Get("number", &r.number)
                    .Get("url", &r.url)
                    .Get("head", &r.head)
                    .Get("base", &r.base)
                    .Get("same", &r.same_repo)
                    .status();
      // One malformed entry fails the whole page.
      if (!ok) return base::Unexpected(ok.error());
      out.push_back(r);
    }
    return out;
  }
  base::Result<Answer> Merge(const base::Context&, int64_t number,
                             bool squash) const override {
    log_.push_back(
        base::Sprintf("merge %d %s", number, squash ? "squash" : "merge"));
    return script_.merge;
  }

  std::string Log() const { return base::Join(log_, "; "); }

 private:
  Script script_;
  // Mutable because the MergeSteps methods are const but still have to count and log calls.
  mutable int compares_ = 0;
  mutable std::vector<std::string> log_;
};

TEST(RunMergeTest, Protocol) {
  // The log of a run that goes through every step of a merge commit, ending with the post-check
  // comparison.
  const std::string kFull =
      "compare main...feat; create main<-feat Land t1; merge 7 merge; "
      "compare main...feat";
  const std::string kMatch =
      R"({"number":42,"url":"https://f/pr/42","head":"feat","base":"main","same":true})";
  const std::string kFork =
      R"({"number":43,"url":"https://f/pr/43","head":"feat","base":"main","same":false})";
  // The expected log tail when the search reads its limit of 20 pages of 50 entries.
  std::string twenty_lists;
  for (int p = 1; p <= 20; ++p)
    twenty_lists += base::Sprintf("; list %d/50", p);

  struct Case {
    const char* name;
    Script script;
    bool squash;
    std::string want;  // the result, or the error text after "error: "
    std::string want_log;
  };
  // Builds a Script from the defaults with one edit applied, so each case shows only what differs.
  auto with = [](auto edit) {
    Script s;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"pre-check counts 0",
       with([](Script& s) { s.pre = Reply(200, R"({"ahead":0})"); }), false,
       "already merged into main; nothing to do", "compare main...feat"},
      {"pre-check cannot be sent", with([](Script& s) { s.pre = Broken(); }),
       false, "https://f/pr/7", kFull},
      {"pre-check 404",
       with([](Script& s) { s.pre = Reply(404, R"({"ahead":0})"); }), false,
       "https://f/pr/7", kFull},
      {"pre-check undecodable",
       with([](Script& s) { s.pre = Reply(200, "<html>"); }), false,
       "https://f/pr/7", kFull},
      {"pre-check count absent",
       with([](Script& s) { s.pre = Reply(200, "{}"); }), false,
       "https://f/pr/7", kFull},
      {"pre-check count null",
       with([](Script& s) { s.pre = Reply(200, R"({"ahead":null})"); }), false,
       "https://f/pr/7", kFull},
      {"conflict, match on page 2", with([&](Script& s) {
         // The 409 matches ConflictStatus, so the search runs. Page 1 is full (50 entries), so
         // page 2 is read, where the match follows 3 non-matching entries and its number 42 is
         // merged.
         s.create = Reply(409, "exists");
         s.pages[1] = Reply(200, Page(50));
         s.pages[2] = Reply(200, Page(3, kMatch));
       }),
       false, "https://f/pr/42",
       "compare main...feat; create main<-feat Land t1; list 1/50; list 2/50; "
       "merge 42 merge; "
       "compare main...feat"},
      {"conflict, only a fork's request matches", with([&](Script& s) {
         // The padded body shows the excerpt trimmed in the error text. The fork entry has the
         // same pair but same=false, so the search finds nothing and the create status is
         // reported.
         s.create = Reply(409, "  exists\n");
         s.pages[1] = Reply(200, Page(2, kFork));
       }),
       false, "error: fj create pr: status 409\n\tbody: exists",
       "compare main...feat; create main<-feat Land t1; list 1/50"},
      {"conflict, no match",
       with([](Script& s) { s.create = Reply(409, "dup"); }), false,
       "error: fj create pr: status 409\n\tbody: dup",
       "compare main...feat; create main<-feat Land t1; list 1/50"},
      {"conflict, search cannot be sent", with([](Script& s) {
         s.create = Reply(409, "dup");
         // The send failure is wrapped under the create words only, since FindOpenRequest returns
         // it unchanged.
         s.pages[1] = Broken();
       }),
       false, "error: fj create pr: boom",
       "compare main...feat; create main<-feat Land t1; list 1/50"},
      {"conflict, search answers 500", with([](Script& s) {
         s.create = Reply(409, "dup");
         // A non-200 page gets the list words from the search and the create words from
         // OpenOrFind, nested in that order.
         s.pages[1] = Reply(500, "down");
       }),
       false, "error: fj create pr: fj list open prs: status 500\n\tbody: down",
       "compare main...feat; create main<-feat Land t1; list 1/50"},
      {"conflict, search page undecodable", with([](Script& s) {
         s.create = Reply(409, "dup");
         // "{}" parses as JSON but is not an array, so ReadOpen rejects it.
         s.pages[1] = Reply(200, "{}");
       }),
       false, "error: fj create pr: fj list open prs: decode: not a list",
       "compare main...feat; create main<-feat Land t1; list 1/50"},
      {"conflict, 21 full pages: 20 read", with([&](Script& s) {
         s.create = Reply(409, "dup");
         // Twenty full pages never trigger the short-page stop. Page 21 holds the match but lies
         // past kOpenMaxPages, so the search reports no match.
         for (int p = 1; p <= 20; ++p) s.pages[p] = Reply(200, Page(50));
         s.pages[21] = Reply(200, Page(49, kMatch));
       }),
       false, "error: fj create pr: status 409\n\tbody: dup",
       "compare main...feat; create main<-feat Land t1" + twenty_lists},
      {"other create status",
       with([](Script& s) { s.create = Reply(422, "bad head"); }), false,
       "error: fj create pr: status 422\n\tbody: bad head",
       "compare main...feat; create main<-feat Land t1"},
      {"create cannot be sent", with([](Script& s) { s.create = Broken(); }),
       false, "error: fj create pr: boom",
       "compare main...feat; create main<-feat Land t1"},
      {"201 undecodable",
       with([](Script& s) { s.create = Reply(201, R"({"number":"7"})"); }),
       false,
       "error: fj create pr: json: cannot unmarshal string into Go struct "
       "field pr.number of "
       "type int64",
       "compare main...feat; create main<-feat Land t1"},
      {"merge refused",
       with([](Script& s) { s.merge = Reply(405, "not mergeable"); }), false,
       "error: fj merge: status 405\n\tbody: not mergeable",
       "compare main...feat; create main<-feat Land t1; merge 7 merge"},
      {"merge cannot be sent", with([](Script& s) { s.merge = Broken(); }),
       false, "error: fj merge: boom",
       "compare main...feat; create main<-feat Land t1; merge 7 merge"},
      {"post-check counts 3",
       with([](Script& s) { s.post = Reply(200, R"({"ahead":3})"); }), false,
       "error: fj merge: merge reported success but feat is still 3 commits "
       "ahead of main; the "
       "merge did not take",
       kFull},
      {"post-check failing is ignored",
       with([](Script& s) { s.post = Broken(); }), false, "https://f/pr/7",
       kFull},
      {"post-check 500 is ignored",
       with([](Script& s) { s.post = Reply(500, R"({"ahead":3})"); }), false,
       "https://f/pr/7", kFull},
      {"squash is not post-checked",
       with([](Script& s) { s.post = Reply(200, R"({"ahead":3})"); }), true,
       "https://f/pr/7",
       "compare main...feat; create main<-feat Land t1; merge 7 squash"},
  };
  for (const auto& c : cases) {
    ScriptedSteps steps(c.script);
    auto got =
        RunMerge(base::Context(), steps, "main", "feat", "Land t1", c.squash);
    // Errors are compared as text after "error: ", so one string field covers both outcomes.
    std::string text = got ? *got : "error: " + got.error().text();
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(steps.Log(), c.want_log) << c.name;
    // For failures caused by kBoom, base::Is proves the original error is still reachable through
    // the wrapping.
    if (!got && c.want.find("boom") != std::string::npos) {
      EXPECT_TRUE(base::Is(got.error(), kBoom))
          << c.name;  // wrapped, not re-worded
    }
  }
}

TEST(FindOpenRequestTest, FirstMatchOnTheSamePairByteForByte) {
  Script script;
  // Entry 1 differs in case and entry 2 has a trailing space in base, so 3 is the first
  // byte-for-byte match; 4 also matches but comes later. Four entries are fewer than 50, so only
  // one page is listed.
  script.pages[1] = Reply(
      200,
      R"([{"number":1,"url":"a","head":"Feat","base":"main","same":true},)"
      R"({"number":2,"url":"b","head":"feat","base":"main ","same":true},)"
      R"({"number":3,"url":"c","head":"feat","base":"main","same":true},)"
      R"({"number":4,"url":"d","head":"feat","base":"main","same":true}])");
  ScriptedSteps steps(script);
  auto found = FindOpenRequest(base::Context(), steps, "main", "feat");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (OpenRequest{3, "c"}));
  EXPECT_EQ(steps.Log(), "list 1/50");
}

}  // namespace
}  // namespace kelvo::forge
