// PgConnection and PgStatement: one libpq connection on one counter schema
// and the statements prepared on it, as the engine interfaces describe
// them (pg_engine.h). Made by PgEngine::Connect. One thread at a time.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ado/engine.h"
#include "host/error.h"
#include "host/pg/pg_read_cache.h"

namespace kq::pg {

// The error of a failed result or connection, with its SQLSTATE mapped to
// a kq::Error code (pg_engine.h). Never holds the connection URI.
Error PgError(PGconn* conn, const PGresult* result, const std::string& what);

// A value as a parameter's text (nullopt: NULL); Error(kInvalidArgument) for
// a text holding a NUL character.
std::optional<std::string> ParamText(const Value& value);
// A column of a result's row, converted by the column's type.
Value ColumnValue(const PGresult* result, int row, int index);

// Owns a PGresult.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PgConnection;

class PgStatement final : public ado::EngineStatement {
 public:
  // `sql` with its query (Translate's): an insert, an update by row id
  // (deferred) and a record-set select (read a page at a time) are known
  // by it; a text by hand runs as it is.
  PgStatement(PgConnection& connection, const ado::EngineSql& sql);

  void Bind(int index, const Value& value) override;
  bool Step() override;
  int ColumnCount() const override;
  Value Column(int index) const override;
  void Reset() noexcept override;

  // The first page this statement reads, with its values bound: its text
  // and parameters (for the read cache); nullopt for a statement not read
  // by pages.
  std::optional<ReadCache::Read> FirstPage() const;

 private:
  // Runs the statement, or for a paged one its next page.
  void Fetch();

  PgConnection& connection_;
  std::string sql_;
  std::optional<ado::EngineQuery> shape_;  // the query of sql_; nullopt for a text by hand
  bool insert_;            // an INSERT ... RETURNING the row id: no rows for the caller
  bool update_;            // an UPDATE of one row by its row id: deferred (PgConnection::Defer)
  bool deferred_ = false;  // this run was deferred
  // A record-set SELECT is read a page at a time, in row-id order, as the
  // file engine steps its rows: "... AND kq_rowid > $n ORDER BY kq_rowid
  // LIMIT $n+1", so a set whose first row is all its reader wants (the
  // visit check) costs one short page however many rows match.
  std::string paged_sql_;  // empty: not paged
  int page_params_ = 0;    // the parameters of the statement itself
  int64_t page_size_ = 0;  // of the last page
  int64_t last_rowid_ = 0;
  bool more_ = false;  // the last page was full: there may be more rows
  Params params_;
  Result result_;
  int row_ = -1;  // the current row of result_
};

class PgConnection final : public ado::EngineConnection {
 public:
  // Takes an open connection, set up on `schema`; `lock_key` is the
  // counter's advisory-lock key; `setup` the statements that set a new
  // session up (run again after a reset); `hold_timeout` how long a write
  // transaction, which holds the lock, may stay idle before the database
  // server ends its session (a reading transaction may stay idle longer:
  // the statistics page is sent while it reads).
  // Every wait for the server's answer ends within `answer_timeout` (a
  // PgDeadline): the connection is then lost, and the call fails (kBusy).
  PgConnection(PGconn* conn, std::string schema, int64_t lock_key, std::string setup,
               std::chrono::milliseconds hold_timeout, std::chrono::milliseconds answer_timeout);
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  std::optional<ado::TableInfo> FindTable(std::string_view name) override;
  std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override;
  void Begin(ado::AccessMode mode) override;
  void Commit() override;
  bool Rollback() noexcept override;
  void Savepoint() override;
  void ReleaseSavepoint() override;
  bool RollbackToSavepoint() noexcept override;
  bool InTransaction() const override;
  // Sends a deferred insert first.
  int64_t LastInsertRowId() const override;
  int64_t Changes() const override { return changes_; }
  std::optional<std::pair<Date, TimeOfDay>> ServerTime() override;
  uint64_t Unit() const override { return unit_; }
  std::optional<Error> Undone(uint64_t unit) const override;
  // While the transaction holds its lock: the read's first page goes with
  // the next statement whose answer is awaited, into the read cache.
  void ReadAhead(const ado::EngineSql& sql, const std::optional<Value>& literal) override;
  // The file's commit mark: a database server keeps none (every answer
  // reads).
  std::optional<CommitMark> LastCommit() override { return std::nullopt; }

  // Runs a prepared statement (prepared on first use), after what waits to
  // be sent, in one round trip; outside a transaction a lost server is
  // reconnected to first.
  Result Execute(const std::string& sql, const Params& params, const std::string& what);
  // Inside a transaction: queues an UPDATE of one row by its row id, or an
  // INSERT, whose result no caller waits for. It is sent with the next
  // statement whose result is wanted (or a question for the insert's row
  // id, or the commit), in one round trip: maybe after its unit released
  // its savepoint, with the next unit's first statement (see Undone).
  // Outside a transaction: runs at once. `shape` is the statement's query,
  // for the read cache.
  enum class Deferred { kUpdateOne, kInsert };
  void Defer(const std::string& sql, Params params, Deferred kind,
             const std::optional<ado::EngineQuery>& shape);
  // The read cache of a write transaction that holds its counter's lock
  // (pg_read_cache.h): a first page kept, or null; a first page read from
  // the server, to keep; a statement run (not deferred), to apply.
  PGresult* CachedPage(const std::string& sql, const Params& params) const;
  void KeepPage(const ado::EngineQuery& shape, const std::string& sql, const Params& params,
                const PGresult* page, int page_size);
  void Ran(const std::optional<ado::EngineQuery>& shape, const Params& params);
  // Runs a statement without parameters that returns no rows.
  void Command(const char* sql, const std::string& what);
  void NoteChanges(int64_t changes) { changes_ = changes; }
  void NoteInsert(int64_t rowid) { last_insert_ = rowid; }
  PGconn* conn() const { return conn_; }
  const std::string& schema() const { return schema_; }

 private:
  // Reconnects when the connection has lost its server and no transaction
  // was open on it: the server restarted, or the connection was cut.
  void ReviveIfLost();
  Result ExecuteOnce(const std::string& sql, const Params& params, const std::string& what);
  Result ExecuteUnbounded(const std::string& sql, const Params& params, const std::string& what);
  // A statement of a pipeline: prepared (`params` bound) or, without
  // `prepared`, a plain text without parameters; of the unit `unit`
  // (counted by Savepoint; kNoUnit: of the transaction, as a COMMIT).
  enum class Role { kStatement, kSavepoint, kRelease };
  static constexpr uint64_t kNoUnit = ~uint64_t{0};
  struct Piece {
    std::string sql;
    Params params;
    bool prepared = true;
    bool one_row = false;  // an update that must change exactly one row
    bool insert = false;   // an insert returning its row id
    uint64_t unit = 0;
    Role role = Role::kStatement;
  };
  Piece Plain(const char* sql, uint64_t unit, Role role = Role::kStatement) const {
    return Piece{sql, {}, false, false, false, unit, role};
  }
  // Sends what waits (outbox_) and then `last` in pipeline mode, with one
  // sync, and reads their results: the last piece's result, or the first
  // failure (the pieces after it are skipped by the server). A failure of a
  // piece of a unit that has released its savepoint undoes that unit and
  // those after it (Late); then, with `retry` given and the transaction
  // still open, *retry is set and nothing is returned: `last` may be sent
  // again. Otherwise it throws. With `all`, the result of every piece of
  // `last` goes there too, in order.
  Result Pipeline(const std::vector<Piece>& last, const std::string& what, bool* retry = nullptr,
                  std::vector<Result>* all = nullptr);
  Result PipelineOnce(const std::vector<Piece>& last, const std::string& what, bool* retry,
                      std::vector<Result>* all);
  // Runs `run` with a deadline on the answers it waits for; an Error thrown
  // once the deadline passed says so.
  template <class Run>
  auto Bounded(Run run) -> decltype(run());
  std::chrono::milliseconds answer_timeout_;
  bool timed_out_ = false;  // the last Bounded call failed once its deadline passed
  // After the refusal `error` of a piece of the released unit `unit` (with
  // `whole`: one that left the savepoints in doubt), read to its end: the
  // unit's savepoint is rolled back to (or, failing that, the whole
  // transaction), and the units from it to the current one are undone.
  // True when the transaction is still open.
  bool Late(uint64_t unit, bool whole, const Error& error);
  // While the writer holds its counter's lock, every writer of the counter
  // waits for it: it waits for the server's next answer on its core, for up
  // to kAnswerSpin, rather than asleep, since a thread put to sleep may wake
  // well after its answer came (its core went to another thread meanwhile).
  void AwaitAnswer();
  static constexpr std::chrono::microseconds kAnswerSpin{2000};
  // Drops the current unit's pieces not sent yet; true when its savepoint
  // was among them (nothing of the unit reached the server).
  bool DropUnsent();
  // A write transaction holding its lock, still open: the read cache's
  // time. (A transaction whose recovery failed has ended.)
  bool Holds() const { return holds_lock_ && in_unit_ && !read_only_; }

  bool Lost() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

  PGconn* conn_;
  std::string schema_;
  int64_t lock_key_;
  std::string setup_;
  // The write transaction's own idle_in_transaction_session_timeout.
  std::string hold_setting_;
  // The connection's state cannot be trusted (a pipeline not read to its
  // end): it is reset before its next use outside a transaction.
  bool broken_ = false;
  std::map<std::string, std::string> prepared_;  // SQL -> statement name
  uint64_t next_name_ = 0;
  int64_t last_insert_ = 0;
  int64_t changes_ = 0;
  // The server's clock as read with the open savepoint, until asked for.
  std::optional<std::pair<Date, TimeOfDay>> clock_;
  // What waits to be sent with the next round trip, in order: writes
  // (Defer), savepoints, releases.
  std::vector<Piece> outbox_;
  // Reads ahead (ReadAhead) to send after the next statement whose answer
  // is awaited, at most kMaxAhead.
  std::vector<ReadCache::Read> ahead_;
  static constexpr size_t kMaxAhead = 64;
  // The units of the write transaction: the one Savepoint opened last, and
  // the last one that released its savepoint.
  uint64_t unit_ = 0;
  uint64_t released_ = 0;
  // Units undone after their release: from `first` to `last`, `culprit`
  // for `error` (the server's refusal of its write).
  struct UndoneUnits {
    uint64_t first;
    uint64_t last;
    uint64_t culprit;
    Error error;
  };
  std::vector<UndoneUnits> undone_;
  ReadCache cache_;
  // The pages the last write transaction found in its cache, read first by
  // the next one, with its lock (Begin).
  std::vector<ReadCache::Read> repeated_;
  // Begin opened the first savepoint of a write with its lock (and read
  // the clock): the Savepoint asked for next, with no statement between,
  // is that one.
  bool savepoint_ready_ = false;
  // The server's clock as last read while the write transaction held its
  // lock (to the microsecond), and when that answer came. A unit that
  // begins within kClockReach of it takes it moved on by the time since,
  // by this process's steady clock: at most what the server's clock says
  // then (the reading was made before its answer came), and later by no
  // more than the round trip that read it. Every writer of the counter
  // waits for the lock, so the next transaction, in any process, reads the
  // clock after the last reading given here.
  struct ClockBase {
    Date date;
    int64_t micros = 0;  // of the day
    std::chrono::steady_clock::time_point came;
  };
  std::optional<ClockBase> clock_base_;
  // The latest reading given to a unit of the transaction: none is earlier.
  std::optional<std::pair<Date, int64_t>> clock_given_;
  static constexpr std::chrono::milliseconds kClockReach{50};
  // Reads a clock answer (kClock), keeping it as the base when `locked`
  // (read under the lock); the reading given for it.
  std::optional<std::pair<Date, TimeOfDay>> NoteClock(const PGresult* r, bool locked);
  // The base moved on to now, while the lock is held and within reach.
  std::optional<std::pair<Date, TimeOfDay>> LaterClock();
  // A reading given to a unit: never before the one given last.
  std::pair<Date, TimeOfDay> Given(Date date, int64_t micros);
  // A read's BEGIN, sent with its first statement.
  bool begin_pending_ = false;
  bool read_only_ = false;   // the transaction Begin opened is a read
  bool in_unit_ = false;     // Begin opened a transaction that has not ended yet
  bool holds_lock_ = false;  // Begin took the counter's lock for it
  // A read's COMMIT was sent and its answer not read yet: read before
  // anything else is sent (DrainCommit). Nothing of a read can be lost by
  // its commit, so the reader does not wait for it.
  bool commit_unread_ = false;
  void DrainCommit() noexcept;
  // Throws unless the result is a commit's that committed.
  void CheckCommitted(const PGresult* r);
};

}  // namespace kq::pg
