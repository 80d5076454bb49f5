// PgConnection: one connection to one counter's schema on the PostgreSQL
// server, as EngineConnection describes it (host/engine/engine.h, pg_engine.h),
// made of parts with one job each:
//   PgPipeline    the session, its prepared statements, the round trips,
//                 meeting a lost server again, the bound on every wait;
//   PgUnitLedger  the units of a write transaction, the writes they left
//                 to send, and the units undone after their release;
//   PgUnitClock   the server's clock as the units read it;
//   ReadCache     the pages a writer holding the lock reads again, and the
//                 reads ahead for writers still waiting for their turn.
// It keeps the transaction's own state (read or write, the counter's lock,
// the savepoint opened with the lock, a read's commit on its way) and puts
// every round trip together from what the parts have to send.
//
// Threading: one thread at a time (it may move between threads). Errors:
// kq::Error as the engine port says; every wait for the server ends within
// the answer timeout (the connection is then lost, and the call fails with
// kBusy). Outside a transaction a lost server is met again before a
// statement runs; inside one, the transaction is lost with it, and the
// connection says it is in a transaction (InTransaction), so that no caller
// puts it back in a pool. The round trips a write makes: beside the code.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/core/error.h"
#include "host/engine/engine.h"
#include "host/pg/pg_pipeline.h"
#include "host/pg/pg_read_cache.h"
#include "host/pg/pg_result.h"
#include "host/pg/pg_unit_clock.h"
#include "host/pg/pg_unit_ledger.h"

namespace kq::pg {

class PgConnection final : public ado::EngineConnection {
 public:
  // Takes an open connection, set up on `schema`; `lock_key` is the
  // counter's advisory-lock key; `setup` the statements that set a new
  // session up (run again after a reset); `hold_timeout` how long a write
  // transaction, which holds the lock, may stay idle before the database
  // server ends its session (a reading transaction may stay idle longer:
  // the statistics page is sent while it reads); `answer_timeout` the
  // bound on every wait for the server's answer.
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
  // A database server keeps no commit mark: every answer reads.
  std::optional<CommitMark> LastCommit() override { return std::nullopt; }
  std::optional<std::pair<Date, TimeOfDay>> ServerTime() override;
  uint64_t Unit() const override { return ledger_.unit(); }
  std::optional<Error> Undone(uint64_t unit) const override { return ledger_.Undone(unit); }
  // While the transaction holds its lock: the read's first page goes with
  // the next statement whose answer is awaited, into the read cache.
  void ReadAhead(const ado::EngineSql& sql, const std::optional<Value>& literal) override;

  // For its statements (PgStatement).
  // Runs a prepared statement (prepared on first use), after what waits to
  // be sent, in one round trip; outside a transaction a lost server is met
  // again first.
  Result Execute(const std::string& sql, const Params& params, const std::string& what);
  // Inside a transaction: queues an UPDATE of one row by its row id, or an
  // INSERT, whose result no caller waits for, to go with the next round
  // trip (PgUnitLedger). Outside a transaction: runs at once. `query` is
  // the statement's, for the read cache.
  enum class Deferred { kUpdateOne, kInsert };
  void Defer(const std::string& sql, Params params, Deferred kind,
             const std::optional<ado::EngineQuery>& query);
  // The read cache of a write transaction that holds its counter's lock:
  // a first page kept, or null; a first page read from the server, to keep;
  // a statement run (not deferred), to apply.
  PGresult* CachedPage(const std::string& sql, const Params& params) const;
  void KeepPage(const ado::EngineQuery& query, const std::string& sql, const Params& params,
                const PGresult* page, int page_size);
  void Ran(const std::optional<ado::EngineQuery>& query, const Params& params);
  void NoteChanges(int64_t changes) { changes_ = changes; }
  // Runs a statement without parameters that returns no rows.
  void Command(const char* sql, const std::string& what);
  PGconn* conn() const { return pipeline_.conn(); }
  const std::string& schema() const { return schema_; }

 private:
  using Piece = PgPipeline::Piece;
  using Role = PgPipeline::Role;
  static constexpr uint64_t kNoUnit = PgPipeline::kNoUnit;

  // Meets a lost server again when no transaction is open on the session.
  void ReviveIfLost();
  Result ExecuteOnce(const std::string& sql, const Params& params, const std::string& what);
  // One round trip: the read's BEGIN when it waits, what the ledger holds,
  // then `last`; after a single prepared statement, the reads ahead; in a
  // write, the clock. The last piece's result, or the first failure. A
  // failure of a released unit's piece undoes it and the units after it
  // (PgUnitLedger::Undo); then, with `retry` given and the transaction
  // still open, *retry is set and nothing is returned: `last` may be sent
  // again. Otherwise it throws. With `all`, the result of every piece of
  // `last` goes there too, in order.
  Result RoundTrip(const std::vector<Piece>& last, const std::string& what, bool* retry = nullptr,
                   std::vector<Result>* all = nullptr);
  Result RoundTripOnce(const std::vector<Piece>& last, const std::string& what, bool* retry,
                       std::vector<Result>* all);
  // A write transaction holding its counter's lock, still open: the time
  // the read cache and the reads ahead are used. (A transaction whose
  // recovery failed has ended.)
  bool InLockedWrite() const { return holds_lock_ && in_unit_ && !read_only_; }
  bool Lost() const { return pipeline_.Lost(); }
  // A read's COMMIT sent and not read yet: read before anything else.
  void DrainCommit() noexcept;
  // Throws unless the result is a commit's that committed.
  void CheckCommitted(const PGresult* r);

  PgPipeline pipeline_;
  PgUnitLedger ledger_;
  PgUnitClock clock_;
  ReadCache cache_;
  std::string schema_;
  int64_t lock_key_;
  // The write transaction's own idle_in_transaction_session_timeout.
  std::string hold_setting_;
  int64_t last_insert_ = 0;
  int64_t changes_ = 0;
  // The pages the last write transaction found in its cache, read first by
  // the next one, with its lock (Begin).
  std::vector<ReadCache::Read> repeated_;
  // Begin opened the first savepoint of a write with its lock (and read
  // the clock): the Savepoint asked for next, with no statement between,
  // is that one.
  bool savepoint_ready_ = false;
  bool begin_pending_ = false;  // a read's BEGIN, sent with its first statement
  bool read_only_ = false;      // the transaction Begin opened is a read
  bool in_unit_ = false;        // Begin opened a transaction that has not ended yet
  bool holds_lock_ = false;     // Begin took the counter's lock for it
  // Nothing of a read can be lost by its commit, so the reader does not
  // wait for its answer (DrainCommit reads it).
  bool commit_unread_ = false;
};

}  // namespace kq::pg
