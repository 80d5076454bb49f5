// Error: the one error type of the counter. Every failure is thrown as an
// Error, with a code saying what kind of failure it is and the object or
// operation that failed. Messages never carry a password, a key or a
// connection text, so they may be logged and shown as they are. An Error
// ends what threw it and everything up to the one place that answers for
// the whole operation; the handlers never catch one.
//
// Every catch in src/, by what it is for (path below src/: function).
//
// Answering for a whole operation: report, then end it or go on.
//   host/runtime/component_runner.cc: ComponentRunner::Run (3) - rolls the
//     unit of work back, logs one line, answers 503 for kBusy, 500
//     otherwise.
//   host/net/connection.cc: Connection::Dispatch (2) - whatever else a
//     request throws is answered 500, with one log line.
//   main.cc: main (2) - a command's failure: its message, exit status 2.
//   host/net/server.cc: Server::Run - a throw out of a worker's loop is
//     logged and the loop runs on.
//   host/net/admin_server.cc: AdminServer::Impl::Start - the same for the
//     admin listener's loop; HealthRunner::Run - a check that throws is a
//     failing /healthz.
//   host/net/server_signals.cc: Server::Reload, Server::ReopenLogs - on
//     SIGHUP, settings or logs that fail leave the running ones in force.
//   checks/counter_health.cc: SiteHealth::Check (2) - a counter that fails
//     its read is named in /healthz, the others are still read.
//   checks/background_check.cc: BackgroundCheck::Run - a counter refused is
//     logged and marked refused; kBusy is tried again.
//   checks/counter_files.cc: CheckCounterDatabases - a check thread keeps
//     its failure for the caller's thread, which throws it.
// Finishing their own part, then throwing on (or another Error in its place).
//   host/pool/write_batch.cc: WriteBatch::EndTurn - a savepoint that does
//     not release undoes its unit alone; thrown once the turn has ended.
//   host/pool/write_batch.cc: WriteBatch::CommitBatch - a failed commit is
//     thrown to every unit of the batch, each from its own Commit.
//   host/ado/workspace.cc: Workspace::End (3) - the first file that fails to
//     commit stops the commits, the files after it are rolled back, and its
//     Error (out of memory: kDatabase) is thrown.
//   checks/counter_files.cc: CheckCounterDatabase - kBusy taking the write
//     lock means another process writes, so the file is writable; another
//     Error becomes kAccessDenied naming the file.
//   checks/site_check.cc: CheckSiteSchemas - kBusy: another server writes
//     the file, which is left to it; any other Error is thrown.
//   maintenance/copy_to_postgres.cc: CopyToPostgres - kNotFound: the target
//     is made; any other Error is thrown.
//   host/net/serve.cc: ParseClientRules - a list of addresses that does not
//     read is thrown again as kConfig naming its setting.
//   host/pg/pg_engine.cc: PgEngine::Locate - thrown again naming the caller.
//   host/pg/pg_connection.cc: PgConnection::Execute, PgConnection::Begin
//     (inner) - a server lost while the connection was idle is met again
//     once.
// Undoing their part, then throwing on (a lease would do it).
//   host/pg/pg_connection.cc: PgConnection::Begin (outer) - rolls back.
//   host/pg/pg_engine.cc: PgEngine::CreateDatabase - rolls back.
//   host/pg/pg_deadline.cc: Keeper::Set - forgets the entry half made.
//   host/runtime/known_visitors.cc: KnownVisitors::Learn - rolls back.
//   host/sqlcipher/create_database.cc: SqlCipherEngine::CreateDatabase -
//     removes the file half made.
//   host/sqlcipher/maintenance.cc: BackupDatabase - removes the copy half
//     made.
// Going on, because it is no failure of their caller.
//   host/runtime/known_visitors.cc: KnownVisitors::Answer, PlanPageRead,
//     AnswerFromRow, Remember - a read that fails is no answer: the handlers
//     run and meet the failure themselves; a visitor not remembered is
//     looked up again.
//   host/sql/access_sql.cc: ParseAccessLiteral - a literal that does not
//     read: the whole text's parse names the error.
//   host/pool/connection_pool.cc: ConnectionPool::Arrive - a path that
//     cannot be checked is taken as replaced (kBusy).
//   host/pg/pg_engine.cc: PgEngine::DatabaseName - a path with no target
//     gets a general name.
//   host/pg/pg_connection.cc: PgConnection::ReadAhead - a value the
//     statement refuses: its writer meets that itself.
//   host/pg/pg_pipelined_reader.cc: PgPipelinedReader::Queue - a value with
//     no text: not queued, the caller reads otherwise.
//   host/pg/pg_clock.cc: PgClock::Run - the server is away: the last
//     difference stays, tried again later.
//   host/net/worker_reads.cc: WorkerReads::Read, Opening, Opened - no
//     thread, no reader or no watch: the caller reads on a pooled
//     connection.
// Keeping a promise not to throw (destructors, noexcept), mostly out of memory.
//   host/pool/write_batch.cc: WriteBatch::Turn::~Turn - a turn dropped
//     unended ends rolled back; what else throws has ended its batch on the
//     way.
//   host/ado/workspace.cc: Workspace::Rollback, Workspace::End (room for the
//     files) - each connection is then rolled back as it closes.
//   host/pool/connection_pool.cc: ConnectionPool::Return - closed, not kept.
//   host/pool/pooled_connection.cc: PooledConnection::Release, KeepPlanned,
//     ReadAhead - not kept; a text not read ahead is read by its writer.
//   host/net/server.cc: Server::Closed (2) - a lock or a timer that fails.
//   host/net/admin_server.cc: AdminServer::Impl::~Impl (2) - the loop stops
//     all the same.
//   host/net/worker_reads.cc: WorkerReads::~WorkerReads - a timer's cancel.
//   host/pg/pg_deadline.cc: PgDeadline::PgDeadline - no deadline: the call
//     goes unbounded, as libpq's own.
#pragma once

#include <stdexcept>
#include <string>

namespace kq {

enum class ErrorCode {
  kInvalidArgument,  // a value of the wrong kind or out of range
  kTypeMismatch,     // two values that cannot be compared or combined
  kDivisionByZero,
  kNoCurrentRow,  // a field read or write with no current row (EOF, closed)
  kClosed,        // an operation on a closed or never-opened object
  kSyntax,        // an SQL text outside the accepted subset
  kNotFound,      // a missing database file, table or column
  kAccessDenied,  // a wrong password, or a file that is not a counter database
  kBusy,          // the database stayed locked by another writer
  kDatabase,      // any other failure of the database engine
  kConfig,        // a setting that cannot be used
  kHost,          // a failing host operation
  // A write in a kRead unit of work (host/ado/workspace.h), refused before it
  // reaches the engine. The host begins only the statistics page's items in
  // kRead, so this is a fault of a handler, answered as any other.
  kNeedWriteLock,
};

const char* ErrorCodeName(ErrorCode code);

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, std::string source, const std::string& message)
      : std::runtime_error(message), code_(code), source_(std::move(source)) {}

  ErrorCode code() const { return code_; }
  // The object or operation that failed, e.g. "Recordset.Open".
  const std::string& source() const { return source_; }

 private:
  ErrorCode code_;
  std::string source_;
};

}  // namespace kq
