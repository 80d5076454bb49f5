/*
 * Runs SQL on one SQLCipher handle: values are bound and read back through statements, and
 * transactions and units of work are managed on the connection. A unit usually costs no savepoint
 * of its own. The first one in a transaction opens the savepoint kq_units, and completed writes
 * are then logged by the statements; undoing a unit goes back to kq_units and runs the earlier
 * writes again. Once the log is full, each new unit gets a real savepoint instead. Begin and the
 * end of a transaction clear this shared state, and Savepoint must precede ReleaseSavepoint.
 */
#include "host/sqlcipher/sqlcipher_connection.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/core/ascii.h"
#include "host/core/iso_text.h"
#include "host/sqlcipher/sqlite_error.h"

namespace kq::sqlcipher {
namespace {

// SQLITE_TRANSIENT makes SQLite copy the text, which is needed because Bind passes temporaries
// that are gone when the call returns.
int BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

}  // namespace

// Only the exact words DATE and TIME are special, so DATETIME is text. The rest are substring
// tests in order: BIGINT is an integer, and so is "FLOATING POINT", since INT is looked for before
// FLOA. A null, which SQLite gives for an expression such as COUNT(*), has no declared type.
std::optional<ado::ColumnType> DeclaredType(const char* decltype_text) {
  if (decltype_text == nullptr) return std::nullopt;
  const std::string t = AsciiUpper(decltype_text);
  if (t == "DATE") return ado::ColumnType::kDate;
  if (t == "TIME") return ado::ColumnType::kTime;
  if (t.find("INT") != std::string::npos) return ado::ColumnType::kInteger;
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
      t.find("DOUB") != std::string::npos) {
    return ado::ColumnType::kReal;
  }
  return ado::ColumnType::kText;
}

// ---------------------------------------------------------------- statement

SqlCipherStatement::SqlCipherStatement(sqlite3* db, sqlite3_stmt* stmt, WriteLog* log)
    : db_(db),
      stmt_(stmt),
      log_(log != nullptr && sqlite3_stmt_readonly(stmt) == 0 ? log : nullptr) {
  // The log was kept above only for a statement that can write, so reads record nothing. The
  // declared types are looked up once here because Column needs them for every text value.
  const int n = sqlite3_column_count(stmt_);
  declared_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) declared_.push_back(DeclaredType(sqlite3_column_decltype(stmt_, i)));
}

// The statement owns its handle, so it is finalized also when an exception leaves the code that
// uses it.
SqlCipherStatement::~SqlCipherStatement() { sqlite3_finalize(stmt_); }

// Parameter numbers start at 1. SQLite has no date or time storage class, so both are stored as
// ISO text, which Column turns back by the declared type.
void SqlCipherStatement::Bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Value::Kind::kEmpty:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Value::Kind::kInt:
      rc = sqlite3_bind_int64(stmt_, index, value.AsInt());
      break;
    case Value::Kind::kDouble:
      rc = sqlite3_bind_double(stmt_, index, value.AsDouble());
      break;
    case Value::Kind::kDate:
      rc = BindText(stmt_, index, IsoDate(value.AsDate()));
      break;
    case Value::Kind::kTime:
      rc = BindText(stmt_, index, IsoTime(value.AsTime()));
      break;
    case Value::Kind::kText:
      rc = BindText(stmt_, index, value.AsText());
      break;
  }
  if (rc != SQLITE_OK) throw SqliteError(rc, db_, "binding a value");
  // Recorded only after SQLite accepted the index, so index - 1 cannot fall below zero. Parameters
  // may be bound in any order: binding number 3 first grows the list to three entries and fills
  // the last.
  if (log_ != nullptr) {
    if (bound_.size() < static_cast<size_t>(index)) bound_.resize(static_cast<size_t>(index));
    bound_[static_cast<size_t>(index) - 1] = value;
  }
}

// True means a row is ready to read, false that the statement has finished. A write is logged only
// on finishing, so one that fails or is left halfway never enters the log.
bool SqlCipherStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Made whole (a statement that fails is undone by the library).
    if (log_ != nullptr && log_->on) {
      if (log_->writes.size() < WriteLog::kMaxWrites) {
        // The SQL text still has its placeholders, so the bound values go with it. The count of
        // changed rows is taken now, before another statement replaces it, and is what a replay is
        // checked against.
        log_->writes.push_back({sqlite3_sql(stmt_), bound_, sqlite3_changes(db_)});
      } else {
        // The write that did not fit is not logged, but the entries stay: the current unit can
        // still be undone from them, as they hold all that came before it.
        log_->on = false;  // full
      }
    }
    return false;
  }
  throw SqliteError(rc, db_, "running a statement");
}

int SqlCipherStatement::ColumnCount() const { return sqlite3_column_count(stmt_); }

Value SqlCipherStatement::Column(int index) const {
  // The storage class is asked first, since reading a column as text may convert it and leave its
  // type undefined.
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return Value();
  if (type == SQLITE_INTEGER)
    return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, index)));
  if (type == SQLITE_FLOAT) return Value(sqlite3_column_double(stmt_, index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The length is asked after the text pointer, so it is the length of the UTF-8 form just
  // fetched. Using it keeps embedded zero bytes.
  const std::string_view text(p == nullptr ? "" : p,
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
  const auto declared = declared_[static_cast<size_t>(index)];
  // Text that does not parse as its declared type is returned as plain text instead of failing the
  // read.
  if (declared == ado::ColumnType::kDate) {
    if (auto d = ParseIsoDate(text)) return Value(*d);
  } else if (declared == ado::ColumnType::kTime) {
    if (auto t = ParseIsoTime(text)) return Value(*t);
  }
  return Value(text);
}

// SQLite keeps bindings across a reset, so they are cleared separately, and the logged copies with
// them. The result of sqlite3_reset is ignored because it only repeats the error Step already
// threw.
void SqlCipherStatement::Reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bound_.clear();
}

// --------------------------------------------------------------- connection

SqlCipherConnection::SqlCipherConnection(sqlite3* db, std::string path,
                                         std::shared_ptr<const void> keep)
    : keep_(std::move(keep)), db_(db), path_(std::move(path)) {}

// Gives a copy of the WAL index header as a mark of the last commit, read from shared memory
// without running SQL after the first call. Nullopt means no mark can be had: no WAL index, a
// header caught mid-write, or one not initialized.
std::optional<ado::EngineConnection::CommitMark> SqlCipherConnection::LastCommit() {
  if (!wal_index_looked_up_) {
    // Set before the attempt, so the lookup is made once; when it fails, wal_index_ stays null and
    // later calls return nullopt at once.
    wal_index_looked_up_ = true;
    // Only a connection in WAL mode has the shared index: asking the file for
    // its mapping otherwise would make one.
    bool wal = false;
    // The result code is not needed: on failure wal stays false, and the connection is treated as
    // having no index.
    sqlite3_exec(
        db_, "PRAGMA journal_mode",
        [](void* out, int columns, char** values, char**) {
          *static_cast<bool*>(out) =
              columns == 1 && values[0] != nullptr && std::strcmp(values[0], "wal") == 0;
          return 0;
        },
        &wal, nullptr);
    sqlite3_file* file = nullptr;
    volatile void* region = nullptr;
    // xShmMap exists only from version 2 of the file methods, hence the version test before the
    // pointer is read. The zero for extending asks for an existing region only; when there is none
    // the call succeeds with a null region.
    if (wal && sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        file != nullptr && file->pMethods != nullptr && file->pMethods->iVersion >= 2 &&
        file->pMethods->xShmMap != nullptr &&
        file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) == SQLITE_OK) {
      wal_index_ = region;
    }
  }
  if (wal_index_ == nullptr) return std::nullopt;
  // The index starts with two copies of its 48-byte header; a commit writes
  // the second, then the first. Equal copies are a whole header. Each word is
  // an acquire load, so the second copy is read after the first and what
  // follows after both (as a fence between them would, but ThreadSanitizer
  // understands these and not fences).
  const volatile uint32_t* words = static_cast<const volatile uint32_t*>(wal_index_);
  CommitMark first;
  CommitMark second;
  for (size_t i = 0; i < first.size(); ++i) first[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
  for (size_t i = 0; i < second.size(); ++i) {
    // The second copy follows directly: the 48 bytes are 12 words, so it starts at word 12.
    second[i] = __atomic_load_n(&words[first.size() + i], __ATOMIC_ACQUIRE);
  }
  uint8_t initialized = 0;  // the header's byte 12
  // Copied as a byte rather than shifted out of word 3, so the result does not depend on the
  // machine's byte order.
  std::memcpy(&initialized, reinterpret_cast<const char*>(first.data()) + 12, 1);
  if (first != second || initialized == 0) return std::nullopt;
  return first;
}

SqlCipherConnection::~SqlCipherConnection() {
  // Prepared statements go before the handle they belong to; entries never prepared are null,
  // which sqlite3_finalize ignores. keep_ is released only after this body, so what it holds
  // outlives the handle.
  for (sqlite3_stmt* stmt : controls_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// Runs one transaction-control statement, prepared on first use and kept for the connection's
// life. The control value indexes both kSql and controls_, so the order of the texts must follow
// the enumerators.
void SqlCipherConnection::Run(Control control, const char* what) {
  static constexpr const char* kSql[kControls] = {
      "BEGIN DEFERRED",     "BEGIN IMMEDIATE",   "COMMIT",
      "SAVEPOINT kq_units", "SAVEPOINT kq_unit", "RELEASE kq_unit"};
  sqlite3_stmt*& stmt = controls_[control];
  if (stmt == nullptr) {
    const int rc = sqlite3_prepare_v2(db_, kSql[control], -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      throw SqliteError(rc, db_, std::string(what) + " on " + path_);
    }
  }
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt);
    return;
  }
  // The error is built before the reset, while the handle still describes the failed step. The
  // reset must still happen, or the cached statement would stay active and could not be run
  // afresh.
  Error error = SqliteError(rc, db_, std::string(what) + " on " + path_);
  sqlite3_reset(stmt);
  throw error;
}

// Finds a table regardless of ASCII letter case and returns its name as the schema spells it, with
// its columns in table order; nullopt when there is none.
std::optional<ado::TableInfo> SqlCipherConnection::FindTable(std::string_view name) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(
      db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE", -1,
      &raw, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc, db_, "reading the schema of " + path_);
  SqlCipherStatement by_name(db_, raw);
  by_name.Bind(1, Value(name));
  if (!by_name.Step()) return std::nullopt;
  ado::TableInfo table;
  table.name = by_name.Column(0).AsText();

  std::string pragma = "PRAGMA table_info(\"";
  for (char c : table.name) pragma += c == '"' ? std::string("\"\"") : std::string(1, c);
  pragma += "\")";
  raw = nullptr;
  rc = sqlite3_prepare_v2(db_, pragma.c_str(), -1, &raw, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc, db_, "reading the schema of " + path_);
  SqlCipherStatement info(db_, raw);
  while (info.Step()) {
    // table_info: cid, name, type, notnull, dflt_value, pk
    const Value type = info.Column(2);
    ado::ColumnInfo column;
    column.name = info.Column(1).AsText();
    // A column declared without a type has an empty type text here and is reported as kText.
    column.type =
        DeclaredType(type.IsEmpty() ? "" : type.AsText().c_str()).value_or(ado::ColumnType::kText);
    table.columns.push_back(std::move(column));
  }
  return table;
}

std::unique_ptr<ado::EngineStatement> SqlCipherConnection::Prepare(const ado::EngineSql& text) {
  const std::string& sql = text.sql;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw SqliteError(rc, db_, "preparing a statement on " + path_);
  }
  // The statement keeps a pointer to this connection's log, so it must not outlive the connection.
  return std::make_unique<SqlCipherStatement>(db_, raw, &log_);
}

// Forgets the savepoint, unit and log of a transaction. It runs no SQL, so it belongs where the
// transaction is already over or not yet begun.
void SqlCipherConnection::Ended() noexcept {
  savepoint_open_ = false;
  in_unit_ = false;
  unit_savepoint_ = false;
  unit_start_ = 0;
  log_.on = false;
  log_.writes.clear();
}

void SqlCipherConnection::Begin(ado::AccessMode mode) {
  Ended();
  // A writer takes the lock at the start, so a conflict shows here and not at its first write. A
  // deferred read takes its snapshot only when it first reads.
  if (mode == ado::AccessMode::kWrite) {
    Run(kBeginWrite, "taking the write lock");
  } else {
    Run(kBeginRead, "beginning a read");
  }
}

void SqlCipherConnection::Commit() {
  // When the commit throws, Ended is not reached: the transaction may still be open, and the state
  // must go on describing it for Rollback.
  Run(kCommit, "committing");
  Ended();
}

bool SqlCipherConnection::Rollback() noexcept {
  // SQLite ends a transaction by itself on some errors, such as a full disk. A ROLLBACK would then
  // fail for want of a transaction, though the wanted state is already reached.
  if (sqlite3_get_autocommit(db_) != 0) {  // no transaction open
    Ended();
    return true;
  }
  const bool done = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (done) Ended();
  return done;
}

// Starts a unit. kq_units is opened by the first unit and stays open until the transaction ends;
// later units only note the log's length. If unit A wrote twice, unit B starts at 2, and undoing B
// replays those two writes.
void SqlCipherConnection::Savepoint() {
  // The second test catches a transaction that ended without this object being told, which took
  // kq_units with it.
  if (!savepoint_open_ || sqlite3_get_autocommit(db_) != 0) {
    Ended();
    Run(kSavepoint, "opening a savepoint");
    savepoint_open_ = true;
    log_.on = true;
  }
  if (!log_.on) Run(kUnitSavepoint, "opening a savepoint");  // the log is full
  // Set after the savepoint was opened, so a failure to open it leaves no flag pointing at a
  // savepoint that does not exist.
  unit_savepoint_ = !log_.on;
  in_unit_ = true;
  unit_start_ = log_.writes.size();
}

// Keeping a unit usually runs no SQL: its writes simply stay in the log, ahead of the next unit's
// start.
void SqlCipherConnection::ReleaseSavepoint() {
  if (!in_unit_) throw Error(ErrorCode::kDatabase, "Commit", "no savepoint is open on " + path_);
  in_unit_ = false;
  if (std::exchange(unit_savepoint_, false)) Run(kUnitRelease, "releasing a savepoint");
}

// Undoes the current unit and keeps those before it. False means the database could not be brought
// to that state, and the transaction must not be committed.
bool SqlCipherConnection::RollbackToSavepoint() noexcept {
  in_unit_ = false;
  if (sqlite3_get_autocommit(db_) != 0) {  // the whole transaction is gone already
    Ended();
    return true;
  }
  if (std::exchange(unit_savepoint_, false)) {
    return sqlite3_exec(db_, "ROLLBACK TO kq_unit; RELEASE kq_unit", nullptr, nullptr, nullptr) ==
           SQLITE_OK;
  }
  if (!savepoint_open_) return false;
  // Drops the undone unit's writes, so what remains is exactly what has to be run again. ROLLBACK
  // TO leaves kq_units itself open, ready for another undo.
  log_.writes.resize(unit_start_);
  if (sqlite3_exec(db_, "ROLLBACK TO kq_units", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  // The writes before the unit, again. One that now fails, or changes
  // another count of rows, would mean another database: the transaction is
  // given up then.
  log_.on = false;
  try {
    for (const WriteLog::Write& write : log_.writes) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db_, write.sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
      }
      // Built without the log, so the replay cannot append to the list being walked.
      SqlCipherStatement again(db_, raw);
      for (size_t i = 0; i < write.values.size(); ++i) {
        again.Bind(static_cast<int>(i) + 1, write.values[i]);
      }
      // Rows, if any, are passed over: the statement must run to its end before its count of
      // changes is compared.
      while (again.Step()) {
      }
      if (sqlite3_changes(db_) != write.changes) return false;
    }
  } catch (...) {
    return false;
  }
  // If the kept writes already fill the log it stays off, and the next Savepoint opens a real one.
  log_.on = log_.writes.size() < WriteLog::kMaxWrites;
  return true;
}

bool SqlCipherConnection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t SqlCipherConnection::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int64_t SqlCipherConnection::Changes() const { return sqlite3_changes(db_); }

// ------------------------------------------------------------------ scripts

void RunScript(sqlite3* db, std::string_view script, const std::optional<Date>& first_day,
               const std::string& what) {
  // SQLite compiles one statement at a time and reports where the next begins. The length is
  // passed each time because a string_view need not end in a zero byte. There is no transaction
  // here, so statements before a failing one stay done unless the caller opened one.
  const char* tail = script.data();
  const char* end = script.data() + script.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      throw SqliteError(rc, db, what);
    }
    tail = next;
    if (raw == nullptr) continue;  // only blanks or comments were left
    SqlCipherStatement statement(db, raw);
    // Zero means this statement does not name the parameter, so a script that never uses it can
    // run without a first day.
    const int index = sqlite3_bind_parameter_index(raw, ":first_day");
    if (index > 0) {
      if (!first_day) throw Error(ErrorCode::kInvalidArgument, "database", what + ": no first day");
      statement.Bind(index, Value(*first_day));
    }
    while (statement.Step()) {
    }
  }
}

}  // namespace kq::sqlcipher
