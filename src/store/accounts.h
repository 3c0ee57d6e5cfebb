// The refusals of the store's login and token checks, compared by identity
// (base::Is) through any wrapping. The HTTP interface answers each with 401.
#ifndef KELVO_STORE_ACCOUNTS_H_
#define KELVO_STORE_ACCOUNTS_H_

#include "base/error.h"

namespace kelvo::store {

// "invalid username or password": unknown user, disabled account and wrong
// password alike, so no caller can tell them apart.
extern const base::Error ErrInvalidLogin;
// "invalid token": no token has this digest.
extern const base::Error ErrInvalidToken;
// "token revoked".
extern const base::Error ErrTokenRevoked;
// "session expired".
extern const base::Error ErrSessionExpired;
// "bcrypt: password length exceeds 72 bytes": bcrypt reads no further, so a
// longer password is refused rather than cut short.
extern const base::Error ErrPasswordTooLong;
// "password contains a NUL byte": the hash would end at the NUL.
extern const base::Error ErrPasswordHasNUL;

}  // namespace kelvo::store

#endif  // KELVO_STORE_ACCOUNTS_H_
