/*
 * Wraps the SQLite C API for one connection that opens lazily, on the first statement that needs
 * it. Each statement goes through the same steps: Prepare looks up or compiles a cached statement,
 * Bind attaches the Arg values, Run steps to completion, and StmtReset rewinds the statement on
 * every exit. Run turns each column into a Value that precomputes its integer, float and text
 * forms, so the accessors only read fields. Transaction issues BEGIN IMMEDIATE, COMMIT and
 * ROLLBACK through Exec, and the journal hook counts WAL commits on the same connection.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/format.h"

namespace kelvo::store::sqlite {

const base::Error ErrNoRows("sql: no rows in result set");
const base::Error ErrClosed("sql: database is closed");

// Matches extended codes too, because code holds rc & 0xff; for example, SQLITE_CONSTRAINT_UNIQUE
// masks down to SQLITE_CONSTRAINT.
bool SqliteErrorDetail::IsConstraint() const {
  return code == SQLITE_CONSTRAINT;
}

namespace {

// Prints 15 significant digits: 0.1 gives "0.1" and 1e20 gives "1e+20", but a double that needs 17
// digits loses precision in its text form.
std::string FloatText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// The leading number of a text, the way SQLite converts TEXT to numbers.
double TextToFloat(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Accepts strtoll's result when it consumed at least one character and stopped somewhere other
// than at '.', 'e' or 'E'. Otherwise it falls back to strtod and truncates. Examples: "42abc"
// gives 42, "3.9" gives 3, "1e3" gives 1000, and "" or "abc" give 0.
int64_t TextToInt(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() && (*end == '\0' || (*end != '.' && *end != 'e' && *end != 'E'))) {
    return v;
  }
  double d = TextToFloat(s);
  // NaN maps to 0, values at or beyond ±2^63 saturate to the int64 limits, and everything else
  // truncates toward zero.
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// Stores all three forms up front; the double rounds for magnitudes above 2^53.
Value Value::Int(int64_t v) {
  Value out;
  out.type_ = Type::kInt;
  out.i_ = v;
  out.f_ = static_cast<double>(v);
  out.s_ = std::to_string(v);
  return out;
}

// Uses the same clamping as TextToInt, so 3.7 reads as 3, -2.5 as -2, and NaN as 0.
Value Value::Float(double v) {
  Value out;
  out.type_ = Type::kFloat;
  out.f_ = v;
  out.i_ = std::isnan(v) ? 0 : v >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max()
           : v <= -9.2233720368547758e18                  ? std::numeric_limits<int64_t>::min()
                                                          : static_cast<int64_t>(v);
  out.s_ = FloatText(v);
  return out;
}

// Parses the numeric forms once, here, instead of on every AsInt or AsFloat call.
Value Value::Text(std::string v) {
  Value out;
  out.type_ = Type::kText;
  out.s_ = std::move(v);
  out.i_ = TextToInt(out.s_);
  out.f_ = TextToFloat(out.s_);
  return out;
}

// Reuses the text conversion before changing the type, so a blob holding "12" reads as 12 through
// AsInt.
Value Value::Bytes(std::string v) {
  Value out = Text(std::move(v));
  out.type_ = Type::kBlob;
  return out;
}

int64_t Value::AsInt() const { return i_; }
double Value::AsFloat() const { return f_; }

// Relies on i_ staying 0 for NULL; this accessor is the only one that tells NULL apart from 0.
std::optional<int64_t> Value::AsOptionalInt() const {
  if (IsNull()) return std::nullopt;
  return i_;
}

Conn::Conn(std::string path) : path_(std::move(path)) {}

Conn::~Conn() { (void)Close(); }

// Checks closed_ first, so a closed Conn never reopens. FULLMUTEX serializes use of the handle
// inside SQLite.
base::Status Conn::EnsureOpen() {
  if (closed_) return base::Unexpected(ErrClosed);
  if (db() != nullptr) return base::Ok();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // SQLite may hand back a handle even when open fails. Its message is read before the handle is
  // closed, and sqlite3_close_v2 on null does nothing.
  if (rc != SQLITE_OK) {
    base::Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    auto detail = std::make_shared<SqliteErrorDetail>();
    detail->code = rc & 0xff;
    detail->extended_code = rc;
    return base::Unexpected(err.WithDetail(detail));
  }
  // With extended codes enabled, later rc values carry extended codes, which is why each detail
  // masks code with 0xff.
  sqlite3_extended_result_codes(db, 1);
  // The release store pairs with the acquire load in db(), so Interrupt on another thread sees a
  // fully opened handle.
  db_.store(db, std::memory_order_release);
  return base::Ok();
}

base::Error Conn::LastError(int rc) const {
  auto detail = std::make_shared<SqliteErrorDetail>();
  detail->code = rc & 0xff;
  detail->extended_code = rc;
  std::string text = db() != nullptr ? sqlite3_errmsg(db()) : sqlite3_errstr(rc);
  // sqlite3_errmsg describes the connection's latest failure; when a
  // statement's own code is a different one, name that instead.
  if (db() != nullptr && (sqlite3_extended_errcode(db()) & 0xff) != (rc & 0xff)) {
    text = sqlite3_errstr(rc);
  }
  return base::Error(std::move(text)).WithDetail(detail);
}

base::Status Conn::ExecScript(std::string_view sql) {
  if (auto st = EnsureOpen(); !st) return st;
  std::string text(sql);
  char* msg = nullptr;
  // sqlite3_exec runs the statements in order and stops at the first failure; statements that
  // already ran are not undone here.
  int rc = sqlite3_exec(db(), text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    base::Error err = LastError(rc);
    // Prefers sqlite3_exec's own message, which sqlite3_free must release whether or not it is
    // used.
    if (msg != nullptr) {
      auto detail = std::make_shared<SqliteErrorDetail>();
      detail->code = rc & 0xff;
      detail->extended_code = rc;
      err = base::Error(msg).WithDetail(detail);
    }
    sqlite3_free(msg);
    return base::Unexpected(err);
  }
  return base::Ok();
}

base::Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql) {
  if (auto st = EnsureOpen(); !st) return base::Unexpected(st.error());
  std::string key(sql);
  // Keys the cache on the exact text, so two spellings of one query get separate entries. Failed
  // prepares are never cached.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db(), key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return base::Unexpected(LastError(rc));
  // Text that is empty or only a comment compiles to no statement.
  if (stmt == nullptr) return base::Unexpected(base::Error("sqlite: empty statement"));
  // Only whitespace and semicolons may follow the first statement: "SELECT 1;" passes, but "SELECT
  // 1; SELECT 2" and a trailing "-- note" are rejected.
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      sqlite3_finalize(stmt);
      return base::Unexpected(base::Error("sqlite: more than one statement in one call"));
    }
  }
  cache_.emplace(std::move(key), stmt);
  return stmt;
}

base::Status Conn::Bind(sqlite3_stmt* stmt, Args args) {
  // With ?NNN parameters this count is the highest index, so the args must fill every slot up to
  // it. Binding indexes start at 1.
  int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return base::Unexpected(
        base::Errorf("sqlite: expected %d arguments, got %d", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, idx);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, idx, a.int_value());
        break;
      case Arg::Kind::kFloat:
        rc = sqlite3_bind_double(stmt, idx, a.float_value());
        break;
      // SQLite binds a null pointer as NULL, so an empty view that points
      // nowhere (a default string_view) must still bind as an empty value.
      case Arg::Kind::kText: {
        const char* p = a.text_value().data() != nullptr ? a.text_value().data() : "";
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Arg's view only has to live through
        // this call.
        rc = sqlite3_bind_text64(stmt, idx, p, a.text_value().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBlob: {
        const char* p = a.text_value().data() != nullptr ? a.text_value().data() : "";
        rc = sqlite3_bind_blob64(stmt, idx, p, a.text_value().size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) return base::Unexpected(LastError(rc));
  }
  return base::Ok();
}

base::Status Conn::Run(sqlite3_stmt* stmt, std::vector<Row>* rows, size_t limit) {
  // Reads the column count once; it stays fixed for a prepared statement.
  const int ncol = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return base::Unexpected(LastError(rc));
    // Rows past the limit are still stepped, so errors and side effects from later rows still
    // surface.
    if (rows == nullptr || rows->size() >= limit) continue;
    std::vector<Value> values;
    values.reserve(ncol);
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          values.push_back(Value::Int(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          values.push_back(Value::Float(sqlite3_column_double(stmt, c)));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          // Read after sqlite3_column_text, so the length is that of the UTF-8 form.
          int n = sqlite3_column_bytes(stmt, c);
          values.push_back(Value::Text(std::string(p != nullptr ? p : "", n)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
          int n = sqlite3_column_bytes(stmt, c);
          // A zero-length blob comes back as a null pointer and is stored as an empty value.
          values.push_back(Value::Bytes(p != nullptr ? std::string(p, n) : std::string()));
          break;
        }
        default:
          values.push_back(Value::Null());
      }
    }
    rows->emplace_back(std::move(values));
  }
}

namespace {

// Resets a cached statement and drops its bindings when the call ends.
struct StmtReset {
  // Runs on every return path, errors included. The next cache hit therefore starts from a
  // rewound, unbound statement, and a finished read releases its locks.
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

base::Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Unexpected(stmt.error());
  StmtReset reset{*stmt};
  if (auto st = Bind(*stmt, args); !st) return base::Unexpected(st.error());
  if (auto st = Run(*stmt, nullptr, 0); !st) return base::Unexpected(st.error());
  // Evaluated before StmtReset's destructor runs. last_insert_rowid belongs to the connection, so
  // after a non-INSERT it still holds the earlier id.
  return ExecResult{sqlite3_changes64(db()), sqlite3_last_insert_rowid(db())};
}

base::Result<std::vector<Row>> Conn::Query(std::string_view sql, Args args) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Unexpected(stmt.error());
  StmtReset reset{*stmt};
  if (auto st = Bind(*stmt, args); !st) return base::Unexpected(st.error());
  std::vector<Row> rows;
  // A limit of SIZE_MAX keeps every row.
  if (auto st = Run(*stmt, &rows, std::numeric_limits<size_t>::max()); !st) {
    return base::Unexpected(st.error());
  }
  return rows;
}

base::Result<Row> Conn::QueryRow(std::string_view sql, Args args) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Unexpected(stmt.error());
  StmtReset reset{*stmt};
  if (auto st = Bind(*stmt, args); !st) return base::Unexpected(st.error());
  std::vector<Row> rows;
  // A limit of 1 keeps the first row but steps through the rest.
  if (auto st = Run(*stmt, &rows, 1); !st) return base::Unexpected(st.error());
  if (rows.empty()) return base::Unexpected(ErrNoRows);
  return std::move(rows.front());
}

bool Conn::InTransaction() const {
  // Autocommit is off only between a BEGIN and its end.
  return db() != nullptr && sqlite3_get_autocommit(db()) == 0;
}

void Conn::Interrupt() {
  if (db() != nullptr) sqlite3_interrupt(db());
}

// Counts the commit and, like SQLite's own hook, runs a passive checkpoint
// once the journal has grown past the configured size.
int Conn::JournalHook(void* arg, sqlite3* db, const char* name, int pages) {
  // SQLite calls this after each commit in WAL mode, with the journal's size in pages. A
  // checkpoint_pages_ of 0 or less disables checkpointing.
  auto* conn = static_cast<Conn*>(arg);
  ++conn->journal_commits_;
  if (conn->checkpoint_pages_ > 0 && pages >= conn->checkpoint_pages_) {
    (void)sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

base::Status Conn::CountJournalCommits() {
  // Reads the setting before the hook is installed, because sqlite3_wal_hook replaces the hook
  // that implements wal_autocheckpoint. QueryRow also opens the connection, so db() is non-null
  // below.
  auto size = QueryRow("PRAGMA wal_autocheckpoint");
  if (!size) return base::Unexpected(size.error());
  checkpoint_pages_ = static_cast<int>((*size)[0].AsInt());
  sqlite3_wal_hook(db(), &Conn::JournalHook, this);
  return base::Ok();
}

int64_t Conn::TakeJournalCommits() { return std::exchange(journal_commits_, 0); }

std::string Conn::JournalPath() const {
  if (db() == nullptr) return "";
  sqlite3_filename name = sqlite3_db_filename(db(), "main");
  // An in-memory or temporary database has an empty file name, so there is no journal path.
  if (name == nullptr || *name == '\0') return "";
  const char* wal = sqlite3_filename_wal(name);
  return wal != nullptr ? wal : "";
}

base::Result<bool> Conn::Writes(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Unexpected(stmt.error());
  // BEGIN and COMMIT count as read-only here, and the statement stays in the cache.
  return sqlite3_stmt_readonly(*stmt) == 0;
}

base::Status Conn::Close() {
  if (closed_) return base::Ok();
  // Set before cleanup, so a repeat call returns Ok and EnsureOpen returns ErrClosed.
  closed_ = true;
  // Finalizes the statements before the handle closes; sqlite3_close_v2 would otherwise defer the
  // close.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db() == nullptr) return base::Ok();
  int rc = sqlite3_close_v2(db());
  base::Status st = base::Ok();
  if (rc != SQLITE_OK) st = base::Unexpected(base::Error(sqlite3_errstr(rc)));
  // Cleared even when the close failed, so no later call reaches the old handle.
  db_.store(nullptr, std::memory_order_release);
  return st;
}

base::Result<Transaction> Transaction::Begin(Conn* conn) {
  // IMMEDIATE takes the write lock now, or fails with an error, instead of failing at the first
  // write.
  if (auto r = conn->Exec("BEGIN IMMEDIATE"); !r) return base::Unexpected(r.error());
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() { Rollback(); }

base::Status Transaction::Commit() {
  if (!open_) return base::Unexpected(base::Error("sql: transaction has already been committed or rolled back"));
  auto r = conn_->Exec("COMMIT");
  // A failed COMMIT, for example with SQLITE_BUSY, can leave the transaction open; Rollback ends
  // it.
  if (!r) {
    Rollback();
    return base::Unexpected(r.error());
  }
  open_ = false;
  return base::Ok();
}

void Transaction::Rollback() {
  if (!open_) return;
  open_ = false;
  // SQLite may already have rolled back after an error, and ROLLBACK with no transaction open
  // would fail.
  if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK");
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, "50%_off" becomes "50\%\_off".
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kelvo::store::sqlite
