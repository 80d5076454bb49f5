// SqlCipherConnection and SqlCipherStatement: one open, keyed SQLite
// connection and its prepared statements, as the engine interfaces describe
// them. Made by SqlCipherEngine::Connect; a connection owns its sqlite3
// handle and must outlive its statements. One thread at a time.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/engine.h"

namespace kq::sqlcipher {

// The writes of a write transaction's units since its savepoint opened, each
// as its text and bound values, to be made again (SqlCipherConnection).
struct WriteLog {
  struct Write {
    std::string sql;
    std::vector<Value> values;  // by parameter index, from 1
    int64_t changes = 0;        // the rows it changed
  };
  // Most writes logged in a transaction: beyond, logging stops and each
  // later unit has a savepoint of the library's of its own, so that one long
  // unit (a whole import) keeps no copy of what it wrote.
  static constexpr size_t kMaxWrites = 4096;
  bool on = false;  // writes are logged
  std::vector<Write> writes;
};

class SqlCipherStatement final : public ado::EngineStatement {
 public:
  // `log` (may be null) gets each write the statement makes while it is on.
  SqlCipherStatement(sqlite3* db, sqlite3_stmt* stmt, WriteLog* log = nullptr);
  ~SqlCipherStatement() override;
  SqlCipherStatement(const SqlCipherStatement&) = delete;
  SqlCipherStatement& operator=(const SqlCipherStatement&) = delete;

  void Bind(int index, const Value& value) override;
  bool Step() override;
  int ColumnCount() const override;
  Value Column(int index) const override;
  void Reset() noexcept override;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::vector<std::optional<ado::ColumnType>> declared_;  // per result column
  WriteLog* log_;             // null: a statement that only reads, or none kept
  std::vector<Value> bound_;  // while log_ is set: the values bound since the last Reset
};

class SqlCipherConnection final : public ado::EngineConnection {
 public:
  // Takes ownership of an open, keyed and checked handle; `keep` (the
  // engine's, may be null) is released only after the handle has closed.
  SqlCipherConnection(sqlite3* db, std::string path, std::shared_ptr<const void> keep = nullptr);
  ~SqlCipherConnection() override;
  SqlCipherConnection(const SqlCipherConnection&) = delete;
  SqlCipherConnection& operator=(const SqlCipherConnection&) = delete;

  std::optional<ado::TableInfo> FindTable(std::string_view name) override;
  // Runs the text as it is, whatever query it was made from.
  std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override;
  void Begin(ado::AccessMode mode) override;
  void Commit() override;
  bool Rollback() noexcept override;
  // A unit's savepoint is no savepoint of the library's: the library copies
  // each page a savepoint's work changes, the first time it does, into the
  // savepoint's journal, encrypting it, and each unit of a batch changes the
  // pages the units before it changed. One savepoint is opened at the first
  // unit of a transaction instead, and each unit's writes are logged.
  // RollbackToSavepoint rolls back to that savepoint and makes the writes of
  // the units before again, in their order, on the very database they were
  // first made on (the write lock is held throughout): each write's effect
  // depends only on the database and its bound values (every statement of
  // Translate; a hand-written one must be alike). Past WriteLog::kMaxWrites
  // writes in the transaction, units have savepoints of their own.
  void Savepoint() override;
  void ReleaseSavepoint() override;
  bool RollbackToSavepoint() noexcept override;
  bool InTransaction() const override;
  int64_t LastInsertRowId() const override;
  int64_t Changes() const override;
  // The header of the file's WAL index (the -shm file, shared by every
  // process that has the file open): each commit writes it anew, with its
  // change counter, last frame and checksums, so an unchanged header means
  // no commit. Read as SQLite reads it, its two copies alike. The index lives
  // while any connection of any process has the file open (the last one to
  // close takes it away), so this connection's mapping of it stays the
  // file's as long as the connection is open.
  std::optional<CommitMark> LastCommit() override;
  // The caller's clock is the one (no server); every write is made before
  // its call returns (no unit is undone later); nothing is read ahead.
  std::optional<std::pair<Date, TimeOfDay>> ServerTime() override { return std::nullopt; }
  uint64_t Unit() const override { return 0; }
  std::optional<Error> Undone(uint64_t /*unit*/) const override { return std::nullopt; }
  void ReadAhead(const ado::EngineSql& /*sql*/, const std::optional<Value>& /*literal*/) override {}

 private:
  // The transaction statements every unit of work runs, prepared once.
  enum Control {
    kBeginRead,
    kBeginWrite,
    kCommit,
    kSavepoint,
    kUnitSavepoint,
    kUnitRelease,
    kControls
  };
  void Run(Control control, const char* what);
  // The transaction has ended: no savepoint, nothing logged.
  void Ended() noexcept;

  std::shared_ptr<const void> keep_;  // destroyed after the destructor closed db_
  sqlite3* db_;
  std::string path_;
  std::array<sqlite3_stmt*, kControls> controls_{};  // finalized before db_ closes
  // The WAL index as SQLite maps it (valid while db_ is open in WAL mode);
  // looked up on the first LastCommit.
  const volatile void* wal_index_ = nullptr;
  bool wal_index_looked_up_ = false;
  // The transaction's savepoint (see Savepoint) is open, and with it the
  // log of the writes since.
  bool savepoint_open_ = false;
  bool in_unit_ = false;         // a unit's savepoint is open
  bool unit_savepoint_ = false;  // of its own (the log was full when it began)
  size_t unit_start_ = 0;        // the writes logged before the unit began
  WriteLog log_;
};

// The column type a declared type names ("INTEGER", "DATE", ...); nullopt
// for no declared type.
std::optional<ado::ColumnType> DeclaredType(const char* decltype_text);

// Runs every statement of a script; a statement with the parameter
// :first_day gets the date bound as 'YYYY-MM-DD'.
void RunScript(sqlite3* db, std::string_view script, const std::optional<Date>& first_day,
               const std::string& what);

}  // namespace kq::sqlcipher
