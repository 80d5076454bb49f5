// Engine: the SQL engine under the data-access objects, as three small
// interfaces (engine, physical connection, prepared statement), so that main
// picks the engine and a test can wrap one to fail its Nth call.
//
// Ownership: an Engine outlives its connections; a connection outlives its
// statements. Threading: an Engine is thread-safe; a connection and its
// statements are used by one thread at a time (they may move between threads).
//
// Values: parameters are bound from Values and columns come back as Values,
// converted by the column's declared type:
//   declared type   stored as        read back as
//   INTEGER         integer          whole number
//   REAL            floating         floating number
//   TEXT            text             text (may hold NUL bytes)
//   DATE            'YYYY-MM-DD'     Date
//   TIME            'HH:MM:SS'       TimeOfDay
//   any, NULL       NULL             empty
// An expression column (count(*), the row id) comes back by its stored kind.
// Every engine failure is a kq::Error: kBusy when a lock stayed taken past
// the busy timeout, kAccessDenied for a wrong password or a foreign file,
// kNotFound for a missing file, kDatabase otherwise.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ado/access_sql.h"
#include "host/ado/provider.h"
#include "host/value.h"

namespace kq::ado {

enum class ColumnType { kInteger, kReal, kText, kDate, kTime };

struct ColumnInfo {
  std::string name;  // as the schema spells it
  ColumnType type = ColumnType::kText;
};

struct TableInfo {
  std::string name;  // as the schema spells it
  std::vector<ColumnInfo> columns;
  // The index of a column, letter case ignored; -1 when there is none.
  int Find(std::string_view column) const;
};

// The index of the column named `name` (letter case ignored), or -1.
int FindColumn(const std::vector<ColumnInfo>& columns, std::string_view name);

// A statement in engine-neutral terms, with names as the schema spells them.
// Parameters are numbered from 1:
//   kSelect  result: column 0 the row id, then `columns`; ?1 the where literal
//   kCount   result: one row, one column (the count); ?1 the where literal
//   kDelete  ?1 the where literal
//   kInsert  ?1..?n the values of `columns` (n = 0: a row of defaults)
//   kUpdate  ?1..?n the values of `columns`, ?n+1 the row id
struct EngineQuery {
  enum class Kind { kSelect, kCount, kDelete, kInsert, kUpdate };
  Kind kind = Kind::kSelect;
  std::string table;
  std::vector<std::string> columns;
  std::optional<std::string> where_column;
  CompareOp where_op = CompareOp::kEq;
};

class EngineStatement {
 public:
  virtual ~EngineStatement() = default;
  virtual void Bind(int index, const Value& value) = 0;
  // Advances to the next row: true when a row is there, false when done.
  virtual bool Step() = 0;
  virtual int ColumnCount() const = 0;
  virtual Value Column(int index) const = 0;
  // Makes the statement ready for another run, with no values bound.
  virtual void Reset() noexcept = 0;
};

class EngineConnection {
 public:
  virtual ~EngineConnection() = default;
  // The table's columns, or nullopt when the file has no such table.
  virtual std::optional<TableInfo> FindTable(std::string_view name) = 0;
  virtual std::unique_ptr<EngineStatement> Prepare(const std::string& sql) = 0;
  // kRead: a deferred transaction (a snapshot from its first read);
  // kWrite: takes the write lock at once, waiting up to the busy timeout.
  virtual void Begin(AccessMode mode) = 0;
  virtual void Commit() = 0;
  // False when the connection could not roll back and must be dropped.
  virtual bool Rollback() noexcept = 0;
  // Inside the open transaction: a savepoint, then either released (its
  // changes stay in the transaction) or rolled back alone. Rolling back gives
  // false when it could not (the caller then gives up the transaction).
  virtual void Savepoint() = 0;
  virtual void ReleaseSavepoint() = 0;
  virtual bool RollbackToSavepoint() noexcept = 0;
  // True while a transaction is open (an engine may end one itself when a
  // statement fails badly).
  virtual bool InTransaction() const = 0;
  virtual int64_t LastInsertRowId() const = 0;
  // Rows changed by the last insert, update or delete.
  virtual int64_t Changes() const = 0;

  // A mark of the last commit to the file by any connection of any process,
  // read without a transaction or a lock: two equal marks read at two moments
  // mean that nothing was committed between them, so what a read made after
  // the first showed is still what the file holds at the second. nullopt when
  // the engine cannot tell (then only a read tells). The default: nullopt.
  using CommitMark = std::array<uint32_t, 12>;
  virtual std::optional<CommitMark> LastCommit() { return std::nullopt; }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Opens and checks an existing database file; never creates one.
  virtual std::unique_ptr<EngineConnection> Connect(const std::string& path,
                                                    const std::string& password) = 0;
  // The engine's SQL for a query (the one translator of this engine).
  virtual std::string Translate(const EngineQuery& query) const = 0;
  // How long a writer waits for a file's write lock before giving up (kBusy).
  virtual std::chrono::milliseconds BusyTimeout() const = 0;
  // Creates a new database file protected by the password, runs the schema
  // script, then the initial-content script with :first_day bound to the
  // date. Refuses (Error) when the file exists; leaves no file on failure.
  virtual void CreateDatabase(const std::string& path, const std::string& password,
                              std::string_view schema_sql, std::string_view initial_sql,
                              Date first_day) = 0;
};

}  // namespace kq::ado
