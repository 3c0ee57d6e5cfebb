/*
 * Table-checks Detail on bodies that are empty, blank, long, padded, JSON or cut through a
 * multibyte character, then checks the reply overload.
 */
#include "httperr/detail.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::httperr {
namespace {

TEST(DetailTest, Cases) {
  // The cut at 2048 bytes falls inside the three-byte character appended next, keeping its first
  // two bytes and losing the z.
  std::string straddle(2046, 'a');
  straddle += "\xe2\x82\xac";  // bytes 2,047 to 2,049
  straddle += "z";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"blank", " \t\n  \r\n", ""},
      {"unicode blank", "\xc2\xa0 x \xe2\x80\x83", "x"},
      {"5000 letters", std::string(5000, 'q'), std::string(2048, 'q')},
      {"trimmed", "\n  not found\n", "not found"},
      {"interior kept", " a\n b ", "a\n b"},
      {"straddling character", straddle, std::string(2046, 'a') + "\xe2\x82"},
      {"json", "{\"error\":\"rate limit exceeded\"}\n", "{\"error\":\"rate limit exceeded\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Detail(c.body), c.want) << c.name;
}

TEST(DetailTest, AbsentResponse) {
  EXPECT_EQ(Detail(static_cast<const net::Response*>(nullptr)), "");
  net::Response resp;
  // A default Response has an empty body, which gives an empty detail.
  EXPECT_EQ(Detail(&resp), "");
  resp.body = "  forbidden: requires role admin\n";
  EXPECT_EQ(Detail(&resp), "forbidden: requires role admin");
}

}  // namespace
}  // namespace kelvo::httperr
