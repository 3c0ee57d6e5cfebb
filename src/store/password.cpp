#include "store/password.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>

#include <memory>

#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"
#include "store/accounts.h"

namespace kelvo::store {

namespace {

// A cost-10 hash of a password nobody holds. Checked against when there is
// no stored hash, so every refusal costs the same.
constexpr char kDummyHash[] =
    "$2a$10$PbqzCgD8m/2zAYMSNvkjs.BjYLXBWx7oLgJmvRYt8lEqZlcjzACDq";

constexpr size_t kSaltBytes = 16;

base::Status CheckPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos)
    return base::Unexpected(ErrPasswordHasNUL);
  if (password.size() > kBcryptMaxPasswordBytes)
    return base::Unexpected(ErrPasswordTooLong);
  return base::Ok();
}

bool IsBcrypt(std::string_view hash) {
  return base::HasPrefix(hash, "$2a$") || base::HasPrefix(hash, "$2b$") ||
         base::HasPrefix(hash, "$2y$");
}

// crypt_rn of a checked password; "" on failure.
std::string Crypt(std::string_view password, const std::string& setting) {
  auto data =
      std::make_unique<crypt_data>();  // zeroed, as crypt_rn wants it first
  std::string phrase(password);
  const char* out =
      crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::string result = out != nullptr ? std::string(out) : std::string();
  explicit_bzero(phrase.data(), phrase.size());
  return result;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (auto st = CheckPassword(password); !st)
    return base::Unexpected(st.error());
  auto salt = base::RandomBytes(kSaltBytes);
  if (!salt) return base::Unexpected(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), salt->data(),
                       static_cast<int>(salt->size()), setting,
                       sizeof(setting)) == nullptr) {
    return base::Fail("bcrypt setting: %s", strerror(errno));
  }
  std::string hash = Crypt(password, setting);
  if (hash.empty()) return base::Fail("bcrypt: %s", strerror(errno));
  return hash;
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  if (!CheckPassword(password) || !IsBcrypt(hash)) {
    SpendPasswordCheck("");
    return false;
  }
  std::string got = Crypt(password, std::string(hash));
  return !got.empty() && base::ConstantTimeEqual(got, hash);
}

void SpendPasswordCheck(std::string_view password) {
  std::string phrase =
      CheckPassword(password) ? std::string(password) : std::string();
  std::string got = Crypt(phrase, kDummyHash);
  // The answer is of no use; comparing it keeps the work from being elided.
  (void)base::ConstantTimeEqual(got, kDummyHash);
}

}  // namespace kelvo::store
