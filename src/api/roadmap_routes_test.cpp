/*
 * Drives the roadmap routes over HTTP through the HTTPTest fixture: creating roadmaps, adding,
 * listing, moving, patching and deleting items, and adding items from many threads at once. The
 * helpers NewRoadmap, AddItem and Order wrap Call with the test's token, expect 200 and hand back
 * the parsed JSON or the titles. The tests then check statuses and body prefixes, and where a
 * reply carries no body they read the store directly through store_ and ctx_.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/http_test_fixture.h"
#include "base/format.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class RoadmapRoutesTest : public HTTPTest {
 protected:
  void SetUp() override {
    HTTPTest::SetUp();
    // The base set-up has to run first because MakeToken uses the fixture it prepares; every
    // helper below sends this token.
    user_ = MakeToken("user");
  }

  std::string NewRoadmap(std::string_view project) {
    HTTPReply reply =
        Call("POST", "/roadmaps", user_,
             base::Sprintf(R"({"project":%q,"title":"t"})", project));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Yields "" when the reply carries no id, so later paths built from it name no roadmap.
    return reply.json().value("id", "");
  }

  base::Json AddItem(std::string_view roadmap, std::string_view body) {
    HTTPReply reply =
        Call("POST", base::Sprintf("/roadmaps/%s/items", roadmap), user_, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // The items' titles in position order.
  std::vector<std::string> Order(std::string_view roadmap) {
    HTTPReply reply =
        Call("GET", base::Sprintf("/roadmaps/%s/items", roadmap), user_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> titles;
    // Keeps the order in which the server lists the items; an item with no title contributes "".
    for (const auto& item : reply.json())
      titles.push_back(item.value("title", ""));
    return titles;
  }

  std::string user_;
};

TEST_F(RoadmapRoutesTest, ItemsTakeDefaultsAndKeepTheirOrderThroughMoves) {
  const std::string rm = NewRoadmap("p");
  const base::Json a = AddItem(rm, R"({"title":"A"})");
  // A bare title takes priority 3, status "planned" and, as the first item, position 1000.
  EXPECT_EQ(a.value("priority", 0), 3);
  EXPECT_EQ(a.value("status", ""), "planned");
  EXPECT_EQ(a.value("position", 0), 1000);
  const base::Json b =
      AddItem(rm, R"({"title":"B","priority":-2,"status":"odd"})");
  EXPECT_EQ(b.value("priority", 0), -2);
  EXPECT_EQ(b.value("status", ""), "odd");
  // A negative priority and an unknown status are stored as given; the next position is the last
  // one plus 1000.
  EXPECT_EQ(b.value("position", 0), 2000);
  const std::string a_id = a.value("id", ""), b_id = b.value("id", "");

  // To the front, twice: 0, then below its own position.
  const std::string move_b = "/roadmaps/items/" + b_id + "/move";
  // An empty body and an empty afterId both mean "to the front", and each answers 204 with no
  // body.
  EXPECT_EQ(Call("POST", move_b, user_, "{}").status, 204);
  EXPECT_EQ(Call("POST", move_b, user_, R"({"afterId":""})").status, 204);
  EXPECT_EQ(Order(rm), (std::vector<std::string>{"B", "A"}));
  const base::Json c = AddItem(rm, R"({"title":"C"})");
  // A is now the highest item at 1000, so C takes 1000 + 1000 = 2000 at the end.
  EXPECT_EQ(c.value("position", 0), 2000);

  // C and A in turn after B: each move halves the gap after B until it is
  // exhausted and the roadmap is renumbered; the order is right throughout.
  const std::string after_b = base::Sprintf(R"({"afterId":%q})", b_id);
  const std::string move_c = "/roadmaps/items/" + c.value("id", "") + "/move";
  const std::string move_a = "/roadmaps/items/" + a_id + "/move";
  // B at -1000 and A at 1000 leave a gap of 2000. Halving it gives 1000, 500, 250 and so on, and
  // it reaches 1 after about eleven moves, so the 28 moves here run past that point. ASSERT stops
  // at the first wrong order, and the message names the round.
  for (int i = 0; i < 14; ++i) {
    ASSERT_EQ(Call("POST", move_c, user_, after_b).status, 204);
    ASSERT_EQ(Order(rm), (std::vector<std::string>{"B", "C", "A"}))
        << "move " << i;
    ASSERT_EQ(Call("POST", move_a, user_, after_b).status, 204);
    ASSERT_EQ(Order(rm), (std::vector<std::string>{"B", "A", "C"}))
        << "move " << i;
  }
  // Renumbered: B, first at -1000 before, now stands at 1000.
  HTTPReply items = Call("GET", "/roadmaps/" + rm + "/items", user_);
  // Checking the size first keeps the index below in range.
  ASSERT_EQ(items.json().size(), 3u);
  EXPECT_EQ(items.json()[0].value("position", 0), 1000) << items.body;

  // PATCH: taskIdClear wins over taskId; priority 0 leaves it.
  const std::string patch_a = "/roadmaps/items/" + a_id;
  EXPECT_EQ(
      Call("PATCH", patch_a, user_, R"({"taskId":"t1","priority":7})").status,
      204);
  EXPECT_EQ(Call("PATCH", patch_a, user_,
                 R"({"taskId":"t2","taskIdClear":true,"priority":0})")
                .status,
            204);
  // The PATCH replies are 204 with no body, so the stored fields are read back from the store
  // itself.
  auto item = store_->GetRoadmapItem(ctx_, a_id);
  // Checks both that the lookup succeeded and that it found the item.
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->task_id, "");
  EXPECT_EQ((*item)->priority, 7);
}

TEST_F(RoadmapRoutesTest, StatusesAndTexts) {
  const std::string rm = NewRoadmap("p");
  const std::string other = NewRoadmap("q");
  const std::string item = AddItem(rm, R"({"title":"A"})").value("id", "");
  const std::string foreign =
      AddItem(other, R"({"title":"X"})").value("id", "");
  // An item filed under an id that names no roadmap.
  const std::string orphan =
      AddItem("0123456789abcdef", R"({"title":"O"})").value("id", "");
  struct Case {
    std::string method, target, body;
    int status;
    // An empty text matches any body, because the comparison below takes a zero-length prefix.
    std::string text;  // the body's start, when given
  };
  const std::string move = "/roadmaps/items/" + item + "/move";
  // The cases run in this order, and the order matters: the move cases need `item` and `foreign`
  // to still exist, so the deletions of the item and of `other` come last. An empty PATCH on a
  // missing item answers 204, while one that sets a field answers 400. Listing the items of an
  // unknown roadmap answers 200 with "[]".
  const Case cases[] = {
      {"POST", "/roadmaps", R"({"title":"x"})", 400, "project is required"},
      {"POST", "/roadmaps", "{", 400, ""},
      {"GET", "/roadmaps", "", 400, "project is required"},
      {"GET", "/roadmaps?project=none", "", 200, "[]"},
      {"GET", "/roadmaps/nope", "", 404, "roadmap not found"},
      {"GET", "/roadmaps/nope/items", "", 200, "[]"},
      {"POST", "/roadmaps/" + rm + "/items", R"({"title":""})", 400,
       "title is required"},
      {"POST", move, base::Sprintf(R"({"afterId":%q})", foreign), 400,
       "after item belongs to a different roadmap"},
      {"POST", move, R"({"afterId":"missing"})", 400,
       R"(move roadmap item after "missing": )"},
      {"POST", "/roadmaps/items/missing/move", "{}", 400,
       R"(move roadmap item "missing": )"},
      {"POST", move, "[", 400, ""},
      {"PATCH", "/roadmaps/items/missing", "{}", 204, ""},
      {"PATCH", "/roadmaps/items/missing", R"({"title":"t"})", 400,
       R"(update roadmap item "missing": )"},
      {"DELETE", "/roadmaps/items/missing", "", 404, "not found"},
      {"DELETE", "/roadmaps/0123456789abcdef", "", 404, "not found"},
      {"GET", "/roadmaps/0123456789abcdef/items", "", 200, ""},
      {"DELETE", "/roadmaps/items/" + item, "", 204, ""},
      {"DELETE", "/roadmaps/" + other, "", 204, ""},
      {"GET", "/roadmaps/" + other, "", 404, "roadmap not found"},
      {"GET", "/roadmaps/" + other + "/items", "", 200, "[]"},
  };
  for (const Case& c : cases) {
    HTTPReply reply = Call(c.method, c.target, user_, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << c.body << ": " << reply.body;
    // Only the body's leading bytes are compared, so error texts may go on past the given start.
    EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text)
        << c.method << " " << c.target;
  }
  // The failed removal kept the orphan item.
  EXPECT_EQ(Order("0123456789abcdef"), std::vector<std::string>{"O"});
  auto kept = store_->GetRoadmapItem(ctx_, orphan);
  EXPECT_TRUE(kept && kept->has_value());
}

TEST_F(RoadmapRoutesTest, ConcurrentAddsAllSucceedWithDistinctPositions) {
  const std::string rm = NewRoadmap("p");
  constexpr int kAdds = 16;
  std::vector<HTTPReply> replies(kAdds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdds; ++i) {
    // Each thread writes only its own slot of `replies`. The vector is sized before any thread
    // starts and is read only after every join, so no slot is shared.
    threads.emplace_back([&, i] {
      replies[i] = Call("POST", "/roadmaps/" + rm + "/items", user_,
                        base::Sprintf(R"({"title":"item %d"})", i));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int64_t> positions;
  for (const HTTPReply& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A reply without a position counts as 0, which would collapse into one set entry and fail the
    // size check.
    positions.insert(reply.json().value("position", int64_t{0}));
  }
  EXPECT_EQ(positions.size(), static_cast<size_t>(kAdds));
  // Sixteen distinct positions whose largest is 16 × 1000 = 16000 fit each add taking the last
  // position plus 1000, with no two adds reading the same last position.
  EXPECT_EQ(*positions.rbegin(), 1000 * kAdds);
}

}  // namespace
}  // namespace kelvo::api
