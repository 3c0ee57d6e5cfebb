// Accounts, API and session tokens, and login. Passwords are hashed and
// checked with the connection free (password.h); tokens are looked up by
// the hex SHA-256 of their text.

#include "store/accounts.h"

#include <unicode/uchar.h>

#include "base/crypto.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"
#include "record/role.h"
#include "store/password.h"
#include "store/store.h"

namespace kelvo::store {

// VerifyLogin and Authenticate return these unwrapped, so callers see exactly the text written
// here.
const base::Error ErrInvalidLogin("invalid username or password");
const base::Error ErrInvalidToken("invalid token");
const base::Error ErrTokenRevoked("token revoked");
const base::Error ErrSessionExpired("session expired");
// The tests expect CreateAccount to report a 73-byte password with this text behind "hash
// password: ".
const base::Error ErrPasswordTooLong(
    "bcrypt: password length exceeds 72 bytes");
const base::Error ErrPasswordHasNUL("password contains a NUL byte");

namespace {

// Counted in bytes, not characters: three "é" (6 bytes) are refused and four (8 bytes) are
// accepted. Only CreateAccount applies this check.
constexpr size_t kMinPasswordBytes = 8;
// 32 random bytes become 64 hex digits, so with the 4-byte prefix every token is 68 characters.
constexpr size_t kTokenSecretBytes = 32;
// The prefix is part of the hashed text. A token presented without it, or with another prefix,
// hashes to a different digest and is not found.
constexpr char kTokenPrefix[] = "klv_";

// Trimmed of white space at both ends, then lower-cased code point by code
// point (invalid UTF-8 bytes become U+FFFD).
std::string normalizeUsername(std::string_view username) {
  // Every path that stores or looks up a username goes through here. So "  ÄDA.Smith\t" and
  // "äDA.smith " both reach the row stored as "äda.smith".
  std::string_view s = base::TrimSpace(username);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t width = 0;
    // width is the number of bytes this code point took; removing that many bytes advances the
    // loop to the next code point.
    char32_t r = base::DecodeRune(s, &width);
    base::AppendRune(&out,
                     static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    s.remove_prefix(width);
  }
  return out;
}

// Only this digest is stored and searched. Equal tokens give equal digests, so the digest column
// serves as the lookup key while the token text is kept nowhere.
std::string hashSecret(std::string_view token) {
  return base::Sha256Hex(token);
}

base::Result<std::string> newToken() {
  // If random bytes cannot be had, the error is wrapped and returned and no token is made.
  auto secret = base::RandomBytes(kTokenSecretBytes);
  if (!secret) return base::Fail("generate secret: %w", secret.error());
  return kTokenPrefix + base::HexEncode(*secret);
}

// The column order fixes the indexes scanAccount reads (0 to 6). VerifyLogin appends pass_hash as
// index 7.
constexpr char kAccountColumns[] =
    "id, username, display_name, role, project, created, disabled";

// Only a disabled value of exactly 1 reads as disabled; a stored 2 yields false.
record::Account scanAccount(const sqlite::Row& r) {
  record::Account a;
  a.id = r[0].AsText();
  a.username = r[1].AsText();
  a.display_name = r[2].AsText();
  a.role = r[3].AsText();
  a.project = r[4].AsText();
  a.created = r[5].AsInt();
  a.disabled = r[6].AsInt() == 1;
  return a;
}

// Shared by CreateAccount, SetAccountRole and CreateToken. CreateSessionToken writes its own
// shorter message.
base::Error invalidRole(std::string_view role) {
  return base::Errorf("invalid role %q (want user|runner|admin)", role);
}

// Session tokens of one account that are still live. API tokens carry an
// empty account and never match.
constexpr char kRevokeSessions[] =
    "UPDATE auth_tokens SET revoked = 1 WHERE account = ? AND account <> '' "
    "AND revoked = 0";

}  // namespace

// Checks run in a fixed order before any hashing or write: username, password length, role, then
// hashing. So a short password with a bad role reports the password. An empty role becomes "user".
base::Result<record::Account> Store::CreateAccount(
    const base::Context& ctx, std::string_view username,
    std::string_view password, std::string_view display_name,
    std::string_view role, std::string_view project) {
  record::Account a;
  a.username = normalizeUsername(username);
  // A username made only of white space normalizes to empty and is refused here.
  if (a.username.empty()) return base::Fail("username is required");
  if (password.size() < kMinPasswordBytes) {
    return base::Fail("password must be at least 8 characters");
  }
  a.role = role.empty() ? "user" : std::string(role);
  if (!record::ValidRole(a.role)) return base::Unexpected(invalidRole(a.role));
  // Hashing comes after the cheap checks, so refused input costs no hash. Its own refusals (too
  // long, NUL byte) come back wrapped as "hash password: ...".
  auto hash = HashPassword(password);
  if (!hash) return base::Fail("hash password: %w", hash.error());

  a.id = genID();
  a.display_name = display_name;
  a.project = project;
  a.created = unixNow();
  auto r = Exec(ctx,
                "INSERT INTO accounts (id, username, pass_hash, display_name, "
                "role, project, "
                "created, disabled) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                a.id, a.username, *hash, a.display_name, a.role, a.project,
                a.created);
  if (!r) {
    // Duplicates are caught by the database's uniqueness rule at insert, not by an earlier lookup.
    // So two simultaneous sign-ups for one name still end with one row and one "is taken" refusal.
    // The failure is recognized by the word UNIQUE in the error text.
    if (r.error().text().find("UNIQUE") != std::string::npos) {
      return base::Fail("username %q is taken", a.username);
    }
    return base::Fail("create account: %w", r.error());
  }
  return a;
}

base::Result<record::Account> Store::VerifyLogin(const base::Context& ctx,
                                                 std::string_view username,
                                                 std::string_view password) {
  // The unknown-name and disabled paths call SpendPasswordCheck, and the last path calls
  // PasswordMatches, so every refusal passes the password through a check. Database errors other
  // than not-found pass through unchanged.
  auto row = QueryRow(ctx,
                      std::string("SELECT ") + kAccountColumns +
                          ", pass_hash FROM accounts WHERE username = ?",
                      normalizeUsername(username));
  if (!row) {
    if (!IsNotFound(row.error())) return base::Unexpected(row.error());
    SpendPasswordCheck(password);
    return base::Unexpected(ErrInvalidLogin);
  }
  // The connection is free again here: the check below is slow.
  if ((*row)[6].AsInt() != 0) {
    // Any nonzero disabled value (column 6) lands here.
    SpendPasswordCheck(password);
    return base::Unexpected(ErrInvalidLogin);
  }
  // pass_hash is column 7. A password that differs only after a NUL byte or past 72 bytes also
  // fails to match, as the tests show.
  if (!PasswordMatches((*row)[7].AsText(), password))
    return base::Unexpected(ErrInvalidLogin);
  // scanAccount reads only columns 0 to 6, so the hash is not copied into the result.
  return scanAccount(*row);
}

base::Result<int64_t> Store::CountAccounts(const base::Context& ctx) {
  auto row = QueryRow(ctx, "SELECT COUNT(*) FROM accounts");
  if (!row) return base::Fail("count accounts: %w", row.error());
  return (*row)[0].AsInt();
}

base::Status Store::SetAccountDisabled(const base::Context& ctx,
                                       std::string_view id, bool disabled) {
  // The update and the revocation share one transaction, so both land or neither does.
  // rows_affected counts rows matched by id, so setting the value the row already has still
  // succeeds; only an unknown id gives ErrNoRows.
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("set account disabled: %w", tx.error());
  auto r = tx->Exec("UPDATE accounts SET disabled = ? WHERE id = ?",
                    disabled ? 1 : 0, id);
  if (!r) return base::Fail("set account disabled: %w", r.error());
  if (r->rows_affected == 0)
    return base::Fail("set account disabled %q: %w", id, ErrNoRows);
  // A disabled account's sessions end now, and stay ended if it is enabled
  // again.
  if (disabled) {
    if (auto rv = tx->Exec(kRevokeSessions, id); !rv) {
      return base::Fail("set account disabled: %w", rv.error());
    }
  }
  if (auto st = tx->Commit(); !st)
    return base::Fail("set account disabled: %w", st.error());
  return base::Ok();
}

base::Status Store::SetAccountRole(const base::Context& ctx,
                                   std::string_view id, std::string_view role) {
  // The role is checked before the transaction opens, so an invalid role is reported even for an
  // unknown id.
  if (!record::ValidRole(role)) return base::Unexpected(invalidRole(role));
  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("set account role: %w", tx.error());
  // The old role is read inside the same transaction as the update, so the rank comparison below
  // sees the value being replaced.
  auto old = tx->QueryRow("SELECT role FROM accounts WHERE id = ?", id);
  if (!old) {
    if (IsNotFound(old.error()))
      return base::Fail("set account role %q: %w", id, ErrNoRows);
    return base::Fail("set account role: %w", old.error());
  }
  auto r = tx->Exec("UPDATE accounts SET role = ? WHERE id = ?", role, id);
  if (!r) return base::Fail("set account role: %w", r.error());
  if (r->rows_affected == 0)
    return base::Fail("set account role %q: %w", id, ErrNoRows);
  // Sessions carry the role they were minted with: a demotion must not
  // leave them working at the old rank. A promotion leaves them as they are.
  if (record::RoleRank(role) < record::RoleRank((*old)[0].AsText())) {
    // For example, runner to admin leaves the sessions alone, while admin to user revokes them.
    if (auto rv = tx->Exec(kRevokeSessions, id); !rv) {
      return base::Fail("set account role: %w", rv.error());
    }
  }
  if (auto st = tx->Commit(); !st)
    return base::Fail("set account role: %w", st.error());
  return base::Ok();
}

base::Status Store::DeleteAccount(const base::Context& ctx,
                                  std::string_view id) {
  // Sessions are revoked in a separate statement before the delete. Authenticate would refuse them
  // anyway once the row is gone, because its join finds no account.
  if (auto n = RevokeAccountTokens(ctx, id); !n)
    return base::Unexpected(n.error());
  auto r = Exec(ctx, "DELETE FROM accounts WHERE id = ?", id);
  if (!r) return base::Fail("delete account: %w", r.error());
  if (r->rows_affected == 0)
    return base::Fail("delete account %q: %w", id, ErrNoRows);
  return base::Ok();
}

base::Result<int64_t> Store::RevokeAccountTokens(const base::Context& ctx,
                                                 std::string_view id) {
  // Returns how many live sessions were revoked. An empty id matches nothing because of the
  // account <> '' guard, and a second call returns 0.
  auto r = Exec(ctx, kRevokeSessions, id);
  if (!r) return base::Fail("revoke account tokens: %w", r.error());
  return r->rows_affected;
}

base::Result<std::vector<record::Account>> Store::ListAccounts(
    const base::Context& ctx) {
  // ORDER BY username uses SQLite's default byte-wise comparison, so "Bob" sorts before "bob" and
  // "zed" before "äda".
  auto rows = Query(ctx, std::string("SELECT ") + kAccountColumns +
                             " FROM accounts ORDER BY username");
  if (!rows) return base::Fail("list accounts: %w", rows.error());
  std::vector<record::Account> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanAccount(r));
  return out;
}

base::Result<std::optional<record::Account>> Store::GetAccount(
    const base::Context& ctx, std::string_view id) {
  auto row = QueryRow(
      ctx,
      std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE id = ?",
      id);
  if (!row) {
    // A missing id is an empty optional, not an error; only other database failures are errors.
    if (IsNotFound(row.error())) return std::optional<record::Account>();
    return base::Fail("get account: %w", row.error());
  }
  return scanAccount(*row);
}

base::Result<std::optional<record::Account>> Store::AccountByUsername(
    const base::Context& ctx, std::string_view username) {
  // The name is normalized the way CreateAccount stored it, so case and surrounding white space do
  // not matter.
  auto row = QueryRow(ctx,
                      std::string("SELECT ") + kAccountColumns +
                          " FROM accounts WHERE username = ?",
                      normalizeUsername(username));
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::Account>();
    return base::Fail("account by username: %w", row.error());
  }
  return scanAccount(*row);
}

base::Result<Store::NewToken> Store::CreateToken(const base::Context& ctx,
                                                 std::string_view name,
                                                 std::string_view role,
                                                 std::string_view project) {
  // API tokens get no expiry and no account, which Authenticate reads back as expires 0 and an
  // empty account. So they never expire and no account change revokes them. The returned text is
  // the only copy of the token.
  if (!record::ValidRole(role)) return base::Unexpected(invalidRole(role));
  auto token = newToken();
  if (!token) return base::Unexpected(token.error());
  NewToken out{genID(), std::move(*token)};
  auto r = Exec(ctx,
                "INSERT INTO auth_tokens (id, name, hash, role, project, "
                "created, revoked) "
                "VALUES (?, ?, ?, ?, ?, ?, 0)",
                out.id, name, hashSecret(out.token), role, project, unixNow());
  if (!r) return base::Fail("create token: %w", r.error());
  return out;
}

base::Result<Store::SessionToken> Store::CreateSessionToken(
    const base::Context& ctx, const record::Account& account,
    int64_t ttl_seconds) {
  if (!record::ValidRole(account.role))
    return base::Fail("invalid role %q", account.role);
  auto token = newToken();
  if (!token) return base::Unexpected(token.error());
  const int64_t now = unixNow();
  // Expiry is now plus ttl_seconds, e.g. 1700000000 + 28800 = 1700028800. Name, role and project
  // are copied from the account; Authenticate later compares the account's current role with this
  // stored one.
  SessionToken out{std::move(*token), now + ttl_seconds};
  auto r = Exec(ctx,
                "INSERT INTO auth_tokens (id, name, hash, role, project, "
                "created, revoked, "
                "expires, account) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)",
                genID(), account.username, hashSecret(out.token), account.role,
                account.project, now, out.expires, account.id);
  if (!r) return base::Fail("create session token: %w", r.error());
  return out;
}

base::Result<record::Principal> Store::Authenticate(const base::Context& ctx,
                                                    std::string_view token) {
  // The lookup is by digest, so an altered, re-cased, unprefixed or padded token finds no row.
  const std::string digest = hashSecret(token);
  auto row = QueryRow(
      ctx,
      "SELECT t.id, t.name, t.role, t.project, t.revoked, t.expires, "
      "t.account, "
      "t.hash, a.id IS NOT NULL, COALESCE(a.disabled, 0), COALESCE(a.role, '') "
      "FROM auth_tokens t LEFT JOIN accounts a "
      "ON t.account <> '' AND a.id = t.account WHERE t.hash = ?",
      digest);
  if (!row) {
    if (IsNotFound(row.error())) return base::Unexpected(ErrInvalidToken);
    return base::Unexpected(row.error());
  }
  const sqlite::Row& r = *row;
  // The stored hash is compared again, in constant time, with the digest that selected the row.
  if (!base::ConstantTimeEqual(r[7].AsText(), digest))
    return base::Unexpected(ErrInvalidToken);
  record::Principal p;
  p.id = r[0].AsText();
  p.name = r[1].AsText();
  p.role = r[2].AsText();
  p.project = r[3].AsText();
  p.expires = r[5].AsInt();
  p.account = r[6].AsText();
  // Checks run in this order: revoked, then account state, then expiry. So a session that is both
  // revoked and expired reports "token revoked".
  if (r[4].AsInt() != 0) return base::Unexpected(ErrTokenRevoked);
  // A session lives no longer than its account stays present, enabled and
  // at least at the rank the session was minted with, whatever the order in
  // which a login and an administrator's change happened to run.
  if (!p.account.empty() &&
      (!r[8].AsBool() || r[9].AsInt() != 0 ||
       record::RoleRank(r[10].AsText()) < record::RoleRank(p.role))) {
    return base::Unexpected(ErrTokenRevoked);
  }
  // expires 0 means no expiry. The expiry second itself counts as past: with expires 1700028800,
  // now 1700028799 passes and 1700028800 fails.
  if (p.expires != 0 && unixNow() >= p.expires)
    return base::Unexpected(ErrSessionExpired);
  return p;
}

base::Result<std::vector<record::TokenInfo>> Store::ListTokens(
    const base::Context& ctx) {
  // Ties in created keep insertion order through rowid, so two tokens created at 10 list in the
  // order they were inserted.
  auto rows =
      Query(ctx,
            "SELECT id, name, role, project, created, revoked FROM auth_tokens "
            "ORDER BY created, rowid");
  if (!rows) return base::Fail("list tokens: %w", rows.error());
  std::vector<record::TokenInfo> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText(),
                   r[4].AsInt(), r[5].AsInt() != 0});
  }
  return out;
}

base::Status Store::RevokeToken(const base::Context& ctx, std::string_view id) {
  // Revoking an already revoked token still matches its row and succeeds; only an unknown id
  // returns ErrNoRows, unwrapped.
  auto r = Exec(ctx, "UPDATE auth_tokens SET revoked = 1 WHERE id = ?", id);
  if (!r) return base::Fail("revoke token: %w", r.error());
  if (r->rows_affected == 0) return base::Unexpected(ErrNoRows);
  return base::Ok();
}

base::Result<int64_t> Store::CountAdminTokens(const base::Context& ctx) {
  // Counts API tokens and sessions alike, expired or not; only revoked rows are left out.
  auto row = QueryRow(
      ctx,
      "SELECT COUNT(*) FROM auth_tokens WHERE role = 'admin' AND revoked = 0");
  if (!row) return base::Unexpected(row.error());
  return (*row)[0].AsInt();
}

}  // namespace kelvo::store
