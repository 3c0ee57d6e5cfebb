/*
 * Implements SHA-256 (one-shot, streaming, from a path or from an open descriptor), HMAC-SHA-256,
 * random bytes, hex and three base64 variants on top of OpenSSL. The file helpers feed 64 KiB
 * blocks into Sha256Stream, whose State owns one EVP_MD_CTX that is reused across Final/Update
 * rounds. Base64EncodeWith and Base64DecodeWith do all base64 work; the six public wrappers only
 * pick the alphabet and whether padding is used. Digest failures abort through DigestFailure,
 * while I/O and random-source failures come back as errors.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/quote.h"

namespace kelvo::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Only allocation failure can make these OpenSSL calls fail; a digest that
// silently came out wrong would be worse than stopping.
[[noreturn]] void DigestFailure() { std::abort(); }

// Each full 3-byte group becomes four characters of 6 bits each. A leftover of 1 byte gives two
// characters plus "==", and a leftover of 2 gives three plus "=". Padding is added only when pad
// is set. For "foob" the loop emits "Zm9v" and the tail gives "Yg==".
std::string Base64EncodeWith(std::string_view src, const char* alphabet,
                             bool pad) {
  std::string out;
  // Sized for padded output: 4 input bytes reserve (4+2)/3*4 = 8.
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(src[k]); };
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  size_t rest = src.size() - i;
  if (rest == 0) return out;
  // Missing bytes of the last group are zero bits, so the final character carries only the
  // low-order bits of the real input.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += alphabet[v >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

// offset is the index of the blamed byte in the whole input, with skipped line breaks counted.
Error CorruptInput(size_t offset) {
  return Errorf("illegal base64 data at input byte %d", offset);
}

// Go's base64 decoder, non-strict: carriage returns and newlines are
// skipped anywhere, unused trailing bits are ignored.
Result<std::string> Base64DecodeWith(std::string_view src, const char* alphabet,
                                     bool pad) {
  // Any byte outside the alphabet maps to -1, '=' included, so '=' reaches the padding branch
  // below instead of being decoded.
  int8_t map[256];
  for (int c = 0; c < 256; ++c) map[c] = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  auto is_newline = [](char c) { return c == '\n' || c == '\r'; };

  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    // Collects up to four 6-bit values into one quantum. The loop stops early at the end of input
    // or at padding, and dlen records how many characters were real.
    for (size_t j = 0; j < 4; ++j) {
      while (si < src.size() && is_newline(src[si])) ++si;
      // Input that ends on a group boundary is complete. A lone character (j == 1) can never hold
      // a byte. With padding required, a short final group is an error placed at the group's first
      // character: "Zg" gives offset 2 - 2 = 0.
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || pad) return Unexpected(CorruptInput(si - j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      int8_t d = map[static_cast<unsigned char>(in)];
      if (d >= 0) {
        quantum[j] = static_cast<uint8_t>(d);
        continue;
      }
      // '=' is accepted only when padding is in use. Any other unmapped byte is reported at its
      // own position, so raw "Zg==" fails at 2.
      if (!pad || in != '=') return Unexpected(CorruptInput(si - 1));
      // Padding: only after two or three characters of a group.
      if (j < 2) return Unexpected(CorruptInput(si - 1));
      // After two characters the group needs "==". "Zg=" ends early and is reported at offset 3,
      // the input size.
      if (j == 2) {
        while (si < src.size() && is_newline(src[si])) ++si;
        if (si == src.size()) return Unexpected(CorruptInput(src.size()));
        if (src[si] != '=') return Unexpected(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && is_newline(src[si])) ++si;
      // Padding ends the data, so anything other than line breaks after it is an error at its
      // position: "Zg==Zg==" fails at 4.
      if (si < src.size()) return Unexpected(CorruptInput(si));
      dlen = j;
      end = true;
      break;
    }
    // Packs the four 6-bit values into 24 bits and emits dlen-1 bytes. For "Zg==" the values 25
    // and 32 give v >> 16 = 102, the single byte 'f'.
    uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    if (dlen >= 2) out += static_cast<char>(v >> 16);
    if (dlen >= 3) out += static_cast<char>(v >> 8);
    if (dlen >= 4) out += static_cast<char>(v);
    if (end) return out;
  }
}

}  // namespace

// Holds the OpenSSL digest context, which is created on the first Start and freed with the State.
// started tells whether the context has been initialised for the current round.
struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  bool started = false;
  ~State() { EVP_MD_CTX_free(ctx); }
  // Calling EVP_DigestInit_ex on an existing ctx reuses it for a new digest; this is how an Update
  // after Final starts over.
  void Start() {
    if (ctx == nullptr) ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      DigestFailure();
    }
    started = true;
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::Update(std::string_view data) {
  // A moved-from stream has a null state_, so Update and Final recreate the State instead of
  // dereferencing null.
  if (!state_) state_ = std::make_unique<State>();
  if (!state_->started) state_->Start();
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    DigestFailure();
  }
}

std::string Sha256Stream::Final() {
  if (!state_) state_ = std::make_unique<State>();
  // Final without any Update still initialises the context, so it returns the digest of empty
  // input.
  if (!state_->started) state_->Start();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) DigestFailure();
  // Clearing started makes the next Update or Final call Start again instead of continuing the
  // finished context.
  state_->started = false;
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Stream::FinalHex() { return HexEncode(Final()); }

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    DigestFailure();
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  Sha256Stream stream;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read consumed nothing, so it is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which can overwrite it, so the error reports the read
      // failure.
      int err = errno;
      ::close(fd);
      return Unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    stream.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return stream.FinalHex();
}

// pread at an explicit offset never moves the descriptor's file position. The descriptor is not
// closed here; it stays with the caller.
Result<std::string> Sha256Fd(int fd, const std::string& path) {
  Sha256Stream stream;
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      // EINTR retries the same offset, because off has not advanced.
      if (errno == EINTR) continue;
      return Unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    stream.Update(std::string_view(buf, static_cast<size_t>(n)));
    off += n;
  }
  return stream.FinalHex();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
           &len) == nullptr) {
    DigestFailure();
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so the request is split into pieces of at most INT_MAX
    // bytes. For n == 0 the loop is skipped and the result is an empty string.
    size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                   static_cast<int>(chunk)) != 1) {
      return Fail("read random bytes: the cryptographic random source failed");
    }
    done += chunk;
  }
  return out;
}

Result<std::string> RandomHexID() {
  // 8 bytes become 16 hex characters.
  auto bytes = RandomBytes(8);
  if (!bytes) return Unexpected(bytes.error());
  return HexEncode(*bytes);
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xab gives "ab".
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Reports the byte as a U+ code of its unsigned value and adds the quoted character only when it
  // is printable, so '\n' gives just "U+000A".
  auto invalid = [](char c) {
    char32_t r = static_cast<unsigned char>(c);
    std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<uint32_t>(r));
    if (IsPrint(r)) {
      text += " '";
      AppendRune(&text, r);
      text += "'";
    }
    return Unexpected(Error(std::move(text)));
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // j indexes the second character of each pair. The first bad character of a pair is reported
  // before the second.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = value(hex[j - 1]);
    int b = value(hex[j]);
    if (a < 0) return invalid(hex[j - 1]);
    if (b < 0) return invalid(hex[j]);
    out += static_cast<char>(a << 4 | b);
  }
  // With an odd length, the unpaired last character is checked first. So "abg" reports the invalid
  // 'g', while "abc" reports the odd length.
  if (hex.size() % 2 == 1) {
    if (value(hex[j - 1]) < 0) return invalid(hex[j - 1]);
    return Unexpected(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64EncodeWith(bytes, kStdAlphabet, true);
}
Result<std::string> Base64Decode(std::string_view text) {
  return Base64DecodeWith(text, kStdAlphabet, true);
}
std::string Base64RawURLEncode(std::string_view bytes) {
  return Base64EncodeWith(bytes, kURLAlphabet, false);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Base64DecodeWith(text, kURLAlphabet, false);
}
std::string Base64URLEncode(std::string_view bytes) {
  return Base64EncodeWith(bytes, kURLAlphabet, true);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return Base64DecodeWith(text, kURLAlphabet, true);
}

// Unequal lengths return at once, so there only the length affects timing. Two empty views are
// equal without calling CRYPTO_memcmp.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvo::base
