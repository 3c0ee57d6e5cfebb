/*
 * Exercises the store's account and token functions against a fresh database file per test, with a
 * fake clock that starts at kStart. Most checks go through Store's methods and compare results and
 * exact error text. Some open the file through a second connection (Column, RunSql, Dump) to
 * inspect what was stored, or to change rows without the store's revocation logic. Small fixture
 * helpers cover the common steps: making an account, minting an 8-hour session and reading
 * Authenticate's outcome as text.
 */
#include "store/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "store/store.h"
#include "store/test_util.h"

namespace kelvo::store::accounts_test {
namespace {

using testing::RunSql;
using testing::ScratchDir;

// A fixed Unix second, so creation times and expiries can be compared exactly; tests move the
// clock forward from it.
constexpr int64_t kStart = 1700000000;

// Every valid password costs one bcrypt hash at cost 10 (tens of
// milliseconds): each test creates only the accounts it needs, and builds
// listing fixtures with plain SQL.
class AccountsTest : public ::testing::Test {
 protected:
  // Each test gets its own file in a fresh scratch directory. The store is opened with clock_, and
  // the tests expect its timestamps to follow that clock.
  void SetUp() override {
    clock_.SetUnix(kStart);
    auto s = testing::OpenStore(path_, &clock_);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }

  // Opens a separate connection to the same file, so it sees only committed data. A query error
  // comes back as text instead of failing the test, so EXPECT_EQ shows the mismatch.
  std::string Column(const std::string& sql) {
    sqlite::Conn db(path_);
    auto row = db.QueryRow(sql);
    return row ? (*row)[0].AsText() : "error: " + row.error().text();
  }

  // Uses "password1" (9 bytes, past the 8-byte minimum). On failure it records the error and
  // returns an empty Account, so the test can carry on.
  record::Account MustCreate(const char* username, const char* role) {
    auto a = store_->CreateAccount(ctx_, username, "password1", "", role, "");
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a.value_or(record::Account{});
  }

  // 28800 seconds is 8 hours. Returns an empty string on failure.
  std::string MustSession(const record::Account& a) {
    auto s = store_->CreateSessionToken(ctx_, a, 28800);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? s->token : "";
  }

  // The error text of Authenticate, or "ok <role>".
  std::string AuthText(const std::string& token) {
    auto p = store_->Authenticate(ctx_, token);
    return p ? "ok " + p->role : p.error().text();
  }

  ScratchDir dir_;
  std::string path_ = dir_.File("kelvo.db");
  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(AccountsTest, CreateAccountRefusals) {
  struct Case {
    std::string username, password, role, want;
  };
  // U+3000 counts as white space, so the first username trims to nothing. The fourth case has both
  // a short password and a bad role, and shows that the password is checked first. "Admin" is
  // refused because roles are compared as given, not lower-cased.
  const Case cases[] = {
      {" \t\u3000", "password1", "", "username is required"},
      {"bob", "1234567", "", "password must be at least 8 characters"},
      {"bob", "\u00e9\u00e9\u00e9", "",
       "password must be at least 8 characters"},  // 6 bytes
      {"bob", "1234567", "bogus",
       "password must be at least 8 characters"},  // order
      {"bob", "password1", "Admin",
       "invalid role \"Admin\" (want user|runner|admin)"},
      {"bob", std::string(73, 'p'), "",
       "hash password: bcrypt: password length exceeds 72 bytes"},
      {"bob", std::string("pass\0word1", 10), "",
       "hash password: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto a =
        store_->CreateAccount(ctx_, c.username, c.password, "", c.role, "");
    ASSERT_FALSE(a.has_value()) << c.want;
    EXPECT_EQ(a.error().text(), c.want);
  }
  // None of the refusals leaves a row behind.
  EXPECT_EQ(store_->CountAccounts(ctx_).value_or(-1), 0);
}

TEST_F(AccountsTest, UsernamesAreTrimmedAndLowerCased) {
  // 8 bytes in 4 characters: bytes are counted.
  auto a =
      store_->CreateAccount(ctx_, "  \u00c4DA.Smith\t",
                            "\u00e9\u00e9\u00e9\u00e9", "Ada S.", "", "proj-1");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->username, "\u00e4da.smith");
  EXPECT_EQ(a->role, "user");
  EXPECT_EQ(a->display_name, "Ada S.");
  EXPECT_EQ(a->project, "proj-1");
  EXPECT_EQ(a->created, kStart);
  EXPECT_FALSE(a->disabled);
  EXPECT_EQ(a->id.size(), 16u);
  // A bcrypt hash of version 2a at cost 10 begins with these 7 characters.
  EXPECT_EQ(Column("SELECT substr(pass_hash, 1, 7) FROM accounts"), "$2a$10$");

  // A lookup by a differently cased and padded name still finds the row.
  auto by_name = store_->AccountByUsername(ctx_, "\u00c4DA.SMITH ");
  ASSERT_TRUE(by_name.has_value());
  ASSERT_TRUE(by_name->has_value());
  EXPECT_EQ((*by_name)->id, a->id);
  auto by_id = store_->GetAccount(ctx_, a->id);
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->username, "\u00e4da.smith");
  auto missing = store_->GetAccount(ctx_, "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto login =
      store_->VerifyLogin(ctx_, "\u00e4DA.smith ", "\u00e9\u00e9\u00e9\u00e9");
  ASSERT_TRUE(login.has_value()) << login.error().text();
  EXPECT_EQ(login->id, a->id);

  // The duplicate differs only in case, so it clashes after normalizing. The message shows the
  // normalized name.
  auto dup =
      store_->CreateAccount(ctx_, "\u00c4da.smith", "password1", "", "", "");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "username \"\u00e4da.smith\" is taken");
}

// Carol is disabled through the store before the loop. The NUL and 72-byte cases start with
// alice's right password, so only the bytes after it differ.
TEST_F(AccountsTest, EveryLoginRefusalIsTheSame) {
  MustCreate("alice", "user");
  auto carol = MustCreate("carol", "user");
  ASSERT_TRUE(store_->SetAccountDisabled(ctx_, carol.id, true));
  struct Case {
    const char* why;
    std::string username, password;
  };
  const Case cases[] = {
      {"unknown user", "mallory", "password1"},
      {"wrong password", "alice", "password2"},
      {"disabled account", "carol", "password1"},
      {"bytes after a NUL", "alice", std::string("password1\0x", 11)},
      {"past 72 bytes", "alice", "password1" + std::string(70, 'x')},
  };
  for (const auto& c : cases) {
    auto a = store_->VerifyLogin(ctx_, c.username, c.password);
    ASSERT_FALSE(a.has_value()) << c.why;
    EXPECT_TRUE(base::Is(a.error(), ErrInvalidLogin)) << c.why;
    EXPECT_EQ(a.error().text(), "invalid username or password") << c.why;
  }
}

// The two threads sign up "Dup" and "dup ", which normalize to the same name. Exactly one may
// succeed, and the other must get the uniqueness refusal. The mutex guards refusal, which only the
// losing thread writes.
TEST_F(AccountsTest, SimultaneousSignUpsMakeOneAccount) {
  std::atomic<int> ok{0};
  std::string refusal;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto a = store_->CreateAccount(ctx_, i == 0 ? "Dup" : "dup ", "password1",
                                     "", "", "");
      if (a) {
        ++ok;
      } else {
        std::lock_guard<std::mutex> lock(mu);
        refusal = a.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refusal, "username \"dup\" is taken");
  EXPECT_EQ(store_->CountAccounts(ctx_).value_or(-1), 1);
}

TEST_F(AccountsTest, ApiTokens) {
  // An empty role is refused for API tokens; only CreateAccount maps an empty role to "user".
  auto bad = store_->CreateToken(ctx_, "ci", "", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid role \"\" (want user|runner|admin)");

  auto t = store_->CreateToken(ctx_, "ci", "runner", "proj-1");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // 68 = 4-character prefix + 64 lower-case hex digits from 32 random bytes.
  ASSERT_EQ(t->token.size(), 68u);
  EXPECT_EQ(t->token.substr(0, 4), "klv_");
  EXPECT_EQ(t->token.find_first_not_of("0123456789abcdef", 4),
            std::string::npos);
  // Only the digest is kept, and nothing else holds the token.
  EXPECT_EQ(Column("SELECT hash FROM auth_tokens"), base::Sha256Hex(t->token));
  // Dump renders the whole database, and the hex part of the token must appear nowhere in it.
  EXPECT_EQ(testing::Dump(path_).find(t->token.substr(4)), std::string::npos);

  auto p = store_->Authenticate(ctx_, t->token);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->id, t->id);
  EXPECT_EQ(p->name, "ci");
  EXPECT_EQ(p->role, "runner");
  EXPECT_EQ(p->project, "proj-1");
  EXPECT_EQ(p->expires, 0);
  EXPECT_EQ(p->account, "");

  // Each variant must miss: upper-cased hex, another prefix, no prefix, a trailing space, and an
  // empty string. Each hashes to a digest that has no row.
  std::string upper = t->token;
  for (size_t i = 4; i < upper.size(); ++i)
    upper[i] = static_cast<char>(toupper(upper[i]));
  for (const std::string& other :
       {upper, "kvx_" + t->token.substr(4), t->token.substr(4), t->token + " ",
        std::string()}) {
    EXPECT_EQ(AuthText(other), "invalid token") << other;
  }

  // Ten years later the token still passes, because its expires is 0.
  clock_.SetUnix(kStart + 10 * 365 * 86400);  // API tokens never expire
  EXPECT_EQ(AuthText(t->token), "ok runner");

  // After revocation the same token reports "token revoked" instead of "invalid token". Revoking
  // it again still succeeds, and an unknown id yields ErrNoRows itself.
  ASSERT_TRUE(store_->RevokeToken(ctx_, t->id));
  EXPECT_EQ(AuthText(t->token), "token revoked");
  EXPECT_TRUE(store_->RevokeToken(ctx_, t->id)) << "revoking twice is no error";
  auto unknown = store_->RevokeToken(ctx_, "0000000000000000");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().SameAs(ErrNoRows)) << unknown.error().text();
}

TEST_F(AccountsTest, SessionExpiryAndRevocation) {
  auto a = MustCreate("Erin", "runner");
  record::Account no_role = a;
  no_role.role = "";
  // An account whose role fails validation gets no session. The message is the shorter one
  // CreateSessionToken writes.
  auto bad = store_->CreateSessionToken(ctx_, no_role, 60);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid role \"\"");

  auto s = store_->CreateSessionToken(ctx_, a, 28800);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->expires, kStart + 28800);
  // The session's name is the normalized username, so "Erin" reads back as "erin".
  auto p = store_->Authenticate(ctx_, s->token);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->name, "erin");
  EXPECT_EQ(p->role, "runner");
  EXPECT_EQ(p->account, a.id);
  EXPECT_EQ(p->expires, kStart + 28800);

  // One second before expiry still passes. The expiry second fails, since Authenticate refuses
  // once now >= expires.
  clock_.SetUnix(kStart + 28799);
  EXPECT_EQ(AuthText(s->token), "ok runner");
  clock_.SetUnix(kStart + 28800);  // the expiry second itself is past
  auto expired = store_->Authenticate(ctx_, s->token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(base::Is(expired.error(), ErrSessionExpired));
  EXPECT_EQ(expired.error().text(), "session expired");

  // The session is now both expired and revoked.
  ASSERT_TRUE(store_->RevokeToken(ctx_, p->id));
  EXPECT_EQ(AuthText(s->token), "token revoked");  // revocation is told first
}

TEST_F(AccountsTest, AccountChangesEndItsSessions) {
  auto a = MustCreate("frank", "runner");
  // This admin API token belongs to no account and must survive the account's deletion below.
  auto api = store_->CreateToken(ctx_, "ci", "admin", "");
  ASSERT_TRUE(api.has_value());

  // A promotion keeps the session at the role it was minted with.
  std::string s1 = MustSession(a);
  ASSERT_TRUE(store_->SetAccountRole(ctx_, a.id, "admin"));
  EXPECT_EQ(AuthText(s1), "ok runner");
  // A demotion ends it.
  ASSERT_TRUE(store_->SetAccountRole(ctx_, a.id, "user"));
  EXPECT_EQ(AuthText(s1), "token revoked");
  a.role = "user";

  // Disabling ends the sessions for good, also once enabled again.
  std::string s2 = MustSession(a);
  EXPECT_EQ(AuthText(s2), "ok user");
  ASSERT_TRUE(store_->SetAccountDisabled(ctx_, a.id, true));
  // The second update matches the row even though nothing changes, so it succeeds.
  ASSERT_TRUE(store_->SetAccountDisabled(ctx_, a.id, true))
      << "same value still matches";
  EXPECT_EQ(AuthText(s2), "token revoked");
  // Re-enabling does not bring s2 back, because its revoked flag stays set.
  ASSERT_TRUE(store_->SetAccountDisabled(ctx_, a.id, false));
  EXPECT_EQ(AuthText(s2), "token revoked");

  std::string s3 = MustSession(a);
  EXPECT_EQ(AuthText(s3), "ok user");
  // DeleteAccount revokes the account's sessions before removing the row.
  ASSERT_TRUE(store_->DeleteAccount(ctx_, a.id));
  EXPECT_EQ(AuthText(s3), "token revoked");
  EXPECT_EQ(AuthText(api->token), "ok admin")
      << "API tokens belong to no account";

  // The second delete finds no row. The error wraps ErrNoRows with the id quoted, and IsNotFound
  // sees through the wrapping.
  auto again = store_->DeleteAccount(ctx_, a.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsNotFound(again.error()));
  EXPECT_EQ(
      again.error().text(),
      base::Sprintf("delete account %q: sql: no rows in result set", a.id));
  auto role = store_->SetAccountRole(ctx_, "nope", "user");
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().text(),
            "set account role \"nope\": sql: no rows in result set");
  auto dis = store_->SetAccountDisabled(ctx_, "nope", true);
  ASSERT_FALSE(dis.has_value());
  EXPECT_EQ(dis.error().text(),
            "set account disabled \"nope\": sql: no rows in result set");
  // The role is validated before the id is looked up, so the invalid role is what gets reported.
  auto empty_role = store_->SetAccountRole(ctx_, "nope", "");
  ASSERT_FALSE(empty_role.has_value());
  EXPECT_EQ(empty_role.error().text(),
            "invalid role \"\" (want user|runner|admin)");
}

// Changes made without revoking (as by a login racing an administrator, or
// another writer of the file) still end the account's sessions, because
// Authenticate checks the account of a session token.
TEST_F(AccountsTest, SessionFollowsItsAccountRow) {
  // Each change is made with plain SQL on another connection, so no revocation runs and only the
  // account join in Authenticate notices. Undoing the change brings the session back, since
  // revoked was never set. Changing the id breaks the join just as a missing row would.
  auto a = MustCreate("gina", "admin");
  std::string s = MustSession(a);
  struct Case {
    std::string change, undo;
  };
  const Case cases[] = {
      {"UPDATE accounts SET disabled = 1", "UPDATE accounts SET disabled = 0"},
      {"UPDATE accounts SET role = 'runner'",
       "UPDATE accounts SET role = 'admin'"},
      {"UPDATE accounts SET id = 'moved'",
       "UPDATE accounts SET id = '" + a.id + "'"},
  };
  for (const auto& c : cases) {
    RunSql(path_, c.change);
    EXPECT_EQ(AuthText(s), "token revoked") << c.change;
    RunSql(path_, c.undo);
    EXPECT_EQ(AuthText(s), "ok admin") << c.undo;
  }
}

TEST_F(AccountsTest, ListsAndCounts) {
  auto tokens = store_->ListTokens(ctx_);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_TRUE(tokens->empty());
  EXPECT_EQ(store_->CountAdminTokens(ctx_).value_or(-1), 0);

  // Rows are inserted with SQL, so no bcrypt hash is needed. Account "zed" has disabled = 2, t1 is
  // a revoked admin API token, and t2 is an admin session of account "2" that expired at 11.
  RunSql(
      path_,
      "INSERT INTO accounts (id, username, pass_hash, role, created, disabled) "
      "VALUES "
      "('1', 'zed', 'x', 'user', 5, 2), ('2', '\u00e4da', 'x', 'admin', 6, 1), "
      "('3', 'bob', 'x', 'runner', 7, 0), ('4', 'Bob', 'x', 'user', 8, 0);"
      "INSERT INTO auth_tokens (id, name, hash, role, created, revoked, "
      "expires, account) "
      "VALUES ('t3', 'late', 'h3', 'admin', 20, 0, 0, ''), "
      "('t1', 'first', 'h1', 'admin', 10, 1, 0, ''), "
      "('t2', 'second', 'h2', 'admin', 10, 0, 11, '2');");
  auto accounts = store_->ListAccounts(ctx_);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().text();
  std::vector<std::string> names;
  for (const auto& a : *accounts) names.push_back(a.username);
  // Byte-wise order puts "B" before "b", and the two-byte "ä" after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"Bob", "bob", "zed", "\u00e4da"}));
  EXPECT_FALSE((*accounts)[2].disabled) << "only 1 reads as disabled";
  EXPECT_TRUE((*accounts)[3].disabled);
  EXPECT_EQ(store_->CountAccounts(ctx_).value_or(-1), 4);

  tokens = store_->ListTokens(ctx_);
  ASSERT_TRUE(tokens.has_value());
  std::vector<std::string> ids;
  for (const auto& t : *tokens) ids.push_back(t.id);
  // t1 and t2 share created 10 and keep their insertion order through rowid; t3 at 20 comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE((*tokens)[0].revoked);
  EXPECT_EQ((*tokens)[1].created, 10);
  // The expired admin session counts; the revoked token does not.
  EXPECT_EQ(store_->CountAdminTokens(ctx_).value_or(-1), 2);
  ASSERT_TRUE(store_->RevokeToken(ctx_, "t3"));
  // Revoking t3 leaves only the expired session t2.
  EXPECT_EQ(store_->CountAdminTokens(ctx_).value_or(-1), 1);

  // An empty account id names no session: API tokens stay live.
  EXPECT_EQ(store_->RevokeAccountTokens(ctx_, "").value_or(-1), 0);
  // t2 is the only live session of account "2". The repeat call finds it already revoked, so it
  // revokes 0.
  EXPECT_EQ(store_->RevokeAccountTokens(ctx_, "2").value_or(-1), 1);
  EXPECT_EQ(store_->RevokeAccountTokens(ctx_, "2").value_or(-1), 0);
}

}  // namespace
}  // namespace kelvo::store::accounts_test
