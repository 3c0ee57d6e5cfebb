// Secrets at rest: the key file beside each database and the stored form
// of a sealed value.
//
// A sealed value is kSealedPrefix followed by the standard padded base64
// of nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes), with no
// additional data. A stored value without the prefix is a plain value from
// before sealing existed and reads as itself. Store::encryptSecret and
// Store::decryptSecret (store.h) seal and open values under the key that
// Store::SetSecretKey installed.
//
// Thread-safe: free functions without shared state.
#ifndef KELVO_STORE_SECRETS_H_
#define KELVO_STORE_SECRETS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::store {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr size_t kSecretKeySize = 32;

// Sealing a non-empty secret on a store without a key: the secret is
// refused rather than stored in plain.
extern const base::Error ErrNoSecretKey;  // "no secrets key installed"

// True when `stored` starts with kSealedPrefix (exact, case-sensitive).
bool IsSealed(std::string_view stored);

// The key in the file at `path`: its first 32 bytes (further bytes are
// ignored; the file is never changed). A missing file is created with
// exactly mode 0600 and 32 bytes from the cryptographic random source, and
// never written through an existing entry (a dangling link included). A
// file that exists but cannot be read (a directory, no permission, a link
// loop) is an error and is left alone. Errors:
//   key file <path> is too short (need >=32 bytes)
//   read key <path>: <cause>
//   generate key: <cause>
//   write key <path>: <cause>
base::Result<std::string> LoadOrCreateKey(const std::string& path);

}  // namespace kelvo::store

#endif  // KELVO_STORE_SECRETS_H_
