#include "store/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store {

// Reaches the sealing primitives and the nonce source.
class SecretsTestPeer {
 public:
  explicit SecretsTestPeer(Store& s) : s_(s) {}
  base::Result<std::string> Encrypt(std::string_view v) { return s_.encryptSecret(v); }
  std::string Decrypt(std::string_view v) { return s_.decryptSecret(v); }
  void FailRandom() {
    s_.secret_random_ = [](size_t) -> base::Result<std::string> {
      return base::Fail("entropy source unavailable");
    };
  }

 private:
  Store& s_;
};

namespace {

using testing::Dump;
using testing::RunSql;
using testing::ScratchDir;

const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("kelvo.db");
    auto s = testing::OpenStore(path_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  std::string Column(const std::string& sql) {
    sqlite::Conn db(path_);
    auto row = db.QueryRow(sql);
    EXPECT_TRUE(row.has_value()) << sql;
    return row ? (*row)[0].AsText() : "";
  }

  ScratchDir dir_;
  std::string path_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(SecretsTest, SealAndOpen) {
  store_->SetSecretKey(kKeyA);
  SecretsTestPeer peer(*store_);

  auto abc = peer.Encrypt("abc");
  ASSERT_TRUE(abc.has_value()) << abc.error().text();
  ASSERT_TRUE(abc->starts_with("enc:v1:"));
  EXPECT_EQ(abc->size(), 7u + 44u);  // nonce 12 + 3 + tag 16 = 31 bytes
  EXPECT_EQ(peer.Decrypt(*abc), "abc");

  auto token = peer.Encrypt(std::string(32, 't'));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 87u);
  EXPECT_EQ(peer.Decrypt(*token), std::string(32, 't'));

  // A fresh nonce every time.
  auto again = peer.Encrypt("abc");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *abc);
  EXPECT_EQ(peer.Decrypt(*again), "abc");

  // Empty and already sealed values pass through sealing unchanged.
  EXPECT_EQ(peer.Encrypt("").value(), "");
  EXPECT_EQ(peer.Encrypt(*abc).value(), *abc);
}

TEST_F(SecretsTest, OpeningNeverFails) {
  store_->SetSecretKey(kKeyA);
  SecretsTestPeer peer(*store_);
  std::string sealed = peer.Encrypt("hunter2").value();

  auto other = testing::OpenStore(dir_.File("other.db"));
  ASSERT_TRUE(other.has_value());
  (*other)->SetSecretKey(kKeyB);
  SecretsTestPeer other_peer(**other);

  std::string damaged = sealed;
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "plain-token",            // from before sealing existed
      "ENC:V1:abc",             // the prefix test is case-sensitive
      "enc:v1:not base64!!",    // bad base64
      "enc:v1:",                // nothing after the prefix
      "enc:v1:AAAA",            // shorter than a nonce
      "enc:v1:" + base::Base64Encode(std::string(20, 'x')),  // no room for a tag
      damaged,                  // authentication fails
  };
  for (const auto& c : cases) EXPECT_EQ(peer.Decrypt(c), c);
  EXPECT_EQ(other_peer.Decrypt(sealed), sealed);  // another key

  // Without a key everything reads as stored.
  auto bare = testing::OpenStore(dir_.File("bare.db"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(SecretsTestPeer(**bare).Decrypt(sealed), sealed);
}

TEST_F(SecretsTest, SealingNeverWritesPlain) {
  SecretsTestPeer peer(*store_);
  auto no_key = peer.Encrypt("hunter2");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(base::Is(no_key.error(), ErrNoSecretKey));
  EXPECT_EQ(peer.Encrypt("").value(), "");  // nothing to protect

  store_->SetSecretKey(kKeyA);
  peer.FailRandom();
  auto no_nonce = peer.Encrypt("hunter2");
  ASSERT_FALSE(no_nonce.has_value());
  EXPECT_EQ(no_nonce.error().text(), "seal secret: nonce: entropy source unavailable");
}

TEST(LoadOrCreateKeyTest, CreatesMissingFilePrivately) {
  ScratchDir dir;
  std::string path = dir.File("secret.key");
  auto key = LoadOrCreateKey(path);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  EXPECT_EQ(key->size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto again = LoadOrCreateKey(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *key);
}

TEST(LoadOrCreateKeyTest, ExistingFiles) {
  ScratchDir dir;
  std::string long_file = dir.File("long.key");
  std::string forty = std::string(32, 'k') + "trailing";
  ASSERT_TRUE(base::WriteFile(long_file, forty, 0644).has_value());
  auto key = LoadOrCreateKey(long_file);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, std::string(32, 'k'));
  EXPECT_EQ(base::ReadFile(long_file).value(), forty);

  std::string short_file = dir.File("short.key");
  ASSERT_TRUE(base::WriteFile(short_file, std::string(31, 'k'), 0600).has_value());
  auto too_short = LoadOrCreateKey(short_file);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().text(),
            "key file " + short_file + " is too short (need >=32 bytes)");
  EXPECT_EQ(base::ReadFile(short_file).value(), std::string(31, 'k'));
}

TEST(LoadOrCreateKeyTest, UnreadableIsNeverReplaced) {
  ScratchDir dir;
  // A directory in the key file's place.
  std::string as_dir = dir.File("dir.key");
  ASSERT_EQ(::mkdir(as_dir.c_str(), 0700), 0);
  auto d = LoadOrCreateKey(as_dir);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "read key " + as_dir + ": read " + as_dir + ": is a directory");

  // An entry that exists but cannot be opened (a link loop).
  std::string loop = dir.File("loop.key");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  auto l = LoadOrCreateKey(loop);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().text().starts_with("read key " + loop + ": ")) << l.error().text();
  struct stat st;
  ASSERT_EQ(::lstat(loop.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A dangling link is not followed to create a key somewhere else.
  std::string target = dir.File("elsewhere");
  std::string dangling = dir.File("dangling.key");
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  auto g = LoadOrCreateKey(dangling);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().text().starts_with("write key " + dangling + ": "))
      << g.error().text();
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // A missing directory: the file cannot be written.
  std::string nowhere = dir.File("missing/secret.key");
  auto n = LoadOrCreateKey(nowhere);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().text().starts_with("write key " + nowhere + ": ")) << n.error().text();
}

// Plain secrets in every place the pass visits, plus values it must leave.
const char kPlainFixture[] = R"sql(
INSERT INTO github_config (project, repo, token) VALUES ('p1', 'o/r', 'gh-plain'), ('p2', 'o/s', NULL), ('p3', 'o/t', '');
INSERT INTO forge_config (project, provider, repo, token) VALUES ('p1', 'forgejo', 'o/r', 'fg-plain'), ('p2', 'github', 'o/s', '');
INSERT INTO tracker_config (project, token) VALUES ('p1', 'tr-plain'), ('p2', '');
INSERT INTO jira_config (project, api_token) VALUES ('p1', 'jira-plain'), ('p2', '');
INSERT INTO notify_target (project, target, url, token) VALUES
  ('p1', 'slack', 'https://hooks.example/T000/B000/XXXX', ''),
  ('p1', 'webhook', 'https://hook.example/in', 'wh-plain'),
  ('p2', 'teams', '', '');
INSERT INTO sso_config (id, client_secret) VALUES ('default', 'oidc-plain');
INSERT INTO saml_config (id, sp_key) VALUES ('default', '-----BEGIN PRIVATE KEY-----');
INSERT INTO settings (key, value) VALUES ('enroll_profile',
  '{"capabilities":["can-execute"],"pollIntervalSec":5,"extra":1,"frontierEndpoints":[{"provider":"anthropic","apiKey":"sk-one"},{"provider":"openai","apiKey":""}]}');
)sql";

TEST_F(SecretsTest, PassSealsEveryPlace) {
  RunSql(path_, kPlainFixture);
  store_->SetSecretKey(kKeyA);
  ASSERT_TRUE(store_->EncryptExistingSecrets(ctx_).has_value());
  SecretsTestPeer peer(*store_);

  struct Place {
    const char* sql;
    const char* plain;
  };
  const Place sealed[] = {
      {"SELECT token FROM github_config WHERE project = 'p1'", "gh-plain"},
      {"SELECT token FROM forge_config WHERE project = 'p1'", "fg-plain"},
      {"SELECT token FROM tracker_config WHERE project = 'p1'", "tr-plain"},
      {"SELECT api_token FROM jira_config WHERE project = 'p1'", "jira-plain"},
      {"SELECT url FROM notify_target WHERE target = 'slack'",
       "https://hooks.example/T000/B000/XXXX"},
      {"SELECT token FROM notify_target WHERE target = 'webhook'", "wh-plain"},
      {"SELECT url FROM notify_target WHERE target = 'webhook'", "https://hook.example/in"},
      {"SELECT client_secret FROM sso_config", "oidc-plain"},
      {"SELECT sp_key FROM saml_config", "-----BEGIN PRIVATE KEY-----"},
  };
  for (const auto& p : sealed) {
    std::string v = Column(p.sql);
    EXPECT_TRUE(IsSealed(v)) << p.sql << " = " << v;
    EXPECT_EQ(peer.Decrypt(v), p.plain) << p.sql;
  }
  // Empty and absent values stay as they were.
  sqlite::Conn db(path_);
  EXPECT_TRUE(db.QueryRow("SELECT token FROM github_config WHERE project = 'p2'")
                  .value()[0].IsNull());
  EXPECT_EQ(Column("SELECT token FROM github_config WHERE project = 'p3'"), "");
  EXPECT_EQ(Column("SELECT token || url FROM notify_target WHERE target = 'teams'"), "");
  EXPECT_EQ(Column("SELECT token FROM notify_target WHERE target = 'slack'"), "");

  // The profile is encoded again from the record: field order, unknown keys dropped.
  auto stored = base::ParseOrderedJson(Column("SELECT value FROM settings WHERE key = 'enroll_profile'"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->contains("extra"));
  EXPECT_EQ((*stored)["pollIntervalSec"], 5);
  const auto& eps = (*stored)["frontierEndpoints"];
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_TRUE(IsSealed(eps[0]["apiKey"].get<std::string>()));
  EXPECT_EQ(eps[1]["apiKey"], "");
  auto profile = store_->GetEnrollProfile(ctx_);
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ((*profile->frontier_endpoints)[0].api_key, "sk-one");

  // A second pass writes nothing.
  std::string before = Dump(path_);
  ASSERT_TRUE(store_->EncryptExistingSecrets(ctx_).has_value());
  EXPECT_EQ(Dump(path_), before);
}

TEST_F(SecretsTest, PassLeavesWhatItCannotOrNeedNotSeal) {
  RunSql(path_, kPlainFixture);
  std::string before = Dump(path_);
  // No key: nothing to seal with, and no failure.
  ASSERT_TRUE(store_->EncryptExistingSecrets(ctx_).has_value());
  EXPECT_EQ(Dump(path_), before);

  // A profile whose only key is sealed already is not rewritten, nor is a
  // damaged one; neither stops the pass.
  store_->SetSecretKey(kKeyA);
  std::string sealed = SecretsTestPeer(*store_).Encrypt("sk").value();
  const std::string profiles[] = {
      R"({"extra":true,"frontierEndpoints":[{"apiKey":")" + sealed + R"("}]})",
      "{not json",
      R"({"frontierEndpoints":null})",
  };
  for (const auto& value : profiles) {
    sqlite::Conn db(path_);
    const sqlite::Arg args[] = {value};
    ASSERT_TRUE(
        db.Exec("UPDATE settings SET value = ? WHERE key = 'enroll_profile'", args).has_value());
    ASSERT_TRUE(store_->EncryptExistingSecrets(ctx_).has_value()) << value;
    EXPECT_EQ(Column("SELECT value FROM settings WHERE key = 'enroll_profile'"), value);
  }
}

TEST_F(SecretsTest, PassStopsAtTheFirstFailure) {
  RunSql(path_, kPlainFixture);
  // A trigger that refuses the update of the tracker tokens.
  RunSql(path_, R"sql(
    CREATE TRIGGER refuse BEFORE UPDATE ON tracker_config
    BEGIN SELECT RAISE(ABORT, 'tracker locked'); END;)sql");
  store_->SetSecretKey(kKeyA);
  auto st = store_->EncryptExistingSecrets(ctx_);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("tracker locked"), std::string::npos) << st.error().text();
  // Places before the failure are sealed, places after are untouched.
  EXPECT_TRUE(IsSealed(Column("SELECT token FROM forge_config WHERE project = 'p1'")));
  EXPECT_EQ(Column("SELECT token FROM tracker_config WHERE project = 'p1'"), "tr-plain");
  EXPECT_EQ(Column("SELECT api_token FROM jira_config WHERE project = 'p1'"), "jira-plain");

  // Without a random source nothing is written in plain or half-sealed.
  RunSql(path_, "DROP TRIGGER refuse;");
  SecretsTestPeer(*store_).FailRandom();
  auto no_random = store_->EncryptExistingSecrets(ctx_);
  ASSERT_FALSE(no_random.has_value());
  EXPECT_EQ(Column("SELECT token FROM tracker_config WHERE project = 'p1'"), "tr-plain");
}

}  // namespace
}  // namespace kelvo::store
