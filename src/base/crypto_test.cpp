/*
 * Checks the crypto helpers against fixed expectations. These cover known SHA-256 and HMAC
 * vectors, streaming that matches one-shot hashing, and file and descriptor hashing with their
 * exact error texts. They also cover the shape and uniqueness of random output, and hex and base64
 * round trips, including the exact offsets and messages for malformed input.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "base/files.h"

namespace kelvo::base {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string in, want;
  };
  // The last case, a million bytes, goes through EVP_Digest in a single call.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.want) << c.in.size();
    // Comparing the raw digest with the decoded hex ties Sha256 and Sha256Hex to the same bytes,
    // and it also exercises HexDecode.
    EXPECT_EQ(Sha256(c.in), *HexDecode(c.want));
  }
}

TEST(CryptoTest, StreamingEqualsWhole) {
  std::string data;
  // i * 7 converted to char wraps around, giving a spread of byte values rather than text.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  Sha256Stream stream;
  // 5000 is not a multiple of 333: fifteen pieces are full and the last holds 5 bytes, because
  // substr clamps it.
  for (size_t pos = 0; pos < data.size(); pos += 333) {
    stream.Update(std::string_view(data).substr(pos, 333));
  }
  EXPECT_EQ(stream.FinalHex(), Sha256Hex(data));
  // After Final the stream starts over.
  stream.Update("abc");
  EXPECT_EQ(stream.FinalHex(), Sha256Hex("abc"));
  Sha256Stream empty;
  // A stream that never saw an Update still yields the empty-input digest.
  EXPECT_EQ(empty.Final(), Sha256(""));
  // The moved-to stream keeps the emptied round state and starts a fresh digest.
  Sha256Stream moved = std::move(stream);
  moved.Update("x");
  EXPECT_EQ(moved.FinalHex(), Sha256Hex("x"));
}

TEST(CryptoTest, Sha256FileAndMissingFile) {
  std::string path = ::testing::TempDir() + "/sha_file";
  ASSERT_TRUE(WriteFile(path, "abc", 0644));
  EXPECT_EQ(Sha256File(path).value_or(""), Sha256Hex("abc"));
  auto missing = Sha256File(path + ".none");
  ASSERT_FALSE(missing);
  // Both the message form and the ErrNotExist match are checked.
  EXPECT_EQ(missing.error().text(),
            "open " + path + ".none: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST(CryptoTest, Sha256FdHashesFromTheStartAndKeepsTheOffset) {
  std::string path = ::testing::TempDir() + "/sha_fd";
  // 200 KiB takes four 64 KiB reads (64, 64, 64, 8 KiB). The 'y' at 150000 lands in the third
  // read, so a skipped or repeated block would change the digest.
  std::string data(200 * 1024, 'x');  // more than one read
  data[150000] = 'y';
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, data, path));  // the offset is now at the end
  EXPECT_EQ(Sha256Fd(fd, path).value_or(""), Sha256Hex(data));
  // pread leaves the offset where WriteAll put it, at the end.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(data.size()));
  // The digest is of the open file, not of what the name points at later.
  ASSERT_TRUE(WriteFileAtomic(path, "other", 0600));
  // The path now names other content, but the descriptor still hashes the original bytes.
  EXPECT_EQ(Sha256Fd(fd, path).value_or(""), Sha256Hex(data));
  ::close(fd);
  // On a closed descriptor pread fails, and the text takes the read error form for path.
  auto bad = Sha256Fd(fd, path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "read " + path + ": bad file descriptor");
}

TEST(CryptoTest, HmacSha256Rfc4231) {
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, RandomHexIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = RandomHexID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 16u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // Expects 100 distinct values, each from 8 random bytes.
  EXPECT_EQ(seen.size(), 100u);
  // value_or("x") tells an error apart from the correct empty result for zero bytes.
  EXPECT_EQ(RandomBytes(0).value_or("x"), "");
  EXPECT_EQ(RandomBytes(100).value_or("").size(), 100u);
}

TEST(CryptoTest, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(HexDecode("00FFab").value_or(""), std::string("\x00\xff\xab", 3));
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(CryptoTest, Base64RoundTrip) {
  struct Case {
    std::string raw, std, raw_url;
  };
  // The cases cover 0 to 4 input bytes, so every padding length appears. One 3-byte input encodes
  // only to the characters where the standard and URL alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64Decode(c.std).value_or("?"), c.raw);
    EXPECT_EQ(Base64RawURLEncode(c.raw), c.raw_url);
    EXPECT_EQ(Base64RawURLDecode(c.raw_url).value_or("?"), c.raw);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(c.raw)).value_or("?"), c.raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 byte values survive a round trip.
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value_or(""), all);
  // Line breaks are skipped, as in MIME-wrapped text.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value_or("?"), "foob");
}

TEST(CryptoTest, Base64BadInput) {
  struct Case {
    const char* in;
    bool raw_url;
    const char* err;
  };
  // Each offset follows the decoder's trace. A short group is blamed at its first character ("Zg"
  // at 0, "Zm9vY" at 4), and a missing second '=' at the input size ("Zg=" at 3). Data after
  // padding is blamed at its own position ("Zg==Zg==" at 4).
  const Case cases[] = {
      {"Zg", false, "illegal base64 data at input byte 0"},     // no padding
      {"Zg=", false, "illegal base64 data at input byte 3"},    // short padding
      {"Z===", false, "illegal base64 data at input byte 1"},
      {"Zm9v!", false, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", false, "illegal base64 data at input byte 4"},  // after padding
      {"-_8=", false, "illegal base64 data at input byte 0"},   // URL alphabet
      {"Zg==", true, "illegal base64 data at input byte 2"},    // padding in raw
      {"Zm9vY", true, "illegal base64 data at input byte 4"},   // lone char
      {"+/", true, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = c.raw_url ? Base64RawURLDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.err) << c.in;
  }
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("klv_abc", "klv_abc"));
  // The lengths are equal and only the last byte differs.
  EXPECT_FALSE(ConstantTimeEqual("klv_abc", "klv_abd"));
  // A prefix of different length is unequal.
  EXPECT_FALSE(ConstantTimeEqual("klv_abc", "klv_ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace kelvo::base
