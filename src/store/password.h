// bcrypt password hashes for the store's accounts, on libxcrypt.
//
// Hashes are bcrypt's standard encoded form ("$2a$10$" + 53 characters).
// Checks accept the "$2a$", "$2b$" and "$2y$" forms and nothing else.
// Passwords of more than 72 bytes and passwords holding a NUL byte are
// refused outright: libxcrypt would silently hash only the first 72 bytes,
// or the bytes before the NUL.
//
// Cost: a hash or a check is deliberately slow (bcrypt, cost 10). Callers must
// not hold the store's connection meanwhile. Thread-safe.
#ifndef KELVO_STORE_PASSWORD_H_
#define KELVO_STORE_PASSWORD_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::store {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// A new bcrypt hash of `password` at `cost` (4 to 31) with a random salt.
// Errors: ErrPasswordTooLong, ErrPasswordHasNUL, or the library's failure.
base::Result<std::string> HashPassword(std::string_view password,
                                       int cost = kBcryptCost);

// True when `hash` is a bcrypt hash of `password`. Does the work of one
// check at cost 10 also when it answers false early (a malformed or foreign
// hash, a refused password), so a caller can hold its time steady; the
// outputs are compared in constant time.
bool PasswordMatches(std::string_view hash, std::string_view password);

// Spends the time of one failed check at cost 10, for refusals that have no
// stored hash to compare against (an unknown user, a disabled account).
void SpendPasswordCheck(std::string_view password);

}  // namespace kelvo::store

#endif  // KELVO_STORE_PASSWORD_H_
