// Sealing and opening of stored secrets, the key file, and the start-up
// pass that seals the secrets still stored in plain.

#include "store/secrets.h"

#include <openssl/evp.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "record/settings.h"
#include "store/store.h"

namespace kelvo::store {

// Callers can match this error with base::Is, as the tests do. encryptSecret returns it only for a
// non-empty value that is not already sealed, so a caller can tell a missing key apart from other
// sealing failures.
const base::Error ErrNoSecretKey("no secrets key installed");

namespace {

// These sizes frame every sealed blob. An empty secret seals to the 28-byte minimum. A 5-byte
// secret seals to 12+5+16 = 33 bytes, which is 44 base64 characters, or 51 stored characters with
// the 7-character prefix.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// OpenSSL takes lengths as int; no stored secret comes near this.
constexpr size_t kMaxSecretSize = std::numeric_limits<int>::max() / 2;

// Deleter for the cipher context, so Seal and Open free it on every return path, including each
// early failure.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-256 in Galois/Counter Mode under one key, with the standard 12-byte
// nonce and 16-byte tag and no additional data.
class Gcm {
 public:
  // Fails only for a key that is not 32 bytes or an OpenSSL failure.
  static base::Result<Gcm> New(std::string_view key) {
    // kSecretKeySize is 32, the AES-256 key length; a key of any other length is refused here, on
    // every seal or open.
    if (key.size() != kSecretKeySize) {
      return base::Fail("crypto/aes: invalid key size %d", key.size());
    }
    return Gcm(key);
  }

  // nonce || ciphertext || tag.
  base::Result<std::string> Seal(std::string_view nonce, std::string_view plain) const {
    // Keeps plain.size() within int, because EVP_EncryptUpdate receives it through a static_cast.
    if (plain.size() > kMaxSecretSize) return base::Fail("secret too large");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Set-up runs in three calls. The first picks the algorithm, the second sets the nonce length,
    // and only the third installs key and nonce, because the nonce length must be known before the
    // nonce is loaded.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key_), Bytes(nonce)) != 1) {
      return base::Fail("cipher set-up failed");
    }
    // out starts as the nonce and is grown to its final size. The ciphertext is then written right
    // after the nonce and the tag right after the ciphertext; for a 5-byte secret these are bytes
    // 12–16 and 17–32.
    std::string out(nonce);
    out.resize(kNonceSize + plain.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
    int len = 0;
    // An empty secret skips the update call, leaving len at 0, so the blob is just nonce and tag.
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
      return base::Fail("encrypt failed");
    }
    int tail = 0;
    // Final flushes any remaining output after the ciphertext. The tag is then written at dst +
    // plain.size(), which is the end of the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            dst + plain.size()) != 1) {
      return base::Fail("encrypt failed");
    }
    return out;
  }

  // The plain value of nonce || ciphertext || tag, or nullopt when it does
  // not authenticate under this key.
  std::optional<std::string> Open(std::string_view sealed) const {
    // A blob shorter than 28 bytes cannot hold a nonce and a tag, so it is rejected before OpenSSL
    // sees it. The upper bound keeps the body length within int for the later cast.
    if (sealed.size() < kNonceSize + kTagSize || sealed.size() > kMaxSecretSize) {
      return std::nullopt;
    }
    std::string_view nonce = sealed.substr(0, kNonceSize);
    std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    // The tag is copied into its own string so that a non-const pointer can be passed to
    // EVP_CIPHER_CTX_ctrl.
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key_), Bytes(nonce)) != 1) {
      return std::nullopt;
    }
    std::string plain(body.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    int len = 0;
    if (!body.empty() &&
        EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(body), static_cast<int>(body.size())) != 1) {
      return std::nullopt;
    }
    int tail = 0;
    // The expected tag must be installed before DecryptFinal, which is where GCM checks
    // authenticity. A wrong key or altered bytes fail here and give nullopt, so the bytes already
    // written into plain are never returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
      return std::nullopt;
    }
    return plain;
  }

 private:
  explicit Gcm(std::string_view key) : key_(key) {}
  static const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  std::string key_;
};

// Gives the directory to fsync after the key file is created. A bare name such as "kelvo.key" has
// an empty parent path, which maps to ".".
std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

// Any value that begins with the prefix counts as sealed, whether or not its remainder opens.
bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

base::Result<std::string> LoadOrCreateKey(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) {
    // A longer file is accepted: a 40-byte file yields its bytes 0–31, and the rest is ignored.
    if (data->size() < kSecretKeySize) {
      return base::Fail("key file %s is too short (need >=32 bytes)", path);
    }
    return data->substr(0, kSecretKeySize);
  }
  // Only a missing file is made anew; a file that is there but unreadable
  // still holds the key every stored secret was sealed with.
  if (!base::Is(data.error(), base::ErrNotExist)) {
    return base::Fail("read key %s: %w", path, data.error());
  }
  auto key = base::RandomBytes(kSecretKeySize);
  if (!key) return base::Fail("generate key: %w", key.error());
  // Exclusive: never replace, or write through, an entry that appeared
  // meanwhile (another process's key, a dangling link).
  if (auto st = base::CreatePrivateFile(path, *key, /*exclusive=*/true); !st) {
    return base::Fail("write key %s: %w", path, st.error());
  }
  // Syncs the directory so the new file's entry survives a crash. The key is returned only after
  // both the write and this sync succeed.
  if (auto st = base::FsyncDir(DirOf(path)); !st) {
    return base::Fail("write key %s: %w", path, st.error());
  }
  return *key;
}

// Empty values and values already carrying the prefix pass through unchanged. Feeding a stored
// value back in therefore never seals it twice, even if it was sealed under another key. Only a
// non-empty plain value needs the key and a cipher.
base::Result<std::string> Store::encryptSecret(std::string_view value) const {
  if (value.empty() || IsSealed(value)) return std::string(value);
  if (secret_key_.empty()) return base::Unexpected(ErrNoSecretKey);
  auto cipher = Gcm::New(secret_key_);
  if (!cipher) return base::Fail("seal secret: %w", cipher.error());
  // secret_random_, when set, supplies the nonce instead of base::RandomBytes. With the default
  // source each call gets a fresh nonce, so the same secret seals to a different stored string
  // every time.
  auto nonce = secret_random_ ? secret_random_(kNonceSize) : base::RandomBytes(kNonceSize);
  if (!nonce) return base::Fail("seal secret: nonce: %w", nonce.error());
  auto sealed = cipher->Seal(*nonce, value);
  if (!sealed) return base::Fail("seal secret: %w", sealed.error());
  return std::string(kSealedPrefix) + base::Base64Encode(*sealed);
}

// Never fails. With no key, a plain value, bad base64, a wrong-sized key or a blob that does not
// authenticate, the stored text is returned as is. A value sealed under another key therefore
// reads as its sealed string.
std::string Store::decryptSecret(std::string_view stored) const {
  if (secret_key_.empty() || !IsSealed(stored)) return std::string(stored);
  auto raw = base::Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!raw) return std::string(stored);
  auto cipher = Gcm::New(secret_key_);
  if (!cipher) return std::string(stored);
  auto plain = cipher->Open(*raw);
  if (!plain) return std::string(stored);
  return *std::move(plain);
}

namespace {

// A secret that the start-up pass must seal: stored in plain and not empty.
bool NeedsSealing(std::string_view v) { return !v.empty() && !IsSealed(v); }

}  // namespace

// select must yield the row key in column 0 and the secret in column 1. update must bind the
// sealed value first and the key second, the order passed to Exec.
base::Status Store::sealColumn(const base::Context& ctx, std::string_view select,
                               std::string_view update) {
  // Read everything first: the single connection cannot interleave the
  // updates with an open result set.
  auto rows = Query(ctx, select);
  if (!rows) return base::Unexpected(rows.error());
  for (const sqlite::Row& r : *rows) {
    const std::string& key = r[0].AsText();
    const std::string& tok = r[1].AsText();
    // Empty and already sealed values are skipped, so running the pass again rewrites nothing.
    if (!NeedsSealing(tok)) continue;
    auto sealed = encryptSecret(tok);
    if (!sealed) return base::Unexpected(sealed.error());
    if (auto u = Exec(ctx, update, *sealed, key); !u) return base::Unexpected(u.error());
  }
  return base::Ok();
}

base::Status Store::sealSingleRow(const base::Context& ctx, std::string_view select,
                                  std::string_view update) {
  auto row = QueryRow(ctx, select);
  // A missing or unreadable sign-on row has nothing to seal.
  if (!row) return base::Ok();
  // select must yield the secret in column 0. update binds only the sealed value, so its own WHERE
  // clause must pick the single row.
  const std::string& secret = (*row)[0].AsText();
  if (!NeedsSealing(secret)) return base::Ok();
  auto sealed = encryptSecret(secret);
  if (!sealed) return base::Unexpected(sealed.error());
  if (auto u = Exec(ctx, update, *sealed); !u) return base::Unexpected(u.error());
  return base::Ok();
}

// Rows are keyed by project and target. When either token or url is plain, both are written back
// in one UPDATE.
base::Status Store::sealNotifyTargets(const base::Context& ctx) {
  auto rows = Query(ctx, "SELECT project, target, token, url FROM notify_target");
  if (!rows) return base::Unexpected(rows.error());
  for (const sqlite::Row& r : *rows) {
    const std::string& tok = r[2].AsText();
    const std::string& url = r[3].AsText();
    // A chat webhook address carries its credential in the URL itself.
    if (!NeedsSealing(tok) && !NeedsSealing(url)) continue;
    // Both columns go through encryptSecret even if only one is plain. The other is empty or
    // sealed and comes back unchanged.
    auto sealed_tok = encryptSecret(tok);
    if (!sealed_tok) return base::Unexpected(sealed_tok.error());
    auto sealed_url = encryptSecret(url);
    if (!sealed_url) return base::Unexpected(sealed_url.error());
    auto u = Exec(ctx, "UPDATE notify_target SET token = ?, url = ? WHERE project = ? AND target = ?",
                  *sealed_tok, *sealed_url, r[0].AsText(), r[1].AsText());
    if (!u) return base::Unexpected(u.error());
  }
  return base::Ok();
}

// The profile is stored as one JSON value in settings. Sealing it means parsing, sealing every
// endpoint's api_key, and rewriting the whole value.
base::Status Store::sealEnrollProfile(const base::Context& ctx) {
  auto row = QueryRow(ctx, "SELECT value FROM settings WHERE key = 'enroll_profile'");
  if (!row) {
    // Only a missing row counts as nothing to seal; any other read error stops the pass.
    if (IsNotFound(row.error())) return base::Ok();
    return base::Unexpected(row.error());
  }
  // A damaged profile is reported by its readers; it must not stop start-up.
  auto profile = record::ParseEnrollProfile((*row)[0].AsText());
  if (!profile || !profile->frontier_endpoints) return base::Ok();
  bool plain = false;
  // The JSON is rewritten only when at least one key is plain; otherwise the stored row is left
  // exactly as it was.
  for (const auto& ep : *profile->frontier_endpoints) plain = plain || NeedsSealing(ep.api_key);
  if (!plain) return base::Ok();
  // Sealed and empty keys come back unchanged from encryptSecret, so only the plain ones change.
  for (auto& ep : *profile->frontier_endpoints) {
    auto sealed = encryptSecret(ep.api_key);
    if (!sealed) return base::Unexpected(sealed.error());
    ep.api_key = *std::move(sealed);
  }
  std::string json = base::DumpJson(record::ToJson(*profile));
  auto u = Exec(ctx, "UPDATE settings SET value = ? WHERE key = 'enroll_profile'", json);
  if (!u) return base::Unexpected(u.error());
  return base::Ok();
}

base::Status Store::EncryptExistingSecrets(const base::Context& ctx) {
  // With no key installed nothing is sealed, and plain values stay as they are.
  if (secret_key_.empty()) return base::Ok();
  struct Place {
    std::string_view select, update;
  };
  // Every per-project secret column, legacy tables first.
  const Place places[] = {
      {"SELECT project, token FROM github_config",
       "UPDATE github_config SET token = ? WHERE project = ?"},
      {"SELECT project, token FROM forge_config",
       "UPDATE forge_config SET token = ? WHERE project = ?"},
      {"SELECT project, token FROM tracker_config",
       "UPDATE tracker_config SET token = ? WHERE project = ?"},
      {"SELECT project, api_token FROM jira_config",
       "UPDATE jira_config SET api_token = ? WHERE project = ?"},
  };
  // Returns the first failing place's error; later places and the sign-on rows are not visited.
  for (const Place& p : places) {
    if (auto st = sealColumn(ctx, p.select, p.update); !st) return st;
  }
  if (auto st = sealNotifyTargets(ctx); !st) return st;
  if (auto st = sealSingleRow(ctx, "SELECT client_secret FROM sso_config WHERE id = 'default'",
                              "UPDATE sso_config SET client_secret = ? WHERE id = 'default'");
      !st) {
    return st;
  }
  if (auto st = sealSingleRow(ctx, "SELECT sp_key FROM saml_config WHERE id = 'default'",
                              "UPDATE saml_config SET sp_key = ? WHERE id = 'default'");
      !st) {
    return st;
  }
  return sealEnrollProfile(ctx);
}

}  // namespace kelvo::store
