/*
 * Checks FormatSetCookie against a table covering attribute order, dropping a leading Domain dot,
 * Max-Age -1 sent as 0, quoting, byte stripping and a rejected name. A parse test on two Cookie
 * headers shows which pairs survive and in what order.
 */
#include "net/cookie.h"

#include <gtest/gtest.h>

namespace kelvo::net {
namespace {

TEST(CookieTest, FormatSetCookie) {
  struct Case {
    Cookie cookie;
    const char* want;
  };
  const Case cases[] = {
      {{.name = "kelvo_session",
        .value = "klv_ab",
        .path = "/",
        .expires = 1700000000,
        .http_only = true,
        .same_site = SameSite::kLax},
       "kelvo_session=klv_ab; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; "
       "HttpOnly; "
       "SameSite=Lax"},
      {{.name = "kelvo_session", .path = "/", .max_age = -1, .http_only = true},
       "kelvo_session=; Path=/; Max-Age=0; HttpOnly"},
      {{.name = "a",
        .value = "b",
        .domain = ".example.com",
        .max_age = 600,
        .secure = true,
        .same_site = SameSite::kNone},
       "a=b; Domain=example.com; Max-Age=600; Secure; SameSite=None"},
      {{.name = "a", .value = "x y"}, "a=\"x y\""},
      {{.name = "a", .value = "q\"u;o\\te"}, "a=quote"},
      {{.name = "a", .value = "v", .path = "/p;x"}, "a=v; Path=/px"},
      {{.name = "bad name", .value = "v"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSetCookie(c.cookie), c.want);
  }
}

TEST(CookieTest, ParseCookies) {
  HeaderMap h;
  h.Add("Cookie",
        "a=1; kelvo_session= klv_x ;q=\"v\";b=;bad name=3; c; d=x\"y");
  h.Add("cookie", "a=2");
  auto got = ParseCookies(h);
  // Surrounding white space stays in the value; callers trim it when they
  // want to.
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"},
      {"kelvo_session", " klv_x"},
      {"q", "v"},
      {"b", ""},
      {"a", "2"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelvo::net
