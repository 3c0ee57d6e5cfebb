/*
 * Tests the page views and their rendering together: the formatting helpers, the grouping rules of
 * BuildStatusView and BuildMyView, and the HTML produced from the program's own templates. A
 * FakeClock fixed at kNow makes every Ago and FormatNow result deterministic. MakeTask, MakeWorker
 * and MakeEndpoint fill the fields the views read with fixed values. The rendering tests load the
 * real templates through LoadPages, so they check the markup those templates emit, including
 * escaping and the switch between sign-in, name and board views.
 */
#include "api/pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/page_views.h"
#include "base/clock.h"

namespace kelvo::api::pages_test {
namespace {

// Fixed "now" in Unix seconds. Every fixture time is an offset from it.
constexpr int64_t kNow = 1700000000;

// Each unit boundary is probed on both sides: 59 to 60, 3599 to 3600, and 86399 to 86400. A back
// of -1 puts the time one second after now.
TEST(PageFormatTest, AgoAtItsBoundaries) {
  struct Case {
    int64_t back;  // seconds before now
    const char* want;
  };
  const Case cases[] = {
      {0, "0s ago"},     {59, "59s ago"},           {60, "1m ago"},
      {3599, "59m ago"}, {3600, "1h ago"},          {86399, "23h ago"},
      {86400, "1d ago"}, {86400 * 9 + 5, "9d ago"}, {-1, "just now"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ago(kNow - c.back, kNow), c.want) << c.back;
  // Zero is the unset value, not a time about 1.7e9 seconds back.
  EXPECT_EQ(Ago(0, kNow), "—");
  base::FakeClock clock(base::FromUnix(kNow));
  // Exercises the Clock overload: 120 seconds back divides to 2 minutes.
  EXPECT_EQ(Ago(kNow - 120, clock), "2m ago");
}

TEST(PageFormatTest, ShortJoinTagAndNow) {
  // A 16-byte id is cut to 8. An id of exactly 8 bytes or fewer comes back whole.
  EXPECT_EQ(ShortID("0123456789abcdef"), "01234567");
  EXPECT_EQ(ShortID("01234567"), "01234567");
  EXPECT_EQ(ShortID("abc"), "abc");
  EXPECT_EQ(JoinList({"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(JoinList({}), "");
  EXPECT_EQ(ModelTag("ollama"), "local");
  // Case-sensitive: only the exact "ollama" becomes "local".
  EXPECT_EQ(ModelTag("Ollama"), "Ollama");
  EXPECT_EQ(ModelTag("openai"), "openai");
  // Only the shape is checked, because the digits depend on the local time zone of the machine
  // running the test.
  const std::string now = FormatNow(base::FromUnix(kNow));
  ASSERT_EQ(now.size(), 19u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[13], ':');
}

// Unassigned by default. The brief is derived from the id, so rows can be told apart.
record::Task MakeTask(std::string id, std::string status,
                      std::string worker = "") {
  record::Task t;
  t.id = std::move(id);
  t.status = std::move(status);
  t.assigned_worker = std::move(worker);
  t.type = "execute";
  t.priority = 2;
  t.project = "default";
  t.brief = "brief of " + t.id;
  return t;
}

// The heartbeat is 30 seconds before kNow, so last_seen renders "30s ago".
record::Worker MakeWorker(std::string id, std::string name,
                          std::string status) {
  record::Worker w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.status = std::move(status);
  w.last_heartbeat = kNow - 30;
  w.capabilities = record::StrList{"can-execute", "can-review"};
  return w;
}

// machine holds a worker name in these tests, which is how BuildStatusView attaches models to
// worker rows.
record::Endpoint MakeEndpoint(std::string id, std::string provider,
                              std::string model, std::string machine) {
  record::Endpoint e;
  e.id = std::move(id);
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.machine = std::move(machine);
  e.capability_tier = 45;
  e.available = true;
  return e;
}

TEST(StatusViewTest, CountsGroupsAndResolves) {
  base::FakeClock clock(base::FromUnix(kNow));
  const std::vector<record::Worker> workers = {
      MakeWorker("w1", "alice", "idle"), MakeWorker("w2", "bob", "working"),
      MakeWorker("w3", "carol", "offline")};
  // t2 names a worker id absent from workers. t7's "Claimed" differs only in case from "claimed".
  const std::vector<record::Task> tasks = {
      MakeTask("parent0123456789", "blocked"),
      MakeTask("t2", "claimed", "w-deleted"),
      MakeTask("t3", "claimed", "w2"),
      MakeTask("t4", "done"),
      MakeTask("t5", "failed"),
      MakeTask("t6", "queued"),
      MakeTask("t7", "Claimed")};  // an unknown word counts as queued
  // e2 sits on a machine named after no worker. e1 and e3 are both on alice's machine, with
  // providers that differ only in case.
  const std::vector<record::Endpoint> endpoints = {
      MakeEndpoint("e1", "ollama", "qwen", "alice"),
      MakeEndpoint("e2", "openai", "gpt", "nobody"),
      MakeEndpoint("e3", "Ollama", "llama", "alice")};
  record::Project p;
  p.name = "default";
  p.created = kNow - 7200;

  // The counters come from the counts, which need not match the list: the
  // list holds the unfinished tasks, the counts every task.
  const TaskCounts counts = {{"blocked", 1}, {"claimed", 2}, {"done", 4},
                             {"failed", 1},  {"queued", 1},  {"Claimed", 1}};
  // Trace: claimed 2 gives in_progress_n 2. blocked 1 + queued 1 + Claimed 1 gives queued_n 3.
  // done 4 and failed 1 come from counts, although tasks holds one of each.
  StatusView v = BuildStatusView(workers, tasks, counts, {p}, endpoints, clock);
  EXPECT_EQ(v.total_workers, 3);
  EXPECT_EQ(v.in_progress_n, 2);
  EXPECT_EQ(v.queued_n, 3);
  EXPECT_EQ(v.done_n, 4);
  EXPECT_EQ(v.failed_n, 1);
  // The queued rows are the parent, t6 and t7, in task order. t4 and t5 are skipped.
  ASSERT_EQ(v.queued.size(), 3u);
  EXPECT_EQ(v.queued[0].short_id, "parent01");  // the blocked pipeline parent
  EXPECT_EQ(v.queued[0].id, "parent0123456789");
  ASSERT_EQ(v.in_progress.size(), 2u);
  // t2 comes before t3. t2's missing worker resolves to the dash, and t3's w2 resolves to bob.
  EXPECT_EQ(v.in_progress[0].worker, "—");
  EXPECT_EQ(v.in_progress[1].worker, "bob");

  ASSERT_EQ(v.workers.size(), 3u);
  // Endpoint order is kept: e1 is tagged local, and e3 keeps "Ollama" as its tag.
  EXPECT_EQ(v.workers[0].models,
            (std::vector<std::string>{"qwen (local)", "llama (Ollama)"}));
  EXPECT_EQ(v.workers[0].models_text, "qwen (local), llama (Ollama)");
  EXPECT_TRUE(v.workers[0].idle);
  EXPECT_FALSE(v.workers[0].working);
  EXPECT_TRUE(v.workers[1].working);
  EXPECT_TRUE(v.workers[1].models.empty());
  // "offline" sets neither colour flag.
  EXPECT_FALSE(v.workers[2].idle || v.workers[2].working);
  EXPECT_EQ(v.workers[0].caps, "can-execute, can-review");
  EXPECT_EQ(v.workers[0].last_seen, "30s ago");
  EXPECT_EQ(v.endpoints.size(), 3u);  // the one on no worker's machine too
  EXPECT_EQ(v.endpoints[1].model, "gpt");
  ASSERT_EQ(v.projects.size(), 1u);
  // 7200 seconds back divides to 2 hours.
  EXPECT_EQ(v.projects[0].created, "2h ago");
  EXPECT_EQ(v.now, FormatNow(clock.Now()));
}

// One task set, several boards. queued must be just "waiting" on every board. The blocked, done
// and unassigned claimed tasks never appear.
TEST(MyViewTest, BoardRules) {
  base::FakeClock clock(base::FromUnix(kNow));
  const std::vector<record::Worker> workers = {
      MakeWorker("w1", "alice", "idle"), MakeWorker("w2", "bob", "idle")};
  const std::vector<record::Task> tasks = {
      MakeTask("by-id", "claimed", "w1"),
      MakeTask("by-name", "claimed", "alice"),
      MakeTask("bobs", "claimed", "w2"),
      MakeTask("waiting", "queued"),
      MakeTask("blocked", "blocked"),
      MakeTask("finished", "done", "w1"),
      MakeTask("unassigned", "claimed", "")};
  struct Case {
    std::string board;
    std::vector<std::string> mine;
  };
  // "alice" gets by-id through the name map and by-name directly. "w1" matches only by-id's direct
  // comparison. The empty board matches nothing, not even the unassigned task.
  const Case cases[] = {
      {"alice", {"by-id", "by-name"}},
      {"w1", {"by-id"}},  // a board opened under the worker's id
      {"bob", {"bobs"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    MyView v = BuildMyView(c.board, tasks, workers, {}, clock);
    std::vector<std::string> mine, queued;
    for (const TaskRow& t : v.mine) mine.push_back(t.id);
    for (const TaskRow& t : v.queued) queued.push_back(t.id);
    EXPECT_EQ(mine, c.mine) << c.board;
    EXPECT_EQ(queued, std::vector<std::string>{"waiting"}) << c.board;
  }
}

TEST(MyViewTest, MessagesAndTheUnackedCount) {
  base::FakeClock clock(base::FromUnix(kNow));
  // Only acked and ts matter. inbox[1] and inbox[2] keep their default ts.
  std::vector<record::Message> inbox(3);
  inbox[0].acked = false;
  inbox[0].ts = kNow - 60;
  inbox[1].acked = true;
  inbox[2].acked = false;
  MyView v = BuildMyView("alice", {}, {}, inbox, clock);
  EXPECT_EQ(v.unacked_n, 2);
  ASSERT_EQ(v.messages.size(), 3u);
  // 60 seconds back gives "1m ago".
  EXPECT_EQ(v.messages[0].when, "1m ago");
  EXPECT_TRUE(v.messages[0].unacked);
  EXPECT_FALSE(v.messages[1].unacked);

  auto pages = LoadPages();
  ASSERT_TRUE(pages) << pages.error().text();
  auto two_new = (*pages)->RenderMy(v);
  ASSERT_TRUE(two_new);
  // With two unacknowledged messages, the heading adds the highlighted new count.
  EXPECT_NE(two_new->find(R"(Messages (3, <span class="hl">2 new</span>))"),
            std::string::npos);
  // Acknowledging all three makes HasUnacked false, so the heading drops the count.
  inbox[0].acked = inbox[2].acked = true;
  auto none_new =
      (*pages)->RenderMy(BuildMyView("alice", {}, {}, inbox, clock));
  ASSERT_TRUE(none_new);
  EXPECT_NE(none_new->find("Messages (3)"), std::string::npos);
}

// Holds a tag with an event attribute, both quote kinds, an ampersand and a script end tag in one
// string.
constexpr const char* kHostile = R"(<img src=x onerror=alert(1)>"'&</script>)";

// Every caller-chosen text in one fixture; none may come out raw.
TEST(PagesTest, HostileValuesAreEscapedWhereTheyLand) {
  auto pages = LoadPages();
  ASSERT_TRUE(pages) << pages.error().text();
  base::FakeClock clock(base::FromUnix(kNow));
  // The worker's name and status are both this string. The task is claimed by w1, so its row's
  // worker resolves to the same text.
  record::Worker w = MakeWorker("w1", kHostile, kHostile);
  w.capabilities = record::StrList{kHostile};
  record::Task t = MakeTask(kHostile, "claimed", "w1");
  t.brief = kHostile;
  t.type = kHostile;
  t.project = kHostile;
  // A queued copy, so the text also lands in the queued lists of both pages.
  record::Task q = t;
  q.status = "queued";
  record::Endpoint e = MakeEndpoint("e1", kHostile, kHostile, kHostile);
  e.address = kHostile;
  record::Project p;
  p.name = kHostile;
  record::Message m;
  m.sender = m.recipient = m.body = kHostile;

  auto status = (*pages)->RenderStatus(BuildStatusView(
      {w}, {t, q}, {{"claimed", 1}, {"queued", 1}}, {p}, {e}, clock));
  ASSERT_TRUE(status) << status.error().text();
  // A board named with the string makes it reach the script's worker literal. auth_on adds the
  // logout markup as well.
  MyView board = BuildMyView(kHostile, {t, q}, {w}, {m}, clock);
  board.auth_on = true;
  auto my = (*pages)->RenderMy(board);
  ASSERT_TRUE(my) << my.error().text();

  // On both pages, no raw tag and no raw quote-ampersand-bracket run survives, and the fully
  // escaped form is present.
  for (const std::string* page : {&*status, &*my}) {
    EXPECT_EQ(page->find("<img"), std::string::npos);
    EXPECT_EQ(page->find("\"'&<"), std::string::npos);
    EXPECT_NE(
        page->find("&lt;img src=x "
                   "onerror=alert(1)&gt;&quot;&apos;&amp;&lt;/script&gt;"),
        std::string::npos);
  }
  // The status page carries no script or form at all, so its values land only as text and
  // attributes.
  EXPECT_EQ(status->find("<script"), std::string::npos);
  EXPECT_EQ(status->find("<form"), std::string::npos);
  // The script's one page value is a JSON literal that cannot end the
  // script; the task id reaches the buttons only as an escaped attribute.
  EXPECT_NE(
      my->find(
          R"(var worker = "\u003cimg src=x onerror=alert(1)\u003e\"'\u0026\u003c/script\u003e";)"),
      std::string::npos);
  EXPECT_NE(
      my->find(
          R"(data-id="&lt;img src=x onerror=alert(1)&gt;&quot;&apos;&amp;&lt;/script&gt;")"),
      std::string::npos);
  // One script element, the page's own.
  size_t scripts = 0;
  // Counts every "<script" occurrence. The escaped value contributes none, so one means only the
  // page's own element.
  for (size_t at = my->find("<script"); at != std::string::npos;
       at = my->find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 1u);
}

// Five MyView variants, each checked for marker strings present or absent, pin down which mode the
// template renders.
TEST(PagesTest, ViewsOfTheMyPage) {
  auto pages = LoadPages();
  ASSERT_TRUE(pages) << pages.error().text();
  base::FakeClock clock(base::FromUnix(kNow));
  struct Case {
    std::string name;
    MyView view;
    std::vector<std::string> present, absent;
  };
  MyView signin_no_signup = SignInView(false, clock);
  MyView signin = SignInView(true, clock);
  // An empty board without login gives NameView.
  MyView name_view = BuildMyView("", {}, {}, {}, clock);
  MyView board_auth = BuildMyView("alice", {}, {}, {}, clock);
  board_auth.auth_on = true;
  // 600 seconds after kNow renders as var expires = 1700000600.
  board_auth.expires = kNow + 600;
  // The same board with auth_on left false, so no logout button appears.
  MyView board_open = BuildMyView("alice", {}, {}, {}, clock);
  const Case cases[] = {
      {"sign-in",
       signin,
       {"<h2>Sign in</h2>", "placeholder=\"username\"",
        "Create account &amp; sign in", "var worker = \"\";",
        "var expires = 0;"},
       {"id=\"logout\"", "My tasks", "Who are you?"}},
      {"sign-in without signup",
       signin_no_signup,
       {"<h2>Sign in</h2>"},
       {"Create account"}},
      {"name view",
       name_view,
       {"Who are you? Enter your worker name to see your board.",
        "action=\"/my\"", "name=\"worker\""},
       {"Sign in", "My tasks", "id=\"logout\""}},
      {"board with auth",
       board_auth,
       {"· alice", "id=\"logout\"", "My tasks (0)", "nothing assigned to you",
        "queue is empty", "no messages", "Send to all",
        "var expires = 1700000600;"},
       {"Sign in", "Who are you?"}},
      {"board without auth",
       board_open,
       {"· alice", "My tasks (0)"},
       {"id=\"logout\""}},
  };
  for (const Case& c : cases) {
    auto page = (*pages)->RenderMy(c.view);
    ASSERT_TRUE(page) << c.name;
    for (const std::string& s : c.present) {
      EXPECT_NE(page->find(s), std::string::npos) << c.name << ": " << s;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(page->find(s), std::string::npos) << c.name << ": " << s;
    }
  }
}

TEST(PagesTest, StatusSectionsAndEmptyLines) {
  auto pages = LoadPages();
  ASSERT_TRUE(pages) << pages.error().text();
  base::FakeClock clock(base::FromUnix(kNow));
  // An all-empty view still renders every section with zero counts and empty-list text. The
  // refresh interval shows up in both the meta content and the footer.
  auto empty =
      (*pages)->RenderStatus(BuildStatusView({}, {}, {}, {}, {}, clock));
  ASSERT_TRUE(empty);
  for (const char* s :
       {"<title>KelvoVorsk — status</title>", "content=\"5\"",
        "Workers &amp; sessions (0)", "nothing being worked right now",
        "queue empty", "Projects (0)", "Endpoints (0)",
        "· 0 workers · 0 in progress · 0 queued · 0 done · 0 failed",
        "auto-refreshes every 5s · "}) {
    EXPECT_NE(empty->find(s), std::string::npos) << s;
  }
  record::Worker idle = MakeWorker("w1", "alice", "idle");
  record::Worker busy = MakeWorker("w2", "bob", "working");
  // An unavailable endpoint on alice's machine. Its model appears in alice's row, and the
  // Available flag being false yields the bad mark.
  record::Endpoint down = MakeEndpoint("e1", "ollama", "qwen", "alice");
  down.available = false;
  auto full = (*pages)->RenderStatus(
      BuildStatusView({idle, busy}, {}, {}, {}, {down}, clock));
  ASSERT_TRUE(full);
  EXPECT_NE(full->find(R"(<td class="idle">idle</td>)"), std::string::npos);
  EXPECT_NE(full->find(R"(<td class="working">working</td>)"),
            std::string::npos);
  EXPECT_NE(full->find("<td>qwen (local)</td>"), std::string::npos);
  // bob has no models, so HasModels is false and the template places a muted dash.
  EXPECT_NE(full->find(R"(<span class="muted">—</span>)"),
            std::string::npos);  // bob: no models
  EXPECT_NE(full->find(R"(<span class="bad">✗</span>)"), std::string::npos);
}

TEST(PagesTest, ABrokenTemplateDoesNotParse) {
  // The built-in templates parse. Each broken source below fails with its own template name quoted
  // at the start of the message.
  EXPECT_TRUE(Pages::Parse(kStatusTemplate, kMyTemplate));
  // An unclosed section tag fails the status template.
  auto bad_status = Pages::Parse("<p>{{#Workers}}unclosed</p>", kMyTemplate);
  ASSERT_FALSE(bad_status);
  EXPECT_TRUE(
      bad_status.error().text().starts_with("parse template \"status\": "))
      << bad_status.error().text();
  // An unterminated tag fails the my template while the status source is valid.
  auto bad_my = Pages::Parse(kStatusTemplate, "{{Worker");
  ASSERT_FALSE(bad_my);
  EXPECT_TRUE(bad_my.error().text().starts_with("parse template \"my\": "))
      << bad_my.error().text();
}

}  // namespace
}  // namespace kelvo::api::pages_test
