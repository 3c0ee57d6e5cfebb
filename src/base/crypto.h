// Hashing, randomness and the byte encodings that go with them, on
// OpenSSL 3. Byte strings travel as std::string (raw bytes, not text).
//
// Thread-safe: every function is free of shared state (OpenSSL's random
// generator is itself thread-safe). Hash and encode costs are linear in the
// input.
#ifndef KELVO_BASE_CRYPTO_H_
#define KELVO_BASE_CRYPTO_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::base {

// SHA-256 of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);
// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// SHA-256 of a file's contents as lower-case hex, read in blocks (constant
// memory). Errors read like Go's os errors ("open <path>: no such file or
// directory").
Result<std::string> Sha256File(const std::string& path);

// The same for what an open file holds from its start, read with pread so
// the descriptor's offset is left alone: the digest of the bytes that were
// written, whatever the file's name points at by now. `path` names the file
// in errors.
Result<std::string> Sha256Fd(int fd, const std::string& path);

// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (a download, a large
// file). Update any number of times, then one Final*; the result equals
// Sha256 of the concatenated pieces. Not thread-safe; movable, not copyable.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  // The digest as 32 raw bytes. Ends the stream: a later Update starts over.
  std::string Final();
  // The digest as lower-case hex. Ends the stream like Final().
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `n` bytes from the operating system's cryptographic random source. A
// failure of the source is an error; there is no weaker fallback.
Result<std::string> RandomBytes(size_t n);

// An identifier of 16 lower-case hexadecimal characters from 8 random bytes.
Result<std::string> RandomHexID();

// Lower-case hexadecimal encoding of raw bytes.
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal (either case). Errors as Go's encoding/hex:
// "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view hex);

// Base64, standard alphabet with "=" padding (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded base64. Carriage returns and newlines are
// skipped as Go does; anything else malformed (a foreign character, wrong
// or missing padding, a truncated group) is an error
// "illegal base64 data at input byte <n>".
Result<std::string> Base64Decode(std::string_view text);

// Base64 with the URL-safe alphabet ("-" and "_") and no padding (Go's
// base64.RawURLEncoding), as JWTs use.
std::string Base64RawURLEncode(std::string_view bytes);
// Decodes RawURLEncoding; padding is an error, like any foreign character.
Result<std::string> Base64RawURLDecode(std::string_view text);

// Base64 with the URL-safe alphabet and "=" padding (Go's URLEncoding).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

// True when a and b are byte-for-byte equal. The time taken depends only on
// the lengths, never on the contents (CRYPTO_memcmp); different lengths are
// unequal. Use it for every comparison of secrets, tokens and digests.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kelvo::base

#endif  // KELVO_BASE_CRYPTO_H_
