// A thin RAII layer over SQLite's C API: one connection, statements with
// typed parameters, fully read result sets and a transaction guard.
//
// Every value reaches SQL as a bound parameter (Arg); statement texts are
// fixed strings of the caller. A query reads its whole result set into
// memory and resets the statement before it returns, so the connection is
// free for the next statement at once.
//
//   auto rows = conn.Query("SELECT id, brief FROM tasks WHERE status = ?",
//                          {Arg("queued")});
//   for (const Row& r : *rows) Use(r[0].Text(), r[1].Text());
//
// Not thread-safe: a Conn serves one caller at a time. The store guards it
// with its own lock (store.h). Interrupt() alone may be called from any
// thread.
#ifndef KELVO_STORE_SQLITE_H_
#define KELVO_STORE_SQLITE_H_

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::store::sqlite {

// The error of a query that found no row: "sql: no rows in result set".
// Compared by identity (Is) through any number of wraps.
extern const base::Error ErrNoRows;
// The error of a statement on a closed connection: "sql: database is closed".
extern const base::Error ErrClosed;

// SQLite's result codes, carried by every error that the library reported.
//   if (auto* d = base::As<SqliteErrorDetail>(err); d && d->IsConstraint())
struct SqliteErrorDetail : base::ErrorDetail {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
  bool IsConstraint() const;
};

// Raw bytes bound as a BLOB (text is bound as TEXT).
struct Blob {
  std::string_view bytes;
};

// One value bound to a statement parameter. Holds views: the bound text
// must outlive the call it is passed to.
class Arg {
 public:
  enum class Kind { kNull, kInt, kFloat, kText, kBlob };

  Arg(std::nullptr_t) {}
  Arg(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  Arg(std::string_view v) : kind_(Kind::kText), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::kText), s_(v) {}
  Arg(const char* v) : kind_(v ? Kind::kText : Kind::kNull), s_(v ? v : "") {}
  Arg(Blob v) : kind_(Kind::kBlob), s_(v.bytes) {}
  // An absent optional binds NULL.
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(nullptr) {
    if (v) *this = Arg(*v);
  }

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  double float_value() const { return f_; }
  std::string_view text_value() const { return s_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
};

// One column value of a row that was read. Owns its bytes.
class Value {
 public:
  enum class Type { kNull, kInt, kFloat, kText, kBlob };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Int(int64_t v);
  static Value Float(double v);
  static Value Text(std::string v);
  static Value Bytes(std::string v);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }

  // The value converted like SQLite's sqlite3_column_* functions do: NULL
  // reads 0 or "", a number's text is its decimal form, a text's number
  // its leading numeric prefix.
  int64_t AsInt() const;
  double AsFloat() const;
  bool AsBool() const { return AsInt() != 0; }
  // The text or blob bytes; for numbers their text form; "" for NULL.
  const std::string& AsText() const { return s_; }
  // NULL as nullopt, anything else as AsInt().
  std::optional<int64_t> AsOptionalInt() const;

 private:
  Type type_ = Type::kNull;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
};

// One row of a result set, columns in the order of the statement.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  const Value& operator[](size_t i) const { return values_.at(i); }
  size_t size() const { return values_.size(); }

 private:
  std::vector<Value> values_;
};

// What a write statement did.
struct ExecResult {
  int64_t rows_affected = 0;   // sqlite3_changes
  int64_t last_insert_id = 0;  // sqlite3_last_insert_rowid
};

using Args = std::span<const Arg>;

class Conn {
 public:
  // A connection for `path` (SQLite's file name rules, "file:" URIs
  // included). The file is not touched until the first statement runs, so
  // a missing directory is reported by that statement.
  explicit Conn(std::string path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a text of several statements without parameters (a schema).
  base::Status ExecScript(std::string_view sql);
  // Runs one statement and discards any rows it returns.
  base::Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // Runs one statement and reads all of its rows.
  base::Result<std::vector<Row>> Query(std::string_view sql, Args args = {});
  // The first row of the statement (the rest are read and dropped), or
  // ErrNoRows.
  base::Result<Row> QueryRow(std::string_view sql, Args args = {});

  // True while an explicit transaction is open on the connection. SQLite
  // may end one on its own after some errors (I/O, a full disk, a trigger's
  // RAISE(ROLLBACK)); callers that keep going after an error check this.
  bool InTransaction() const;

  // Makes the statement running now fail with SQLITE_INTERRUPT. Safe from
  // any thread while the connection is open.
  void Interrupt();

  // From now on, counts the commits that appended to the write-ahead
  // journal. The counter takes over SQLite's journal hook, so it also runs
  // the automatic checkpoint, at the journal size the connection had
  // configured (PRAGMA wal_autocheckpoint, 1000 pages by default).
  base::Status CountJournalCommits();
  // Journal commits counted since the last call (the count restarts at 0).
  int64_t TakeJournalCommits();
  // The path of the database's write-ahead journal; "" when the database
  // has no file (in memory, temporary).
  std::string JournalPath() const;
  // True when the statement may change the database (not a SELECT nor a
  // transaction control statement). Prepares it (cached).
  base::Result<bool> Writes(std::string_view sql);

  // Finalizes every statement and closes the file. Later calls fail with
  // ErrClosed. Idempotent.
  base::Status Close();
  bool closed() const { return closed_; }

 private:
  base::Status EnsureOpen();
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql);
  base::Status Bind(sqlite3_stmt* stmt, Args args);
  // Steps through the statement; rows go to *rows unless it is null, and
  // at most `limit` rows are kept.
  base::Status Run(sqlite3_stmt* stmt, std::vector<Row>* rows, size_t limit);
  base::Error LastError(int rc) const;
  static int JournalHook(void* arg, sqlite3* db, const char* name, int pages);

  std::string path_;
  sqlite3* db() const { return db_.load(std::memory_order_acquire); }

  std::atomic<sqlite3*> db_{nullptr};
  bool closed_ = false;
  // Journal commits since TakeJournalCommits, and the checkpoint size, for
  // the journal hook (which runs on the thread of the committing statement).
  int64_t journal_commits_ = 0;
  int checkpoint_pages_ = 0;
  // Prepared statements by their text; reset after every use.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// An open write transaction begun with "BEGIN IMMEDIATE" (the write lock is
// taken at once, so two writers never deadlock upgrading a read lock). It
// rolls back when destroyed without a successful Commit. Movable.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Conn* conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Conn& conn() const { return *conn_; }
  // Commits; on failure the transaction is rolled back.
  base::Status Commit();
  // Rolls back now (errors ignored: nothing is left to undo then).
  void Rollback();

 private:
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
  bool open_ = true;
};

// LIKE pattern for a literal text: "%", "_" and "\" escaped with "\", for a
// statement that says `LIKE ? ESCAPE '\'`.
std::string EscapeLike(std::string_view text);

}  // namespace kelvo::store::sqlite

#endif  // KELVO_STORE_SQLITE_H_
