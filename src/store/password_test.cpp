#include "store/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "store/accounts.h"

namespace kelvo::store {
namespace {

// Cost 4 keeps these checks fast; the production cost is covered by the
// account tests, which read the stored hash.
constexpr int kTestCost = 4;

std::string ReplacePrefix(std::string hash, const char* prefix) {
  return hash.replace(0, 4, prefix);
}

TEST(PasswordTest, HashesAndChecksTheBcryptForms) {
  auto hash = HashPassword("correct horse", kTestCost);
  ASSERT_TRUE(hash.has_value()) << hash.error().text();
  EXPECT_EQ(hash->substr(0, 7), "$2a$04$");
  EXPECT_EQ(hash->size(), 60u);
  auto again = HashPassword("correct horse", kTestCost);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*hash, *again) << "salt must be random";

  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    EXPECT_TRUE(PasswordMatches(ReplacePrefix(*hash, prefix), "correct horse"))
        << prefix;
    EXPECT_FALSE(PasswordMatches(ReplacePrefix(*hash, prefix), "correct horsE"))
        << prefix;
  }
  EXPECT_FALSE(PasswordMatches(ReplacePrefix(*hash, "$2x$"), "correct horse"));
  EXPECT_FALSE(PasswordMatches("", "correct horse"));
  EXPECT_FALSE(PasswordMatches("$2a$04$short", "correct horse"));
}

TEST(PasswordTest, RefusesForeignHashes) {
  // A SHA-512 crypt hash of the right password is not a bcrypt hash.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$6$", 1000, nullptr, 0, setting, sizeof(setting)),
            nullptr);
  crypt_data data{};
  const char* sha = crypt_rn("correct horse", setting, &data, sizeof(data));
  ASSERT_NE(sha, nullptr);
  EXPECT_FALSE(PasswordMatches(sha, "correct horse"));
}

TEST(PasswordTest, SeventyTwoBytesAndNoNUL) {
  const std::string p72(72, 'x');
  auto hash = HashPassword(p72, kTestCost);
  ASSERT_TRUE(hash.has_value()) << hash.error().text();
  EXPECT_TRUE(PasswordMatches(*hash, p72));
  // bcrypt reads 72 bytes at most: a longer password that starts the same
  // way must not pass for this one.
  EXPECT_FALSE(PasswordMatches(*hash, p72 + "y"));

  auto long_hash = HashPassword(p72 + "y", kTestCost);
  ASSERT_FALSE(long_hash.has_value());
  EXPECT_TRUE(base::Is(long_hash.error(), ErrPasswordTooLong));
  EXPECT_EQ(long_hash.error().text(),
            "bcrypt: password length exceeds 72 bytes");

  const std::string with_nul("secret\0more", 11);
  auto nul_hash = HashPassword(with_nul, kTestCost);
  ASSERT_FALSE(nul_hash.has_value());
  EXPECT_TRUE(base::Is(nul_hash.error(), ErrPasswordHasNUL));
  // Without the check, the bytes after the NUL would not count.
  auto prefix_hash = HashPassword("secret", kTestCost);
  ASSERT_TRUE(prefix_hash.has_value());
  EXPECT_FALSE(PasswordMatches(*prefix_hash, with_nul));
}

}  // namespace
}  // namespace kelvo::store
