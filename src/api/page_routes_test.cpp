/*
 * Tests the browser page and fixed-file routes over HTTP, plus the icon drawing and service worker
 * text those routes serve. PageRoutesTest configures the server with authentication on and the
 * public status switch off. Its subclasses flip those fields in their constructors, so the new
 * values are already set when Configure runs, in order to test the open board and the public
 * status page. Get sends a raw request with no token and returns headers, while Call from the base
 * fixture sends a token. DecodePNG turns served icon bytes back into RGBA pixels so IconTest can
 * sample exact points.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <future>
#include <string>
#include <vector>

#include "api/http_test_fixture.h"
#include "api/pages.h"
#include "api/webapp_files.h"
#include "base/format.h"
#include "net/testkit.h"

namespace kelvo::api {
namespace {

using testing::HTTPReply;
using testing::HTTPTest;

class PageRoutesTest : public HTTPTest {
 protected:
  // Applies the fixture fields to the server under test; sign-up is always allowed, which is why
  // the sign-in view must also show the create-account form.
  void Configure(Server& s) override {
    s.SetAuth(auth_);
    s.SetPublicStatus(public_status_);
    s.SetAllowSignup(true);
  }

  // Sends no Authorization header unless one is passed; a transport error records a failure and
  // returns an empty response, so the caller's status checks then fail too.
  net::testkit::ClientResponse Get(std::string_view target,
                                   net::HeaderMap headers = {}) {
    auto r = net::testkit::Do(http_->Address(), "GET", target, "", headers);
    if (!r) {
      ADD_FAILURE() << target << ": " << r.error().text();
      return {};
    }
    return *r;
  }

  // Read by Configure; PageRoutesTest leaves authentication on and status private, and the
  // subclasses change one each.
  bool auth_ = true;
  bool public_status_ = false;
};

// Without the public switch, both status routes answer 401 to an anonymous caller and serve the
// page to any valid token. An unrouted path answers 404, because the root pattern matches "/"
// alone.
TEST_F(PageRoutesTest, StatusPageNeedsATokenWithoutThePublicSwitch) {
  for (const char* path : {"/", "/status"}) {
    HTTPReply anonymous = Call("GET", path, "");
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(anonymous.body, "unauthorized: bearer token required\n");
    HTTPReply page = Call("GET", path, MakeToken("user"));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("KelvoVorsk — status"), std::string::npos);
  }
  EXPECT_EQ(Call("GET", "/nothing-here", admin_).status,
            404);  // "/" is the root alone
}

// Of two execute tasks one is claimed, so the header counts 1 in progress and 1 queued. The queued
// row shows the id cut to its first eight characters, turning "queued-task-0001" into "queued-t".
TEST_F(PageRoutesTest, StatusPageShowsTheFleet) {
  const std::string runner = MakeToken("runner");
  const std::string w1 = Register(runner, "alice", R"(["can-execute"])");
  AddTask(
      admin_,
      R"({"id":"queued-task-0001","brief":"write the docs","type":"execute"})");
  AddTask(
      admin_,
      R"({"id":"claimed-task-001","brief":"fix the bug","type":"execute"})");
  ASSERT_EQ(Call("POST", "/tasks/claimed-task-001/claim", admin_,
                 R"({"worker":"alice"})")
                .status,
            204);
  HTTPReply page = Call("GET", "/", admin_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(
                "· 1 workers · 1 in progress · 1 queued · 0 done · 0 failed"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<td>queued-t</td>"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<td class="worker">alice</td>)"),
            std::string::npos);
  EXPECT_NE(page.body.find("fix the bug"), std::string::npos);
}

// With the tasks and workers tables dropped, the anonymous views of /app and /my still answer 200
// with both forms, no logout button and no board name, which shows that rendering the sign-in view
// reads no table. A signed-in caller does reach the dropped tables and gets 500.
TEST_F(PageRoutesTest, SignInViewTouchesNoStoreTable) {
  store::testing::RunSql(dir_.File("kelvo.db"),
                         "DROP TABLE tasks; DROP TABLE workers;");
  for (const char* path : {"/app", "/my?worker=alice"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_NE(r.body.find("<h2>Sign in</h2>"), std::string::npos);
    EXPECT_NE(r.body.find("Create account &amp; sign in"), std::string::npos);
    EXPECT_EQ(r.body.find("id=\"logout\""), std::string::npos);
    EXPECT_EQ(r.body.find("· alice"), std::string::npos);
  }
  // A signed-in board does read them, and says why it cannot.
  EXPECT_EQ(Call("GET", "/app", admin_).status, 500);
}

// The board belongs to the token's name, alice, and the worker=mallory query is ignored. Of two
// tasks alice has claimed one, so it shows under My tasks with a Done button, while the other
// shows under Up for grabs with Take. The single unacknowledged message counts as 1 new.
TEST_F(PageRoutesTest, BoardOfTheSignedInCaller) {
  // An API token never expires: the board is its name's, with no expiry.
  auto made =
      Call("POST", "/tokens", admin_, R"({"name":"alice","role":"runner"})");
  const std::string alice = made.json().value("secret", "");
  const std::string w1 = Register(alice, "alice", R"(["can-execute"])");
  AddTask(admin_, R"({"id":"mine-1","brief":"b1","type":"execute"})");
  AddTask(admin_, R"({"id":"free-1","brief":"b2","type":"execute"})");
  ASSERT_EQ(Call("POST", "/tasks/mine-1/claim", admin_, R"({"worker":"alice"})")
                .status,
            204);
  ASSERT_EQ(Call("POST", "/messages", alice,
                 R"({"sender":"bob","recipient":"alice","body":"hi"})")
                .status,
            200);
  HTTPReply page =
      Call("GET", "/my?worker=mallory", alice);  // the query is ignored
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("· alice"), std::string::npos);
  EXPECT_NE(page.body.find("My tasks (1)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(data-id="mine-1">Done)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(data-id="free-1">Take)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(Messages (1, <span class="hl">1 new</span>))"),
            std::string::npos);
  EXPECT_NE(page.body.find("var expires = 0;"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"logout\""), std::string::npos);
  EXPECT_EQ(page.body.find("mallory"), std::string::npos);
}

// Turns authentication off, so boards are chosen by the worker query and no token is needed.
class OpenPageRoutesTest : public PageRoutesTest {
 protected:
  OpenPageRoutesTest() { auth_ = false; }
};

// With authentication off, the board is the trimmed worker query, so "%20alice%20" opens alice's
// board with no logout button. A missing query gives the name form with no task tables, and the
// status page needs no token.
TEST_F(OpenPageRoutesTest, BoardByTheTypedName) {
  const std::string w1 = Register("", "alice", R"(["can-execute"])");
  AddTask("", R"({"id":"by-id","brief":"b","type":"execute"})");
  ASSERT_EQ(
      Call("POST", "/tasks/by-id/claim", "", R"({"worker":"alice"})").status,
      204);
  auto board = Get("/my?worker=%20alice%20");
  ASSERT_EQ(board.status, 200);
  EXPECT_NE(board.body.find("· alice"), std::string::npos);
  EXPECT_NE(board.body.find("My tasks (1)"), std::string::npos);
  EXPECT_EQ(board.body.find("id=\"logout\""), std::string::npos);
  // The worker's id opens the same tasks.
  EXPECT_NE(Get("/my?worker=" + w1).body.find("My tasks (1)"),
            std::string::npos);
  auto name_view = Get("/my");
  EXPECT_NE(name_view.body.find("Who are you?"), std::string::npos);
  EXPECT_EQ(name_view.body.find("My tasks"), std::string::npos);
  EXPECT_EQ(Get("/").status, 200);
}

// Turns the public status switch on while authentication stays on.
class PublicStatusTest : public PageRoutesTest {
 protected:
  PublicStatusTest() { public_status_ = true; }
};

// With the switch on, the status routes answer 200 to any query and even to an invalid bearer
// token, and HEAD requests get the headers with an empty body.
TEST_F(PublicStatusTest, BothRoutesWithoutAToken) {
  for (const char* path : {"/", "/status", "/status?x=1"})
    EXPECT_EQ(Get(path).status, 200) << path;
  net::HeaderMap bad;
  bad.Set("Authorization", "Bearer klv_invalid");
  EXPECT_EQ(Get("/status", bad).status, 200);
  // HEAD answers as GET does, headers without the page.
  for (const char* path : {"/", "/status"}) {
    auto r = net::testkit::Do(http_->Address(), "HEAD", path);
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/html; charset=utf-8")
        << path;
    EXPECT_EQ(r->body, "") << path;
  }
}

// Fixed files are served with no token even with authentication on. Only the PNG icons carry
// Cache-Control, and every other file must have none, which the second header check enforces.
TEST_F(PageRoutesTest, FixedFilesAndTheirHeaders) {
  struct Case {
    std::string path, content_type, extra_header, extra_value, starts_with;
  };
  const Case cases[] = {
      {"/manifest.webmanifest", "application/manifest+json", "", "", "{"},
      {"/sw.js", "application/javascript", "Service-Worker-Allowed", "/",
       "const CACHE"},
      {"/icon.svg", "image/svg+xml", "", "", "<svg"},
      {"/icon-192.png", "image/png", "Cache-Control", "public, max-age=86400",
       "\x89PNG"},
      {"/icon-512.png", "image/png", "Cache-Control", "public, max-age=86400",
       "\x89PNG"},
      {"/apple-touch-icon.png", "image/png", "Cache-Control",
       "public, max-age=86400", "\x89PNG"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);  // no token, authentication on
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.starts_with)) << c.path;
    if (!c.extra_header.empty()) {
      EXPECT_EQ(r.headers.Get(c.extra_header), c.extra_value) << c.path;
    }
    if (c.extra_header != "Cache-Control") {
      EXPECT_EQ(r.headers.Get("Cache-Control"), "") << c.path;
    }
  }
  // The manifest must be valid JSON that starts at /app and lists three icons, the first marked
  // "any maskable".
  auto manifest = base::ParseJson(Get("/manifest.webmanifest").body);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["start_url"], "/app");
  EXPECT_EQ((*manifest)["icons"].size(), 3u);
  EXPECT_EQ((*manifest)["icons"][0]["purpose"], "any maskable");
}

// Navigations must not be answered from the cache while the network works.
TEST(ServiceWorkerTest, NavigationsGoToTheNetworkFirst) {
  // Checks the script text itself: its cache name, its precached file list, and that a navigation
  // falls back to the cached /app only when the network fetch rejects.
  const std::string sw(kServiceWorker);
  EXPECT_NE(sw.find(R"(const CACHE = "kelvo-v1";)"), std::string::npos);
  EXPECT_NE(
      sw.find(
          R"(["/app", "/manifest.webmanifest", "/icon-192.png", "/icon-512.png"])"),
      std::string::npos);
  EXPECT_NE(
      sw.find("fetch(request).catch(() =>\n        caches.match(\"/app\")"),
      std::string::npos);
}

// Pixels in row-major order, four bytes each; at(x, y, c) reads index (y * width + x) * 4 + c, so
// in a 192-wide image, channel 0 of pixel (1, 0) is byte 4.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint8_t at(int x, int y, int c) const {
    return rgba[(y * width + x) * 4 + c];
  }
};

// Uses the libpng simplified API: the header read sets width, height and stored format, and the
// format is then forced to RGBA so the buffer layout matches Decoded::at. A failed header read
// returns width and height 0, so the size assertions fail.
Decoded DecodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA,
            PNG_FORMAT_FLAG_ALPHA);  // stored as RGBA
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
  image.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE depends on image.format, so it must follow the switch to RGBA; the row stride
  // of 0 asks for tightly packed rows.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << image.message;
  }
  return out;
}

// For each size served, the centre pixel is opaque white and the corner is a fixed opaque colour.
// The ring points scale with n: at 192, ring_y is 38, the hole sample is at x 96 + 10 = 106, and
// the ring sample is at x 96 - 17 = 79. A second request must return identical bytes.
TEST(IconTest, DrawnAtEachSize) {
  for (int n : {192, 512, 180}) {
    auto png = CachedIconPNG(n);
    ASSERT_TRUE(png) << png.error().text();
    Decoded img = DecodePNG(*png);
    ASSERT_EQ(img.width, n);
    ASSERT_EQ(img.height, n);
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(img.at(n / 2, n / 2, c), 255) << n;  // the shank
    EXPECT_EQ(img.at(0, 0, 0), 37) << n;
    EXPECT_EQ(img.at(0, 0, 1), 99) << n;
    EXPECT_EQ(img.at(0, 0, 2), 235) << n;
    EXPECT_EQ(img.at(0, 0, 3), 255) << n;
    // Beside the shank, the ring's hole stays blue and the ring is white.
    const int ring_y = static_cast<int>(0.2 * n);
    EXPECT_EQ(img.at(n / 2 + static_cast<int>(0.052 * n + 0.5), ring_y, 0), 37)
        << n;
    EXPECT_EQ(img.at(n / 2 - static_cast<int>(0.09 * n), ring_y, 0), 255) << n;
    auto again = CachedIconPNG(n);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *png) << n;
  }
}

// Both threads block on one shared future and are released together, so two first requests for an
// uncached size race. They must get equal bytes, and the same bytes IconPNG gives for that size.
TEST(IconTest, TwoFirstRequestsGetTheSameBytes) {
  constexpr int kFreshSize = 77;  // asked for by nothing else in this process
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto ask = [start] {
    start.wait();
    return CachedIconPNG(kFreshSize);
  };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  go.set_value();
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *IconPNG(kFreshSize));
}

}  // namespace
}  // namespace kelvo::api
