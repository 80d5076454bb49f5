// The SQL engine under the data-access objects, as three small interfaces:
// Engine (opens and makes database files, speaks the engine's SQL),
// EngineConnection (one open connection to one file) and EngineStatement (a
// prepared statement on it). main picks the engine; a test wraps one to fail
// or hold its calls (tests/support/forwarding_engine.h). Nothing above this
// interface writes SQL: callers hand the engine an EngineQuery and run the
// SQL that Translate makes of it.
//
// Files. A database is the file a connection text names, by its path.
// Connect opens an existing file and checks the password; it never creates
// one (CreateDatabase does). The callers find the file first, by its device
// and inode (FileIdentity), and never open it for reading or writing
// themselves; ConnectFile opens it only when the file at the path is still
// that one, checked on the engine's own handle of it before anything of the
// file is read (the path may have changed since, by a replaced file or a
// folder swapped for a link).
//
// Transactions. A statement run outside Begin .. Commit runs in a transaction
// of its own (each such statement reads a snapshot of its own). Begin opens
// one, in a mode:
//   kRead  - a read transaction: every statement in it sees one snapshot,
//            taken at its first read; it never waits for the write lock and
//            never keeps a writer waiting;
//   kWrite - takes the file's write lock at once, waiting up to BusyTimeout
//            while another connection (of any process) holds it, then
//            Error(kBusy). One writer per file at a time; it sees every
//            commit made before it took the lock.
// Commit makes the transaction's changes durable (as the engine's settings
// say) or throws; after a failed Commit the caller rolls back. Rollback never
// throws: false means the connection could not roll back and must be
// destroyed. Inside a transaction, one savepoint at a time (the callers never
// nest them): Savepoint, then ReleaseSavepoint (its changes stay in the
// transaction) or RollbackToSavepoint (they alone are undone; false: it could
// not, and the caller gives up the transaction). A statement that fails badly
// may end the whole transaction on the engine's own (SQLite does on a full
// disk or an I/O error): InTransaction then says false and the callers take
// the transaction's work as lost.
//
// Statements. Prepare takes the SQL of Translate together with the query it
// was made from (EngineSql; Planned makes both), or a text in the engine's
// own dialect written by hand (a check, a test), run as it is. A statement
// may be kept and run again, in later transactions too (the pooled
// connections cache them):
// Reset makes it ready for another run, with no value bound, and lets go of
// whatever its last run held. Before a transaction ends, every statement run
// in it has been Reset or destroyed.
//
// Values: parameters are bound from Values and columns come back as Values,
// converted by the column's type (ColumnType; the schema's declared type):
//   column type     stored as        read back as
//   kInteger        integer          whole number
//   kReal           floating         floating number
//   kText           text             text (may hold NUL bytes)
//   kDate           'YYYY-MM-DD'     Date
//   kTime           'HH:MM:SS'       TimeOfDay
//   any, NULL       NULL             empty
// An expression column (count(*), the row id) comes back by its stored kind.
// Row ids: every row of a table has a whole-number id, unique in the table,
// that names the row at least until the transaction that read it ends:
// column 0 of a kSelect, the last parameter of a kUpdate. LastInsertRowId is the id of the row
// added by the last kInsert run on the connection; Changes, the rows changed by the last kInsert,
// kUpdate or kDelete run on it.
//
// Errors: every failure is a kq::Error (host/core/error.h): kBusy when a lock
// stayed taken past the busy timeout, kAccessDenied for a wrong password or a
// foreign file, kNotFound for a missing file, kDatabase otherwise. Messages
// may name the file, never a password, a key or a bound value.
//
// Capabilities. Every call of the three interfaces is pure: an engine, and
// a wrapper of one (tests/support/forwarding_engine.h), answers each one
// itself, with its own work or with the answer that says it has none
// (nullopt, 0, false, null, a call that does nothing), as each says below.
// So a wrapper cannot drop a capability of the engine it wraps unseen.
//
// Ownership: an Engine outlives its connections; a connection outlives its
// statements. Threading: an Engine is thread-safe; a connection and its
// statements are used by one thread at a time (they may move between
// threads).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/core/error.h"
#include "host/core/value.h"
#include "host/engine/pipelined_reader.h"
#include "host/sql/access_sql.h"

namespace kq::ado {

// The mode of a transaction (EngineConnection::Begin) and of the unit of work
// that runs it (workspace.h).
enum class AccessMode { kRead, kWrite };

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

// What Prepare takes: the engine's SQL for a query (Translate) with that
// query, or a text written by hand in the engine's own dialect, which has
// none and is run as it is.
struct EngineSql {
  EngineSql(std::string text) : sql(std::move(text)) {}  // a text by hand
  EngineSql(const char* text) : sql(text) {}             // a text by hand
  EngineSql(EngineQuery planned, std::string text)
      : query(std::move(planned)), sql(std::move(text)) {}
  std::optional<EngineQuery> query;  // nullopt: a text by hand
  std::string sql;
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
  virtual std::unique_ptr<EngineStatement> Prepare(const EngineSql& sql) = 0;
  // The transaction calls (see above).
  virtual void Begin(AccessMode mode) = 0;
  virtual void Commit() = 0;
  virtual bool Rollback() noexcept = 0;
  virtual void Savepoint() = 0;
  virtual void ReleaseSavepoint() = 0;
  virtual bool RollbackToSavepoint() noexcept = 0;
  // True while a transaction begun by Begin is open; false once it ended,
  // by Commit, Rollback or the engine's own doing.
  virtual bool InTransaction() const = 0;
  virtual int64_t LastInsertRowId() const = 0;
  virtual int64_t Changes() const = 0;

  // A mark of the last commit to the file by any connection of any process,
  // read without a transaction or a lock: two equal marks read at two moments
  // mean that nothing was committed between them, so what a read made after
  // the first showed is still what the file holds at the second. nullopt when
  // the engine cannot tell (then only a read tells).
  using CommitMark = std::array<uint32_t, 12>;
  virtual std::optional<CommitMark> LastCommit() = 0;

  // The date and time of day now by the database server's clock, for an
  // engine whose server several machines share (one clock for the day);
  // nullopt when the caller's own clock is the one to use.
  virtual std::optional<std::pair<Date, TimeOfDay>> ServerTime() = 0;

  // Units after their release. The units of a transaction are counted by
  // Savepoint, from 1 (Unit: the one opened last; 0 for an engine that does
  // not count them). An engine of a database server may send a unit's last
  // writes after its ReleaseSavepoint returned, with whatever goes to the
  // server next in the transaction (the next unit's statements, or Commit).
  // When the server refuses one of them then, that unit is undone, and with
  // it every later unit of the transaction (they may have read its writes);
  // the earlier ones keep their work. The call that found out throws, unless
  // it could go on as if nothing had happened (a Savepoint, a Commit of the
  // units kept), and Undone(unit) says, until the transaction ends, whether
  // the unit was undone that way: with the server's refusal for the unit
  // whose write it was, Error(kBusy) for the others. An engine that sends
  // every write before its call returns: Unit 0, Undone nullopt.
  virtual uint64_t Unit() const = 0;
  virtual std::optional<Error> Undone(uint64_t unit) const = 0;

  // A read a writer still waiting for its turn will make in this write
  // transaction: the statement `sql` of Prepare, its parameter (when it has
  // one) bound to `literal`, stepped from its first row. An engine of a
  // database server may send it with its next statement and keep the
  // answer for that writer, as the answer it would get in its own turn
  // (no other writer of the database runs meanwhile). An engine whose
  // Engine::ReadsAhead is false does nothing.
  virtual void ReadAhead(const EngineSql& sql, const std::optional<Value>& literal) = 0;
};

// Which database a path names, found without opening it: for a file its
// device and inode, as fstat(2) gives them, so a file replaced at its path
// is another database; for a schema on a database server, the pair its
// engine makes of it (Engine::Locate).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The identity of a database that is not a file (a schema on a database
  // server), found without reaching the server; nullopt for a database
  // file, which the pool finds on disk itself. `source` names the caller in
  // an error.
  virtual std::optional<FileIdentity> Locate(const std::string& path, const char* source) const = 0;
  // Opens and checks an existing database file; never creates one.
  virtual std::unique_ptr<EngineConnection> Connect(const std::string& path,
                                                    const std::string& password) = 0;
  // Connect, when the file opened at the path is `file`; Error(kBusy) when
  // it is another one, with nothing of that file read. An engine that
  // cannot tell which file it opened (a database server's) answers with
  // plain Connect.
  virtual std::unique_ptr<EngineConnection> ConnectFile(const std::string& path,
                                                        const std::string& password,
                                                        const FileIdentity& file) = 0;
  // The engine's SQL for a query (the one translator of this engine). Pure.
  virtual std::string Translate(const EngineQuery& query) const = 0;
  // How long a writer waits for a file's write lock before giving up (kBusy).
  virtual std::chrono::milliseconds BusyTimeout() const = 0;
  // The database at `path` as messages name it ("the database file P" for
  // a file).
  virtual std::string DatabaseName(const std::string& path) const = 0;
  // Where what the database server says of its own accord (a notice) goes,
  // one text at a time, from any thread; null: standard error. The engine
  // keeps `log` until it is set again. An engine without a server (a file's)
  // has nothing to say and ignores it.
  virtual void SetNoticeLog(std::function<void(std::string_view)> log) = 0;
  // ReadsPipelined: OpenReader gives readers. A reader of `query` (a
  // kSelect) on the database at `path` for one event-loop thread
  // (pipelined_reader.h), connected now; null for an engine whose reads cost
  // less than a reader would (a database file: ReadsPipelined false). Throws
  // the engine's errors when it cannot connect.
  virtual bool ReadsPipelined() const = 0;
  virtual std::unique_ptr<PipelinedReader> OpenReader(const std::string& path,
                                                      const EngineQuery& query) = 0;
  // Its connections read ahead (EngineConnection::ReadAhead).
  virtual bool ReadsAhead() const = 0;
  // Creates a new database protected by the password, with the counter's
  // tables, then runs the initial-content script with :first_day bound to
  // the date. `schema_sql` is the counter's schema script in SQLite's
  // dialect (data/schema.sql): the file engine runs it; an engine of another
  // dialect makes the same tables from its own script of them (PostgreSQL:
  // data/schema.pg.sql, kept equal to it by a test) and does not read it.
  // The initial-content script (data/initial.sql) is plain SQL every engine
  // runs. Refuses (Error) when the database exists; leaves none on failure.
  virtual void CreateDatabase(const std::string& path, const std::string& password,
                              std::string_view schema_sql, std::string_view initial_sql,
                              Date first_day) = 0;
};

// The engine's SQL for `query`, with the query, as Prepare takes them.
inline EngineSql Planned(const Engine& engine, EngineQuery query) {
  std::string sql = engine.Translate(query);
  return EngineSql(std::move(query), std::move(sql));
}

}  // namespace kq::ado
