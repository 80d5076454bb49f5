#include "host/pg/pg_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/core/ascii.h"
#include "host/pg/pg_deadline.h"
#include "host/pg/pg_statement.h"

// Round trips. The writers of a counter take turns, so what a write costs
// while it holds the lock is the number of times it waits for the server:
// a write's BEGIN, lock, first savepoint and clock read go in one round
// trip (Begin); an UPDATE (by row id) and an INSERT, whose results no
// caller waits for, are held and sent in pipeline mode with the next
// statement whose result is wanted (Defer), and so are the savepoints and
// their releases: a unit's last writes go with the next unit's first
// statement, or the commit. A write the server refuses then undoes its unit
// and the units after it in the transaction, which may have read it; the
// units before it keep their work (PgUnitLedger). The first pages a writer
// reads are kept for the writers after it in the same transaction, which
// holds the lock, with the transaction's own writes applied to them
// (ReadCache): a new visitor after the first of a batch waits for the
// server once, for the look-up of its address. A read's BEGIN goes with its
// first statement, and its COMMIT is sent without waiting for the answer,
// read before the connection's next use (DrainCommit). Every physical
// connection has its search_path on the counter's schema, DateStyle ISO
// and TimeZone the engine's time zone; each SQL text is prepared once per
// session and every value is bound ($1, ...).

namespace kq::pg {
namespace {

constexpr const char* kClock = PgUnitClock::kStatement;
constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// A long run of writes (a copy of a database file) is sent in parts, so
// what waits to be sent stays small.
constexpr size_t kMaxDeferred = 256;

// An update of one row by its row id as the translator writes it,
// "UPDATE <table> SET <c1> = $1, ... WHERE kq_rowid = $n": its table part
// and the columns it sets, or false for any other text.
bool SplitUpdate(const std::string& sql, std::string& target, std::vector<std::string>& set) {
  constexpr std::string_view kWhere = " WHERE kq_rowid = $";
  const size_t at_set = sql.find(" SET ");
  const size_t at_where = sql.rfind(kWhere);
  if (!sql.starts_with("UPDATE ") || at_set == std::string::npos || at_where == std::string::npos ||
      at_where < at_set + 5) {
    return false;
  }
  target = sql.substr(0, at_set);
  set.clear();
  std::string_view list = std::string_view(sql).substr(at_set + 5, at_where - at_set - 5);
  for (size_t i = 1;; ++i) {
    const std::string tail = std::string(" = $").append(std::to_string(i));
    const size_t comma = list.find(", ");
    const std::string_view item = list.substr(0, comma);
    if (!item.ends_with(tail) || item.size() == tail.size()) return false;
    set.emplace_back(item.substr(0, item.size() - tail.size()));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return sql.substr(at_where + kWhere.size()) == std::to_string(set.size() + 1);
}

// The text of an update of one row by its row id, failing at the server
// when it changes no row, so that nothing sent after it in the same round
// trip (a release, the commit) runs.
std::string OneRowUpdate(const std::string& sql) {
  return std::string("WITH changed AS (")
      .append(sql)
      .append(" RETURNING 1) SELECT 1 / count(*) FROM changed");
}

}  // namespace

PgConnection::PgConnection(PGconn* conn, std::string schema, int64_t lock_key, std::string setup,
                           std::chrono::milliseconds hold_timeout,
                           std::chrono::milliseconds answer_timeout)
    : pipeline_(conn, std::move(setup), answer_timeout),
      schema_(std::move(schema)),
      lock_key_(lock_key),
      hold_setting_("SET LOCAL idle_in_transaction_session_timeout TO " +
                    std::to_string(hold_timeout.count())) {}

PgConnection::~PgConnection() = default;

void PgConnection::DrainCommit() noexcept {
  if (!commit_unread_) return;
  commit_unread_ = false;
  PGconn* c = conn();
  const PgDeadline deadline(c, pipeline_.answer_timeout());
  for (Result r(PQgetResult(c)); r != nullptr; r.reset(PQgetResult(c))) {
  }
  if (!Lost() && PQtransactionStatus(c) != PQTRANS_IDLE) {
    Result r(PQexec(c, "ROLLBACK"));
    if (PQtransactionStatus(c) != PQTRANS_IDLE) pipeline_.Break();
  }
}

void PgConnection::ReviveIfLost() {
  DrainCommit();
  if (!Lost()) return;
  ledger_.Clear();  // what waited went with the old session
  pipeline_.Revive();
}

Result PgConnection::Execute(const std::string& sql, const Params& params,
                             const std::string& what) {
  DrainCommit();
  if (in_unit_ && !begin_pending_ && Lost()) {
    // The unit's transaction ended with the session: a new session would
    // run what the unit still sends outside it, without the write lock.
    throw PgError(conn(), nullptr, what);
  }
  if (in_unit_ && !read_only_) {
    if (auto undone = ledger_.Undone(ledger_.unit())) throw *undone;
    if (PQtransactionStatus(conn()) == PQTRANS_IDLE) {
      throw Error(ErrorCode::kBusy, "PostgreSQL",
                  what + ": the unit's transaction has ended; nothing of it was kept");
    }
  }
  const bool outside = PQtransactionStatus(conn()) == PQTRANS_IDLE || Lost();
  if (!outside) return ExecuteOnce(sql, params, what);
  // Outside a transaction nothing is lost with the session: a server that
  // went away since the last statement (restarted, say) is met again.
  ReviveIfLost();
  try {
    return ExecuteOnce(sql, params, what);
  } catch (const Error&) {
    if (!Lost() || pipeline_.timed_out()) throw;  // no server answers: not met again now
  }
  ReviveIfLost();
  return ExecuteOnce(sql, params, what);
}

Result PgConnection::ExecuteOnce(const std::string& sql, const Params& params,
                                 const std::string& what) {
  return pipeline_.Bounded([&] {
    savepoint_ready_ = false;
    if (!ledger_.empty() || begin_pending_ || (in_unit_ && !read_only_)) {
      return RoundTrip({PgPipeline::Prepared(sql, params, ledger_.unit())}, what);
    }
    return pipeline_.Run(sql, params, what);
  });
}

void PgConnection::Defer(const std::string& sql, Params params, Deferred kind,
                         const std::optional<ado::EngineQuery>& query) {
  savepoint_ready_ = false;
  const bool update = kind == Deferred::kUpdateOne;
  NoteChanges(1);
  // Pieces on their way leave the session busy, in its transaction.
  if (Lost() || (PQtransactionStatus(conn()) != PQTRANS_INTRANS && pipeline_.ahead() == 0)) {
    Result r = Execute(sql, params, update ? "updating a row" : "inserting a row");
    const char* tuples = PQcmdTuples(r.get());
    if (update && (tuples == nullptr || std::strcmp(tuples, "1") != 0)) {
      throw Error(ErrorCode::kDatabase, "PostgreSQL", "the row to update no longer exists");
    }
    if (!update && PQntuples(r.get()) > 0) {
      last_insert_ = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    }
    return;
  }
  if (in_unit_ && !read_only_) {
    if (auto undone = ledger_.Undone(ledger_.unit())) throw *undone;
  }
  if (InLockedWrite()) cache_.Apply(query, params);
  Piece piece{update ? OneRowUpdate(sql) : sql,
              std::move(params),
              true,
              update,
              !update,
              ledger_.unit(),
              Role::kStatement,
              {},
              {}};
  if (update && SplitUpdate(sql, piece.target, piece.set) &&
      piece.set.size() + 1 == piece.params.size() && piece.params.back()) {
    // A unit that changes a row again (a record set updated twice) sends
    // one update of it, with every column either set, the later value
    // winning: one row version less for the server to make, and for every
    // reader of the row to step over until it is pruned.
    if (Piece* pending = ledger_.PendingUpdate(piece.target, *piece.params.back())) {
      for (size_t i = 0; i < piece.set.size(); ++i) {
        const auto it = std::find(pending->set.begin(), pending->set.end(), piece.set[i]);
        if (it != pending->set.end()) {
          pending->params[static_cast<size_t>(it - pending->set.begin())] = piece.params[i];
        } else {
          pending->set.push_back(piece.set[i]);
          pending->params.insert(pending->params.end() - 1, piece.params[i]);
        }
      }
      std::string merged = pending->target + " SET ";
      for (size_t i = 0; i < pending->set.size(); ++i) {
        if (i > 0) merged += ", ";
        merged.append(pending->set[i]).append(" = $").append(std::to_string(i + 1));
      }
      merged.append(" WHERE kq_rowid = $").append(std::to_string(pending->set.size() + 1));
      pending->sql = OneRowUpdate(merged);
      return;
    }
  }
  ledger_.Queue(std::move(piece));
  if (ledger_.size() >= kMaxDeferred) {
    RoundTrip({}, update ? "updating a row" : "inserting a row");
  }
}

PGresult* PgConnection::CachedPage(const std::string& sql, const Params& params) const {
  return InLockedWrite() ? cache_.Find(sql, params) : nullptr;
}

void PgConnection::KeepPage(const ado::EngineQuery& query, const std::string& sql,
                            const Params& params, const PGresult* page, int page_size) {
  if (InLockedWrite()) cache_.Keep(query, sql, params, page, page_size);
}

void PgConnection::Ran(const std::optional<ado::EngineQuery>& query, const Params& params) {
  if (InLockedWrite()) cache_.Apply(query, params);
}

void PgConnection::ReadAhead(const ado::EngineSql& sql, const std::optional<Value>& literal) {
  if (!InLockedWrite()) return;
  PgStatement statement(*this, sql);
  try {
    if (literal) statement.Bind(1, *literal);
  } catch (const Error&) {
    return;  // a value the statement refuses: its writer meets that itself
  }
  if (std::optional<ReadCache::Read> read = statement.FirstPage()) cache_.ReadAhead(*read);
}

int64_t PgConnection::LastInsertRowId() const {
  // The question is the first moment its answer is wanted.
  if (ledger_.InsertWaits()) const_cast<PgConnection*>(this)->RoundTrip({}, "inserting a row");
  return last_insert_;
}

Result PgConnection::RoundTrip(const std::vector<Piece>& last, const std::string& what, bool* retry,
                               std::vector<Result>* all) {
  return pipeline_.Bounded([&] { return RoundTripOnce(last, what, retry, all); });
}

Result PgConnection::RoundTripOnce(const std::vector<Piece>& last, const std::string& what,
                                   bool* retry, std::vector<Result>* all) {
  std::vector<Piece> pieces;
  if (begin_pending_) pieces.push_back(PgPipeline::Plain(kBeginRead, kNoUnit));
  for (Piece& p : ledger_.Take()) pieces.push_back(std::move(p));
  const size_t first_of_last = pieces.size();
  pieces.insert(pieces.end(), last.begin(), last.end());
  if (all != nullptr) all->resize(last.size());
  const size_t answer = pieces.size() - 1;
  // The reads ahead go after a statement whose answer is awaited, in the
  // transaction that holds the lock.
  std::vector<ReadCache::Read> ahead;
  const size_t first_ahead = pieces.size();
  if (InLockedWrite() && last.size() == 1 && last.front().prepared && last.front().sql != kClock) {
    ahead = cache_.TakeReadsAhead();
    for (const ReadCache::Read& read : ahead) {
      pieces.push_back(PgPipeline::Prepared(read.sql, read.params, kNoUnit));
    }
  }
  // A write's statement reads the clock after it, still under the lock: the
  // next unit's turn may begin with that reading (Savepoint).
  const bool with_clock = in_unit_ && !read_only_ && !last.empty() && last.back().sql != kClock;
  if (with_clock) pieces.push_back(PgPipeline::Prepared(kClock, {}, kNoUnit));
  // Sent now; a connection lost on the way has lost the transaction with
  // it, and a read that begins again on a new one begins as it would have.
  struct Sending {
    PgConnection& c;
    bool begin;
    ~Sending() { c.begin_pending_ = begin && c.Lost(); }
  } sending{*this, begin_pending_};
  begin_pending_ = false;
  PgPipeline::Outcome outcome = pipeline_.Send(pieces, what, holds_lock_);
  Result out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Result& r = outcome.results[i];
    if (r == nullptr) continue;
    if (pieces[i].insert && PQntuples(r.get()) > 0) {
      last_insert_ = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
    }
    if (with_clock && i == pieces.size() - 1) {
      clock_.Note(r.get(), holds_lock_);
    } else if (i >= first_ahead && i < first_ahead + ahead.size()) {
      // kept below, when nothing failed
    } else if (all != nullptr && i >= first_of_last && i < first_of_last + last.size()) {
      (*all)[i - first_of_last] = std::move(r);
    } else if (i == answer) {
      out = std::move(r);
    }
  }
  const std::optional<Error>& failure = outcome.failure;
  const int failed = outcome.failed;
  if (failure && failed >= 0 && holds_lock_ && !pipeline_.broken() &&
      ledger_.Late(pieces[static_cast<size_t>(failed)].unit)) {
    // A write of a unit that has ended its turn: it is undone, and so is
    // every unit after it, which may have read it.
    cache_.Clear();
    const bool open =
        ledger_.Undo(conn(), pipeline_.answer_timeout(), pieces[static_cast<size_t>(failed)].unit,
                     outcome.went_on, *failure);
    if (!open) holds_lock_ = false;
    if (open && retry != nullptr) {
      *retry = true;
      return nullptr;
    }
    if (auto undone = ledger_.Undone(ledger_.unit())) throw *undone;
    throw *failure;
  }
  if (failure) throw *failure;
  if (out == nullptr && all == nullptr) throw PgError(conn(), nullptr, what);
  for (size_t i = 0; i < ahead.size(); ++i) {
    const ReadCache::Read& read = ahead[i];
    if (const Result& page = outcome.results[first_ahead + i]; page != nullptr) {
      cache_.Keep(read.shape, read.sql, read.params, page.get(), read.page_size, true);
    }
  }
  return out;
}

void PgConnection::Command(const char* sql, const std::string& what) {
  DrainCommit();
  if (ledger_.gone() > 0) RoundTrip({}, what);  // what went ahead is read first
  pipeline_.Bounded([&] {
    Result r(PQexec(conn(), sql));
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw PgError(conn(), r.get(), what);
    }
  });
}

std::optional<ado::TableInfo> PgConnection::FindTable(std::string_view name) {
  // Columns in their order, the row id aside; the declared type is the
  // type's name as the schema spells it.
  Result r = Execute(
      "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = c.oid "
      "WHERE n.nspname = $1 AND lower(c.relname) = lower($2) AND c.relkind = 'r' "
      "AND a.attnum > 0 AND NOT a.attisdropped AND a.attname <> 'kq_rowid' ORDER BY a.attnum",
      {schema_, std::string(name)}, "reading the schema " + schema_);
  const int rows = PQntuples(r.get());
  if (rows == 0) return std::nullopt;
  ado::TableInfo table;
  // Names as the counter's schema spells them: the catalog holds them in
  // lower case, as unquoted names read (the translator lowers them again).
  table.name = AsciiUpper(PQgetvalue(r.get(), 0, 0));
  for (int i = 0; i < rows; ++i) {
    ado::ColumnInfo column;
    column.name = AsciiUpper(PQgetvalue(r.get(), i, 1));
    const std::string type = PQgetvalue(r.get(), i, 2);
    if (type == "bigint" || type == "integer" || type == "smallint") {
      column.type = ado::ColumnType::kInteger;
    } else if (type == "double precision" || type == "real") {
      column.type = ado::ColumnType::kReal;
    } else if (type == "date") {
      column.type = ado::ColumnType::kDate;
    } else if (type.starts_with("time")) {
      column.type = ado::ColumnType::kTime;
    } else {
      column.type = ado::ColumnType::kText;
    }
    table.columns.push_back(std::move(column));
  }
  return table;
}

std::unique_ptr<ado::EngineStatement> PgConnection::Prepare(const ado::EngineSql& sql) {
  return std::make_unique<PgStatement>(*this, sql);
}

void PgConnection::Begin(ado::AccessMode mode) {
  DrainCommit();
  ledger_.Reset();
  cache_.Clear();
  holds_lock_ = false;
  begin_pending_ = false;
  read_only_ = mode == ado::AccessMode::kRead;
  savepoint_ready_ = false;
  clock_.Reset();
  // A write takes the counter's lock, opens the savepoint its first unit
  // asks for next and reads the clock once it holds the lock: one round
  // trip for all of it.
  const std::string begin = mode == ado::AccessMode::kRead
                                ? std::string(kBeginRead)
                                : "BEGIN ISOLATION LEVEL READ COMMITTED; " + hold_setting_ +
                                      "; SELECT pg_advisory_xact_lock(" +
                                      std::to_string(lock_key_) + "); SAVEPOINT kq_unit; " + kClock;
  const std::string what = mode == ado::AccessMode::kRead
                               ? std::string("beginning a unit of work")
                               : "beginning a unit of work and taking the write lock of " + schema_;
  ReviveIfLost();
  if (read_only_) {
    // Sent with the read's first statement.
    begin_pending_ = true;
    in_unit_ = true;
    return;
  }
  // With the lock, the pages the last write transaction kept and found
  // again: its writers' reads, which the first writer of this one repeats.
  std::vector<ReadCache::Read> repeated = std::exchange(repeated_, {});
  auto run = [&] {
    if (repeated.empty()) {
      Result r(PQexec(conn(), begin.c_str()));
      const ExecStatusType status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw PgError(conn(), r.get(), what);
      }
      clock_.Keep(clock_.Note(r.get(), true));
      savepoint_ready_ = true;
      return;
    }
    const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(lock_key_) + ")";
    std::vector<Piece> pieces = {
        PgPipeline::Plain("BEGIN ISOLATION LEVEL READ COMMITTED", kNoUnit),
        PgPipeline::Plain(hold_setting_.c_str(), kNoUnit), PgPipeline::Plain(lock.c_str(), kNoUnit),
        PgPipeline::Plain("SAVEPOINT kq_unit", kNoUnit), PgPipeline::Plain(kClock, kNoUnit)};
    constexpr size_t kFirstRepeated = 5;
    for (const ReadCache::Read& read : repeated) {
      pieces.push_back(PgPipeline::Prepared(read.sql, read.params, kNoUnit));
    }
    std::vector<Result> results;
    RoundTrip(pieces, what, nullptr, &results);
    clock_.Keep(clock_.Note(results[kFirstRepeated - 1].get(), true));
    savepoint_ready_ = true;
    for (size_t i = 0; i < repeated.size(); ++i) {
      const ReadCache::Read& read = repeated[i];
      if (results[kFirstRepeated + i] != nullptr) {
        cache_.Keep(read.shape, read.sql, read.params, results[kFirstRepeated + i].get(),
                    read.page_size);
      }
    }
  };
  try {
    try {
      pipeline_.Bounded(run);
    } catch (const Error&) {
      if (!Lost() || pipeline_.timed_out()) throw;  // no server answers: not met again now
      ReviveIfLost();  // the server went away while the connection was idle
      pipeline_.Bounded(run);
    }
  } catch (...) {
    Rollback();
    throw;
  }
  in_unit_ = true;
  holds_lock_ = true;
}

void PgConnection::Commit() {
  if (InLockedWrite()) repeated_ = cache_.Repeated();
  in_unit_ = false;
  savepoint_ready_ = false;
  cache_.Clear();
  DrainCommit();
  struct Ending {
    PgConnection& c;
    ~Ending() { c.holds_lock_ = false; }
  } ending{*this};
  if (begin_pending_) {  // nothing ran: there is no transaction to end
    begin_pending_ = false;
    return;
  }
  // A savepoint of a unit that sent nothing is never opened.
  ledger_.DropOpening();
  PGconn* c = conn();
  if (read_only_ && ledger_.empty() && !Lost() && PQtransactionStatus(c) == PQTRANS_INTRANS) {
    read_only_ = false;
    if (PQsendQuery(c, "COMMIT") == 1) {
      commit_unread_ = true;
      return;
    }
  }
  if (holds_lock_ && PQtransactionStatus(c) == PQTRANS_IDLE && !Lost()) {
    // Undone in full after a refusal: nothing is left to commit.
    throw Error(ErrorCode::kBusy, "PostgreSQL",
                "committing: the transaction was undone after a write the server refused");
  }
  pipeline_.Bounded([&] {
    if (!ledger_.empty()) {
      bool retry = false;
      Result r = RoundTrip({PgPipeline::Plain("COMMIT", kNoUnit)}, "committing", &retry);
      // What the units before a refused write did is kept.
      if (retry) r.reset(PQexec(c, "COMMIT"));
      CheckCommitted(r.get());
      return;
    }
    Result r(PQexec(c, "COMMIT"));
    CheckCommitted(r.get());
  });
}

void PgConnection::CheckCommitted(const PGresult* r) {
  if (PQresultStatus(r) != PGRES_COMMAND_OK) throw PgError(conn(), r, "committing");
  // A transaction a failed statement left aborted answers COMMIT with
  // ROLLBACK, and no error: none of its work stayed.
  if (std::strcmp(PQcmdStatus(const_cast<PGresult*>(r)), "COMMIT") != 0) {
    throw Error(ErrorCode::kDatabase, "PostgreSQL",
                "committing: the transaction was rolled back by an earlier failure");
  }
}

bool PgConnection::Rollback() noexcept {
  in_unit_ = false;
  holds_lock_ = false;
  DrainCommit();
  begin_pending_ = false;
  savepoint_ready_ = false;
  ledger_.Clear();
  cache_.Clear();
  // Whatever went ahead goes with the transaction.
  pipeline_.DropAhead();
  if (Lost()) return false;
  PGconn* c = conn();
  if (PQtransactionStatus(c) == PQTRANS_IDLE) return true;
  const PgDeadline deadline(c, pipeline_.answer_timeout());
  Result r(PQexec(c, "ROLLBACK"));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
}

void PgConnection::Savepoint() {
  DrainCommit();
  const uint64_t next = ledger_.unit() + 1;
  if (savepoint_ready_ && ledger_.empty()) {
    savepoint_ready_ = false;  // Begin's, with the clock read after the lock
    ledger_.Open(next);
    return;
  }
  savepoint_ready_ = false;
  if (!holds_lock_ || PQtransactionStatus(conn()) == PQTRANS_IDLE) {
    // Undone in full after a refusal: no unit begins in it.
    throw Error(ErrorCode::kBusy, "PostgreSQL",
                "opening a savepoint: the transaction was undone after a write the server "
                "refused; try again");
  }
  // With the server's clock in the same round trip: a writer asks for it
  // as soon as its turn (and so this savepoint) begins.
  clock_.Forget();
  // A turn that begins soon after the clock was read in this transaction
  // takes that reading, moved on by the time since: no round trip of its
  // own. The savepoint goes with the unit's first statement, after what
  // the units before left to send.
  if (auto later = clock_.Later(holds_lock_)) {
    clock_.Keep(later);
    ledger_.Queue(PgPipeline::Plain("SAVEPOINT kq_unit", next, Role::kSavepoint));
    ledger_.Open(next);
    return;
  }
  for (int attempt = 0;; ++attempt) {
    ledger_.Queue(PgPipeline::Plain("SAVEPOINT kq_unit", next, Role::kSavepoint));
    bool retry = false;
    Result r = RoundTrip({PgPipeline::Plain(kClock, next)}, "opening a savepoint",
                         attempt == 0 ? &retry : nullptr);
    if (retry) continue;  // the units before were undone; this one begins anew
    clock_.Keep(clock_.Note(r.get(), holds_lock_));
    ledger_.Open(next);
    return;
  }
}

void PgConnection::ReleaseSavepoint() {
  // Sent with what comes next on the connection: the next unit's first
  // statement or the commit (a round trip less for every unit of a batch),
  // and so are the unit's writes still waiting: a refusal of them then
  // undoes this unit and the ones after it (Undone). Its changes stay in
  // the transaction either way; a rollback drops them.
  clock_.Forget();
  savepoint_ready_ = false;
  const uint64_t unit = ledger_.unit();
  if (auto undone = ledger_.Undone(unit)) throw *undone;
  if (ledger_.DropOpening(unit)) {
    // Nothing of the unit went or waits: its savepoint is never opened.
    ledger_.Release();
    return;
  }
  if (Lost()) throw PgError(conn(), nullptr, "releasing a savepoint");
  ledger_.Queue(PgPipeline::Plain("RELEASE SAVEPOINT kq_unit", unit, Role::kRelease));
  ledger_.Release();
  if (ledger_.size() >= kMaxDeferred) {
    bool retry = false;
    RoundTrip({}, "releasing a savepoint", &retry);
    if (auto undone = ledger_.Undone(unit)) throw *undone;
    return;
  }
  // The unit's writes go now, without waiting for their answers: the server
  // runs them while the next writer's turn begins, and the round trip that
  // next waits for an answer (a read, the commit) waits for less. Their
  // results are read with it, as before.
  if (InLockedWrite() && !Lost()) {
    pipeline_.SendAhead(ledger_.outbox(), ledger_.gone());
    ledger_.Gone();
  }
}

bool PgConnection::RollbackToSavepoint() noexcept {
  DrainCommit();
  savepoint_ready_ = false;
  // What the unit wrote was applied to the cache already.
  cache_.Clear();
  const bool unsent = ledger_.DropUnsent();
  if (ledger_.Undone(ledger_.unit())) {
    // Undone already, on the server too.
    return !Lost();
  }
  if (unsent) return !Lost();  // nothing of the unit went to the server
  // Pieces of the units before that went ahead and were not read: one that
  // failed has undone more than this unit, and unknown to the ledger, so
  // the transaction cannot go on. (A unit's own pieces go ahead only once
  // it has released its savepoint: none of them is among these.)
  if (ledger_.gone() > 0) {
    ledger_.Take();
    if (!pipeline_.DropAhead()) return false;
  }
  if (Lost()) return false;
  PGconn* c = conn();
  if (PQtransactionStatus(c) == PQTRANS_IDLE) return true;
  const PgDeadline deadline(c, pipeline_.answer_timeout());
  Result r(PQexec(c, "ROLLBACK TO SAVEPOINT kq_unit; RELEASE SAVEPOINT kq_unit"));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK && PQtransactionStatus(c) == PQTRANS_INTRANS;
}

bool PgConnection::InTransaction() const {
  // A connection that lost its server counts as one in a transaction that
  // cannot end: whoever holds it drops it rather than pooling it.
  if (commit_unread_) return Lost();  // a read's commit on its way
  return Lost() || begin_pending_ || PQtransactionStatus(conn()) != PQTRANS_IDLE;
}

std::optional<std::pair<Date, TimeOfDay>> PgConnection::ServerTime() {
  if (auto at = clock_.Take()) return at;  // read once: a later question reads anew
  Result r = Execute(kClock, {}, "reading the database server's clock");
  const auto at = PgUnitClock::Read(r.get());
  if (!at) throw Error(ErrorCode::kDatabase, "PostgreSQL", "the server's clock gave no date");
  return at;
}

}  // namespace kq::pg
