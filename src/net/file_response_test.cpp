/*
 * Table-driven tests of ServeContent and ServeFile that check status, body and headers for byte
 * ranges, conditional request headers and the choice of content type, plus a round trip of the
 * HTTP date forms. Each ServeContent case builds a fresh request and testkit::Recorder, serves the
 * same 1000-byte body under the fixed modification time kModTime, and compares what the recorder
 * captured. The ServeFile test instead writes that body to a temporary file and fetches it through
 * a real Router and Server on a loopback port.
 */
#include "net/file_response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "net/http_date.h"
#include "net/router.h"
#include "net/server.h"
#include "net/testkit.h"

namespace kelvo::net {
namespace {

// Modification time handed to ServeContent; the conditional-header cases are built relative to it,
// one second or one minute earlier or exactly equal.
constexpr int64_t kModTime = 1700000000;

// 1000 bytes cycling through 'a'..'z' (byte 26 is 'a' again), so any slice can be checked against
// data.substr.
std::string Content() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(ServeContentTest, RangesAndConditions) {
  const std::string data = Content();
  const std::string stamp = FormatHTTPDate(kModTime);
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    const char* content_range;
  };
  const Case cases[] = {
      {"whole", "GET", {}, 200, data, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"first 100",
       "GET",
       {{"Range", "bytes=0-99"}},
       206,
       data.substr(0, 100),
       "bytes 0-99/1000"},
      {"suffix",
       "GET",
       {{"Range", "bytes=-10"}},
       206,
       data.substr(990),
       "bytes 990-999/1000"},
      {"open end",
       "GET",
       {{"Range", "bytes=995-"}},
       206,
       data.substr(995),
       "bytes 995-999/1000"},
      {"end clipped",
       "GET",
       {{"Range", "bytes=998-5000"}},
       206,
       data.substr(998),
       "bytes 998-999/1000"},
      {"beyond end",
       "GET",
       {{"Range", "bytes=1000-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */1000"},
      {"malformed",
       "GET",
       {{"Range", "bytes=x-1"}},
       416,
       "invalid range\n",
       "bytes */1000"},
      {"several ranges: whole",
       "GET",
       {{"Range", "bytes=0-1,5-6"}},
       200,
       data,
       ""},
      {"not modified", "GET", {{"If-Modified-Since", stamp}}, 304, "", ""},
      {"modified since",
       "GET",
       {{"If-Modified-Since", FormatHTTPDate(kModTime - 1)}},
       200,
       data,
       ""},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-9"}, {"If-Range", FormatHTTPDate(kModTime - 60)}},
       200,
       data,
       ""},
      {"if-range current",
       "GET",
       {{"Range", "bytes=0-9"}, {"If-Range", stamp}},
       206,
       data.substr(0, 10),
       "bytes 0-9/1000"},
      {"unmodified since earlier",
       "GET",
       {{"If-Unmodified-Since", FormatHTTPDate(kModTime - 1)}},
       412,
       "",
       ""},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    auto req = testkit::NewRequest(c.method, "/runner/binary", "", h);
    testkit::Recorder w;
    StringContent content(data);
    ServeContent(w, *req, "kelvo-runner.txt", kModTime, content);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range) << c.name;
    // Headers are checked only on 200 and 206; a HEAD reply has an empty body but is still
    // expected to declare 1000 bytes, which is why want_len uses 1000 for every 200 and not
    // body.size().
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.headers().Get("Last-Modified"), stamp) << c.name;
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8")
          << c.name;
      int64_t want_len =
          c.status == 206 ? static_cast<int64_t>(c.body.size()) : 1000;
      EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(want_len))
          << c.name;
    }
    // A 304 is expected to carry neither a type nor a length for the body it leaves out.
    if (c.status == 304) {
      EXPECT_FALSE(w.headers().Has("Content-Type"));
      EXPECT_FALSE(w.headers().Has("Content-Length"));
    }
  }
}

TEST(ServeContentTest, ContentTypeFromHandlerExtensionOrBytes) {
  struct Case {
    const char* preset;
    const char* name;
    std::string data;
    const char* want;
  };
  // A Content-Type set before the call is expected to win over the name's extension; without one,
  // "icon.svg" goes by its extension, and names with no extension fall back to sniffing the bytes,
  // where control bytes give octet-stream and plain words give text.
  const Case cases[] = {
      {"application/octet-stream", "x.txt", "text", "application/octet-stream"},
      {"", "icon.svg", "<svg/>", "image/svg+xml"},
      {"", "kelvo",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00",
                   8),
       "application/octet-stream"},
      {"", "notes", "plain words", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto req = testkit::NewRequest("GET", "/f");
    testkit::Recorder w;
    if (*c.preset) w.header().Set("Content-Type", c.preset);
    StringContent content(c.data);
    // A modification time of 0 is expected to produce no Last-Modified header, as the check below
    // asserts.
    ServeContent(w, *req, c.name, 0, content);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.want) << c.name;
    EXPECT_FALSE(w.headers().Has("Last-Modified"));
  }
}

TEST(ServeFileTest, ServesAFileOverTheWire) {
  // The directory name carries the process id, so test processes running at once do not share
  // files.
  auto dir = std::filesystem::temp_directory_path() /
             ("kelvo-net-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "kelvo-runner").string();
  const std::string data = Content();
  std::ofstream(path, std::ios::binary) << data;

  Router router;
  // The handler presets a Content-Type, so the served type does not depend on the file name.
  router.Handle("GET /runner/binary", [&](ResponseWriter& w, ServerRequest& r) {
    w.header().Set("Content-Type", "application/octet-stream");
    ServeFile(w, r, path);
  });
  router.Handle("GET /missing", [&](ResponseWriter& w, ServerRequest& r) {
    ServeFile(w, r, (dir / "nope").string());
  });
  Server server(router.AsHandler());
  // Port 0 lets the system pick a free port; server.Address() reports the one bound.
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Start();

  HeaderMap range;
  range.Set("Range", "bytes=0-99");
  auto part = testkit::Do(server.Address(), "GET", "/runner/binary", "", range);
  ASSERT_TRUE(part) << part.error().text();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, data.substr(0, 100));
  EXPECT_EQ(part->headers.Get("Content-Length"), "100");

  auto head = testkit::Do(server.Address(), "HEAD", "/runner/binary");
  ASSERT_TRUE(head);
  // HEAD is expected to report the full length with no body.
  EXPECT_EQ(head->headers.Get("Content-Length"), "1000");
  EXPECT_EQ(head->body, "");

  auto missing = testkit::Do(server.Address(), "GET", "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A file that does not exist is expected to get the NotFound text.
  EXPECT_EQ(missing->body, "404 page not found\n");
  std::filesystem::remove_all(dir);
}

TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // A date with no time, and one in a zone other than GMT, are both expected to be rejected.
  EXPECT_EQ(ParseHTTPDate("06 Nov 1994"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 PST"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::net
