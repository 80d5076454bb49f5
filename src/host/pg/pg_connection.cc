#include "host/pg/pg_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/ascii.h"
#include "host/iso_text.h"
#include "host/pg/pg_deadline.h"
#include "host/pg/pg_engine.h"

namespace kq::pg {
namespace {

// PostgreSQL's type OIDs (pg_type.dat) of the columns this engine reads.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700,
              kDate = 1082, kTime = 1083;

bool StartsWith(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

ErrorCode CodeOf(PGconn* conn, const PGresult* result) {
  if (conn != nullptr && PQstatus(conn) != CONNECTION_OK) return ErrorCode::kBusy;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return ErrorCode::kBusy;  // no answer from the server at all
  // The server ended the session (terminated, idle too long in a
  // transaction, shutting down): lost like a cut connection, whatever the
  // state says, while the connection does not know it yet.
  const char* severity =
      result ? PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    return ErrorCode::kBusy;
  }
  // Connection exceptions, a server shutting down or starting, the lock not
  // taken in time, a deadlock or serialization failure, too many
  // connections: the next try may succeed.
  if (StartsWith(state, "08") || StartsWith(state, "57P") || StartsWith(state, "53") ||
      std::strcmp(state, "55P03") == 0 || StartsWith(state, "40")) {
    return ErrorCode::kBusy;
  }
  if (StartsWith(state, "28") || std::strcmp(state, "42501") == 0) return ErrorCode::kAccessDenied;
  if (std::strcmp(state, "3F000") == 0 || std::strcmp(state, "42P01") == 0) {
    return ErrorCode::kNotFound;
  }
  return ErrorCode::kDatabase;
}

std::string MessageOf(PGconn* conn, const PGresult* result) {
  const char* text = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // The connection's own message may quote the connection text (a host
  // name, a port) when it was made again.
  std::string message =
      text != nullptr ? text : (conn ? RedactLibpqMessage(PQerrorMessage(conn)) : "");
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = "no answer from the PostgreSQL server";
  return message;
}

// The clock's statement, one text for both uses below.
constexpr const char* kClock =
    "SELECT to_char(c, 'YYYY-MM-DD'), to_char(c, 'HH24:MI:SS'), to_char(c, 'US') FROM "
    "(SELECT clock_timestamp() AS c) AS now";

std::optional<std::pair<Date, TimeOfDay>> ReadClock(const PGresult* r) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) return std::nullopt;
  const auto date = ParseIsoDate(PQgetvalue(r, 0, 0));
  const auto time = ParseIsoTime(PQgetvalue(r, 0, 1));
  if (!date || !time) return std::nullopt;
  return std::make_pair(*date, *time);
}

}  // namespace

Error PgError(PGconn* conn, const PGresult* result, const std::string& what) {
  return Error(CodeOf(conn, result), "PostgreSQL", what + ": " + MessageOf(conn, result));
}

// ---------------------------------------------------------------- statement

constexpr std::string_view kOrder = " ORDER BY kq_rowid";
constexpr int64_t kFirstPage = 8, kLargestPage = 1024;
// The row id a first page's rows come after.
constexpr int64_t kBeforeFirstRow = std::numeric_limits<int64_t>::min();

PgStatement::PgStatement(PgConnection& connection, const ado::EngineSql& sql)
    : connection_(connection),
      sql_(sql.sql),
      shape_(sql.query),
      insert_(shape_ && shape_->kind == ado::EngineQuery::Kind::kInsert),
      update_(shape_ && shape_->kind == ado::EngineQuery::Kind::kUpdate) {
  if (shape_ && shape_->kind == ado::EngineQuery::Kind::kSelect && sql_.ends_with(kOrder)) {
    const std::string base = sql_.substr(0, sql_.size() - kOrder.size());
    page_params_ = base.find(" WHERE ") != std::string::npos ? 1 : 0;
    paged_sql_ = base + (page_params_ ? " AND" : " WHERE") + " kq_rowid > $" +
                 std::to_string(page_params_ + 1) + std::string(kOrder) + " LIMIT $" +
                 std::to_string(page_params_ + 2);
  }
}

void PgStatement::Fetch() {
  if (paged_sql_.empty()) {
    result_ = connection_.Execute(sql_, params_, "running a statement");
    connection_.Ran(shape_, params_);
    return;
  }
  const bool first = result_ == nullptr;
  page_size_ = first ? kFirstPage : std::min(page_size_ * 8, kLargestPage);
  Params params = params_;
  params.resize(static_cast<size_t>(page_params_));
  params.emplace_back(std::to_string(last_rowid_));
  params.emplace_back(std::to_string(page_size_));
  // A first page the writer before, in the same transaction, read already.
  result_.reset(first && shape_ ? connection_.CachedPage(paged_sql_, params) : nullptr);
  if (result_ == nullptr) {
    result_ = connection_.Execute(paged_sql_, params, "running a statement");
    if (first && shape_) {
      connection_.KeepPage(*shape_, paged_sql_, params, result_.get(),
                           static_cast<int>(page_size_));
    }
  }
  const int rows = PQntuples(result_.get());
  more_ = rows == page_size_;
  if (rows > 0) last_rowid_ = std::strtoll(PQgetvalue(result_.get(), rows - 1, 0), nullptr, 10);
}

std::optional<ReadCache::Read> PgStatement::FirstPage() const {
  if (paged_sql_.empty() || !shape_) return std::nullopt;
  Params params = params_;
  params.resize(static_cast<size_t>(page_params_));
  params.emplace_back(std::to_string(kBeforeFirstRow));
  params.emplace_back(std::to_string(kFirstPage));
  return ReadCache::Read{*shape_, paged_sql_, std::move(params), static_cast<int>(kFirstPage)};
}

std::optional<std::string> ParamText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kEmpty:
      return std::nullopt;
    case Value::Kind::kInt:
      return std::to_string(value.AsInt());
    case Value::Kind::kDouble: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", value.AsDouble());
      return text;
    }
    case Value::Kind::kDate:
      return IsoDate(value.AsDate());
    case Value::Kind::kTime:
      return IsoTime(value.AsTime());
    case Value::Kind::kText:
      if (value.AsText().find('\0') != std::string::npos) {
        throw Error(ErrorCode::kInvalidArgument, "PostgreSQL",
                    "a text with a NUL character cannot be stored in PostgreSQL");
      }
      return value.AsText();
  }
  return std::nullopt;
}

Value ColumnValue(const PGresult* r, int row, int index) {
  if (PQgetisnull(r, row, index)) return Value();
  const std::string_view text(PQgetvalue(r, row, index),
                              static_cast<size_t>(PQgetlength(r, row, index)));
  switch (PQftype(r, index)) {
    case kInt8:
    case kInt4:
    case kInt2:
      return Value(static_cast<int64_t>(std::strtoll(text.data(), nullptr, 10)));
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return Value(std::strtod(text.data(), nullptr));
    case kDate:
      if (auto d = ParseIsoDate(text)) return Value(*d);
      break;
    case kTime:
      if (auto t = ParseIsoTime(text.substr(0, 8))) return Value(*t);
      break;
    default:
      break;
  }
  return Value(text);
}

void PgStatement::Bind(int index, const Value& value) {
  if (index < 1 || index > 1000) {
    throw Error(ErrorCode::kInvalidArgument, "PostgreSQL", "no parameter " + std::to_string(index));
  }
  if (params_.size() < static_cast<size_t>(index)) params_.resize(static_cast<size_t>(index));
  params_[static_cast<size_t>(index - 1)] = ParamText(value);
}

bool PgStatement::Step() {
  if (deferred_) return false;
  if ((update_ || insert_) && result_ == nullptr) {
    // An update is by its row id, of one row (the translator's only
    // UPDATE): the count the caller checks is checked when the statement's
    // result comes.
    connection_.Defer(
        sql_, params_,
        update_ ? PgConnection::Deferred::kUpdateOne : PgConnection::Deferred::kInsert, shape_);
    deferred_ = true;
    return false;
  }
  if (result_ == nullptr) {
    last_rowid_ = kBeforeFirstRow;
    Fetch();
    row_ = -1;
    if (PQresultStatus(result_.get()) == PGRES_COMMAND_OK) {
      const char* tuples = PQcmdTuples(result_.get());
      connection_.NoteChanges(tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0);
    }
  }
  if (insert_ || PQresultStatus(result_.get()) != PGRES_TUPLES_OK) return false;
  if (row_ + 1 >= PQntuples(result_.get()) && more_) {
    Fetch();
    row_ = -1;
  }
  if (row_ + 1 >= PQntuples(result_.get())) {
    row_ = PQntuples(result_.get());
    return false;
  }
  ++row_;
  return true;
}

int PgStatement::ColumnCount() const {
  return result_ == nullptr || insert_ ? 0 : PQnfields(result_.get());
}

Value PgStatement::Column(int index) const {
  const PGresult* r = result_.get();
  if (r == nullptr || row_ < 0 || row_ >= PQntuples(r) || index < 0 || index >= PQnfields(r)) {
    throw Error(ErrorCode::kNoCurrentRow, "PostgreSQL", "no such column or row");
  }
  return ColumnValue(r, row_, index);
}

void PgStatement::Reset() noexcept {
  result_.reset();
  deferred_ = false;
  more_ = false;
  params_.clear();
  row_ = -1;
}

// --------------------------------------------------------------- connection

constexpr size_t kMaxDeferred = 256;

PgConnection::PgConnection(PGconn* conn, std::string schema, int64_t lock_key, std::string setup,
                           std::chrono::milliseconds hold_timeout,
                           std::chrono::milliseconds answer_timeout)
    : answer_timeout_(answer_timeout),
      conn_(conn),
      schema_(std::move(schema)),
      lock_key_(lock_key),
      setup_(std::move(setup)),
      hold_setting_("SET LOCAL idle_in_transaction_session_timeout TO " +
                    std::to_string(hold_timeout.count())) {}

PgConnection::~PgConnection() { PQfinish(conn_); }

template <class Run>
auto PgConnection::Bounded(Run run) -> decltype(run()) {
  const PgDeadline deadline(conn_, answer_timeout_);
  timed_out_ = false;
  try {
    return run();
  } catch (const Error& e) {
    timed_out_ = timed_out_ || deadline.Passed();
    constexpr std::string_view kNoAnswer = " (no answer from the PostgreSQL server within ";
    // Said once, by the innermost bound that passed.
    if (!deadline.Passed() || std::string_view(e.what()).find(kNoAnswer) != std::string::npos) {
      throw;
    }
    throw Error(ErrorCode::kBusy, e.source(),
                std::string(e.what()) + std::string(kNoAnswer) +
                    std::to_string(answer_timeout_.count()) + " ms)");
  }
}

void PgConnection::DrainCommit() noexcept {
  if (!commit_unread_) return;
  commit_unread_ = false;
  const PgDeadline deadline(conn_, answer_timeout_);
  for (Result r(PQgetResult(conn_)); r != nullptr; r.reset(PQgetResult(conn_))) {
  }
  if (!Lost() && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    Result r(PQexec(conn_, "ROLLBACK"));
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) broken_ = true;
  }
}

void PgConnection::ReviveIfLost() {
  DrainCommit();
  if (!Lost()) return;
  broken_ = false;
  outbox_.clear();
  PQreset(conn_);
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  prepared_.clear();  // the new session has none of them
  if (Lost()) throw PgError(conn_, nullptr, "connecting to the PostgreSQL server again");
  Bounded([&] {
    Result r(PQexec(conn_, setup_.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      throw PgError(conn_, r.get(), "setting up a connection again");
    }
  });
}

std::optional<Error> PgConnection::Undone(uint64_t unit) const {
  for (const UndoneUnits& u : undone_) {
    if (unit == u.culprit) return u.error;
    if (unit >= u.first && unit <= u.last) {
      return Error(ErrorCode::kBusy, "PostgreSQL",
                   "undone with an earlier write of the same transaction that the server "
                   "refused; try again");
    }
  }
  return std::nullopt;
}

Result PgConnection::Execute(const std::string& sql, const Params& params,
                             const std::string& what) {
  DrainCommit();
  if (in_unit_ && !begin_pending_ && Lost()) {
    // The unit's transaction ended with the session: a new session would
    // run what the unit still sends outside it, without the write lock.
    throw PgError(conn_, nullptr, what);
  }
  if (in_unit_ && !read_only_) {
    if (auto undone = Undone(unit_)) throw *undone;
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      throw Error(ErrorCode::kBusy, "PostgreSQL",
                  what + ": the unit's transaction has ended; nothing of it was kept");
    }
  }
  const bool outside = PQtransactionStatus(conn_) == PQTRANS_IDLE || Lost();
  if (!outside) return ExecuteOnce(sql, params, what);
  // Outside a transaction nothing is lost with the session: a server that
  // went away since the last statement (restarted, say) is met again.
  ReviveIfLost();
  try {
    return ExecuteOnce(sql, params, what);
  } catch (const Error&) {
    if (!Lost() || timed_out_) throw;  // no server answers: it is not met again now
  }
  ReviveIfLost();
  return ExecuteOnce(sql, params, what);
}

Result PgConnection::ExecuteOnce(const std::string& sql, const Params& params,
                                 const std::string& what) {
  return Bounded([&] { return ExecuteUnbounded(sql, params, what); });
}

Result PgConnection::ExecuteUnbounded(const std::string& sql, const Params& params,
                                      const std::string& what) {
  savepoint_ready_ = false;
  if (!outbox_.empty() || begin_pending_ || (in_unit_ && !read_only_)) {
    return Pipeline({Piece{sql, params, true, false, false, unit_}}, what);
  }
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "kq_" + std::to_string(++next_name_);
    Result r(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw PgError(conn_, r.get(), what);
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  Result r(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw PgError(conn_, r.get(), what);
  return r;
}

void PgConnection::Defer(const std::string& sql, Params params, Deferred kind,
                         const std::optional<ado::EngineQuery>& shape) {
  savepoint_ready_ = false;
  const bool update = kind == Deferred::kUpdateOne;
  NoteChanges(1);
  if (Lost() || PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
    Result r = Execute(sql, params, update ? "updating a row" : "inserting a row");
    const char* tuples = PQcmdTuples(r.get());
    if (update && (tuples == nullptr || std::strcmp(tuples, "1") != 0)) {
      throw Error(ErrorCode::kDatabase, "PostgreSQL", "the row to update no longer exists");
    }
    if (!update && PQntuples(r.get()) > 0) {
      NoteInsert(std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10));
    }
    return;
  }
  if (in_unit_ && !read_only_) {
    if (auto undone = Undone(unit_)) throw *undone;
  }
  if (Holds()) cache_.Apply(shape, params);
  // An update that changes no row fails at the server, so that nothing
  // sent after it in the same round trip (a release, the commit) runs.
  outbox_.push_back(Piece{
      update ? "WITH changed AS (" + sql + " RETURNING 1) SELECT 1 / count(*) FROM changed" : sql,
      std::move(params), true, update, !update, unit_});
  // A long run of writes (a copy of a database file) is sent in parts, so
  // what waits here stays small.
  if (outbox_.size() >= kMaxDeferred) Pipeline({}, update ? "updating a row" : "inserting a row");
}

PGresult* PgConnection::CachedPage(const std::string& sql, const Params& params) const {
  return Holds() ? cache_.Find(sql, params) : nullptr;
}

void PgConnection::KeepPage(const ado::EngineQuery& shape, const std::string& sql,
                            const Params& params, const PGresult* page, int page_size) {
  if (Holds()) cache_.Keep(shape, sql, params, page, page_size);
}

void PgConnection::Ran(const std::optional<ado::EngineQuery>& shape, const Params& params) {
  if (Holds()) cache_.Apply(shape, params);
}

void PgConnection::ReadAhead(const ado::EngineSql& sql, const std::optional<Value>& literal) {
  if (!Holds() || ahead_.size() >= kMaxAhead) return;
  PgStatement statement(*this, sql);
  try {
    if (literal) statement.Bind(1, *literal);
  } catch (const Error&) {
    return;  // a value the statement refuses: its writer meets that itself
  }
  std::optional<ReadCache::Read> read = statement.FirstPage();
  if (!read || cache_.Holds(read->sql, read->params)) return;
  for (const ReadCache::Read& waiting : ahead_) {
    if (waiting.sql == read->sql && waiting.params == read->params) return;
  }
  ahead_.push_back(std::move(*read));
}

int64_t PgConnection::LastInsertRowId() const {
  for (const Piece& p : outbox_) {
    if (p.insert) {
      // The question is the first moment its answer is wanted.
      const_cast<PgConnection*>(this)->Pipeline({}, "inserting a row");
      break;
    }
  }
  return last_insert_;
}

bool PgConnection::Late(uint64_t unit, bool whole, const Error& error) {
  const PgDeadline deadline(conn_, answer_timeout_);
  cache_.Clear();
  ahead_.clear();
  outbox_.clear();
  const uint64_t culprit = unit;
  bool open = false;
  if (!whole && !Lost()) {
    // The unit's savepoint is the innermost one: its release was skipped
    // with everything after the refused piece.
    Result r(PQexec(conn_, "ROLLBACK TO SAVEPOINT kq_unit; RELEASE SAVEPOINT kq_unit"));
    open = PQresultStatus(r.get()) == PGRES_COMMAND_OK &&
           PQtransactionStatus(conn_) == PQTRANS_INTRANS;
  }
  if (!open) {
    // Nothing of the transaction can be trusted: all of it goes.
    if (!Lost() && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      Result r(PQexec(conn_, "ROLLBACK"));
    }
    unit = 1;
    holds_lock_ = false;
  }
  undone_.push_back(UndoneUnits{unit, unit_, culprit, error});
  return open;
}

Result PgConnection::Pipeline(const std::vector<Piece>& last, const std::string& what, bool* retry,
                              std::vector<Result>* all) {
  return Bounded([&] { return PipelineOnce(last, what, retry, all); });
}

Result PgConnection::PipelineOnce(const std::vector<Piece>& last, const std::string& what,
                                  bool* retry, std::vector<Result>* all) {
  std::vector<Piece> pieces;
  if (begin_pending_) {
    pieces.push_back(Plain("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", kNoUnit));
  }
  pieces.insert(pieces.end(), std::make_move_iterator(outbox_.begin()),
                std::make_move_iterator(outbox_.end()));
  outbox_.clear();
  const size_t first_of_last = pieces.size();
  pieces.insert(pieces.end(), last.begin(), last.end());
  if (all != nullptr) all->resize(last.size());
  // A write's statement reads the clock after it, still under the lock: the
  // next unit's turn may begin with that reading (Savepoint).
  const size_t answer = pieces.size() - 1;
  // The reads ahead go after a statement whose answer is awaited, in the
  // transaction that holds the lock.
  std::vector<ReadCache::Read> ahead;
  const size_t first_ahead = pieces.size();
  if (Holds() && last.size() == 1 && last.front().prepared && last.front().sql != kClock) {
    ahead = std::move(ahead_);
    ahead_.clear();
    for (const ReadCache::Read& read : ahead) {
      pieces.push_back(Piece{read.sql, read.params, true, false, false, kNoUnit});
    }
  }
  std::vector<Result> ahead_pages(ahead.size());
  const bool with_clock = in_unit_ && !read_only_ && !last.empty() && last.back().sql != kClock;
  if (with_clock) pieces.push_back(Piece{kClock, {}, true, false, false, kNoUnit});
  // Sent now; a connection lost on the way has lost the transaction with
  // it, and a read that begins again on a new one begins as it would have.
  struct Sending {
    PgConnection& c;
    bool begin;
    ~Sending() { c.begin_pending_ = begin && c.Lost(); }
  } sending{*this, begin_pending_};
  begin_pending_ = false;
  if (PQenterPipelineMode(conn_) != 1) {
    broken_ = true;
    throw PgError(conn_, nullptr, what);
  }
  // What each result answers: a piece, or (-1) the prepare of a statement
  // new on this connection.
  struct Sent {
    int piece;
    bool prepare;  // the prepare of the piece's statement, new on this connection
    std::string sql;
  };
  std::vector<Sent> sent;
  bool ok = true;
  for (size_t i = 0; i < pieces.size() && ok; ++i) {
    const Piece& p = pieces[i];
    if (!p.prepared) {
      ok = PQsendQueryParams(conn_, p.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
      sent.push_back(Sent{static_cast<int>(i), false, {}});
      continue;
    }
    auto it = prepared_.find(p.sql);
    if (it == prepared_.end()) {
      std::string name = "kq_" + std::to_string(++next_name_);
      ok = PQsendPrepare(conn_, name.c_str(), p.sql.c_str(), 0, nullptr) == 1;
      if (!ok) break;
      sent.push_back(Sent{static_cast<int>(i), true, p.sql});
      it = prepared_.emplace(p.sql, std::move(name)).first;  // dropped if the prepare fails
    }
    std::vector<const char*> values;
    values.reserve(p.params.size());
    for (const auto& v : p.params) values.push_back(v ? v->c_str() : nullptr);
    ok = PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0) == 1;
    sent.push_back(Sent{static_cast<int>(i), false, {}});
  }
  if (ok) ok = PQpipelineSync(conn_) == 1;
  if (!ok) {
    // Not all of it went out: what the server holds of it is unknown.
    Error error = PgError(conn_, nullptr, what);
    broken_ = true;
    for (const Sent& s : sent) {
      if (s.prepare) prepared_.erase(s.sql);
    }
    throw error;
  }
  Result out;
  std::optional<Error> failure;
  // The piece that failed first, and whether the server went on after it
  // (an update that changed no row is no error to the server).
  int failed = -1;
  bool went_on = false;
  for (const Sent& s : sent) {
    AwaitAnswer();
    Result r(PQgetResult(conn_));
    if (r == nullptr) {
      failure = failure.value_or(PgError(conn_, nullptr, what));
      broken_ = true;
      break;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    const Piece& piece = pieces[static_cast<size_t>(s.piece)];
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (!s.prepare && piece.one_row && !failure) {
        const char* tuples = PQcmdTuples(r.get());
        if (tuples == nullptr || std::strcmp(tuples, "1") != 0) {
          failure = Error(ErrorCode::kDatabase, "PostgreSQL", "the row to update no longer exists");
          failed = s.piece;
          went_on = true;
        }
      }
      if (!s.prepare && piece.insert && PQntuples(r.get()) > 0) {
        last_insert_ = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
      }
      if (!s.prepare && with_clock && s.piece == static_cast<int>(pieces.size()) - 1) {
        NoteClock(r.get(), holds_lock_);
      } else if (!s.prepare && static_cast<size_t>(s.piece) >= first_ahead &&
                 static_cast<size_t>(s.piece) < first_ahead + ahead.size()) {
        ahead_pages[static_cast<size_t>(s.piece) - first_ahead] = std::move(r);
      } else if (!s.prepare && all != nullptr && static_cast<size_t>(s.piece) >= first_of_last &&
                 static_cast<size_t>(s.piece) < first_of_last + last.size()) {
        (*all)[static_cast<size_t>(s.piece) - first_of_last] = std::move(r);
      } else if (!s.prepare && s.piece == static_cast<int>(answer)) {
        out = std::move(r);
      }
    } else {
      // Failed, or skipped after the failure of an earlier piece.
      if (status != PGRES_PIPELINE_ABORTED && !failure) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        failure =
            !s.prepare && piece.one_row && state != nullptr &&
                    std::strcmp(state, "22012") == 0  // the division by no row
                ? Error(ErrorCode::kDatabase, "PostgreSQL", "the row to update no longer exists")
                : PgError(conn_, r.get(), what);
        failed = s.piece;
      }
      if (s.prepare) prepared_.erase(s.sql);
    }
    // Each statement's results end with a null.
    for (Result extra(PQgetResult(conn_)); extra != nullptr; extra.reset(PQgetResult(conn_))) {
      broken_ = true;  // never more than one result a statement here
      if (Lost()) break;
    }
  }
  if (!broken_) {
    Result sync(PQgetResult(conn_));
    if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) broken_ = true;
  }
  if (!broken_ && PQexitPipelineMode(conn_) != 1) broken_ = true;
  if (broken_ && !failure) failure = PgError(conn_, nullptr, what);
  if (failure && failed >= 0 && holds_lock_ && !broken_ &&
      pieces[static_cast<size_t>(failed)].unit != 0 &&
      pieces[static_cast<size_t>(failed)].unit <= released_) {
    // A write of a unit that has ended its turn: it is undone, and so is
    // every unit after it, which may have read it.
    const uint64_t unit = pieces[static_cast<size_t>(failed)].unit;
    if (Late(unit, went_on, *failure) && retry != nullptr) {
      *retry = true;
      return nullptr;
    }
    if (auto undone = Undone(unit_)) throw *undone;
    throw *failure;
  }
  if (failure) throw *failure;
  if (out == nullptr && all == nullptr) throw PgError(conn_, nullptr, what);
  for (size_t i = 0; i < ahead.size(); ++i) {
    const ReadCache::Read& read = ahead[i];
    if (ahead_pages[i] != nullptr) {
      cache_.Keep(read.shape, read.sql, read.params, ahead_pages[i].get(), read.page_size, true);
    }
  }
  return out;
}

void PgConnection::AwaitAnswer() {
  if (!holds_lock_) return;
  const auto until = std::chrono::steady_clock::now() + kAnswerSpin;
  for (unsigned i = 1; PQisBusy(conn_) == 1; ++i) {
    if (PQconsumeInput(conn_) != 1) return;  // PQgetResult reports the failure
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void PgConnection::Command(const char* sql, const std::string& what) {
  DrainCommit();
  Bounded([&] {
    Result r(PQexec(conn_, sql));
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw PgError(conn_, r.get(), what);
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
  outbox_.clear();
  cache_.Clear();
  ahead_.clear();
  undone_.clear();
  unit_ = released_ = 0;
  holds_lock_ = false;
  begin_pending_ = false;
  read_only_ = mode == ado::AccessMode::kRead;
  savepoint_ready_ = false;
  clock_.reset();
  clock_base_.reset();
  clock_given_.reset();
  // A write takes the counter's lock, opens the savepoint its first unit
  // asks for next and reads the clock once it holds the lock: one round
  // trip for all of it.
  const std::string begin = mode == ado::AccessMode::kRead
                                ? std::string("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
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
  std::vector<ReadCache::Read> repeated = std::move(repeated_);
  repeated_.clear();
  auto run = [&] {
    if (repeated.empty()) {
      Result r(PQexec(conn_, begin.c_str()));
      const ExecStatusType status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw PgError(conn_, r.get(), what);
      }
      clock_ = NoteClock(r.get(), true);
      savepoint_ready_ = true;
      return;
    }
    const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(lock_key_) + ")";
    std::vector<Piece> pieces = {Plain("BEGIN ISOLATION LEVEL READ COMMITTED", kNoUnit),
                                 Plain(hold_setting_.c_str(), kNoUnit),
                                 Plain(lock.c_str(), kNoUnit), Plain("SAVEPOINT kq_unit", kNoUnit),
                                 Plain(kClock, kNoUnit)};
    constexpr size_t kFirstRepeated = 5;
    for (const ReadCache::Read& read : repeated) {
      pieces.push_back(Piece{read.sql, read.params, true, false, false, kNoUnit});
    }
    std::vector<Result> results;
    Pipeline(pieces, what, nullptr, &results);
    clock_ = NoteClock(results[kFirstRepeated - 1].get(), true);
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
      Bounded(run);
    } catch (const Error&) {
      if (!Lost() || timed_out_) throw;  // no server answers: it is not met again now
      ReviveIfLost();                    // the server went away while the connection was idle
      Bounded(run);
    }
  } catch (...) {
    Rollback();
    throw;
  }
  in_unit_ = true;
  holds_lock_ = true;
}

void PgConnection::Commit() {
  if (Holds()) repeated_ = cache_.Repeated();
  in_unit_ = false;
  savepoint_ready_ = false;
  cache_.Clear();
  ahead_.clear();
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
  if (!outbox_.empty() && outbox_.back().role == Role::kSavepoint) outbox_.pop_back();
  if (read_only_ && outbox_.empty() && !Lost() && PQtransactionStatus(conn_) == PQTRANS_INTRANS) {
    read_only_ = false;
    if (PQsendQuery(conn_, "COMMIT") == 1) {
      commit_unread_ = true;
      return;
    }
  }
  if (holds_lock_ && PQtransactionStatus(conn_) == PQTRANS_IDLE && !Lost()) {
    // Undone in full after a refusal (Late): nothing is left to commit.
    throw Error(ErrorCode::kBusy, "PostgreSQL",
                "committing: the transaction was undone after a write the server refused");
  }
  Bounded([&] {
    if (!outbox_.empty()) {
      bool retry = false;
      Result r = Pipeline({Plain("COMMIT", kNoUnit)}, "committing", &retry);
      // What the units before a refused write did is kept.
      if (retry) r.reset(PQexec(conn_, "COMMIT"));
      CheckCommitted(r.get());
      return;
    }
    Result r(PQexec(conn_, "COMMIT"));
    CheckCommitted(r.get());
  });
}

void PgConnection::CheckCommitted(const PGresult* r) {
  if (PQresultStatus(r) != PGRES_COMMAND_OK) throw PgError(conn_, r, "committing");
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
  outbox_.clear();
  cache_.Clear();
  ahead_.clear();
  if (Lost()) return false;
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return true;
  const PgDeadline deadline(conn_, answer_timeout_);
  Result r(PQexec(conn_, "ROLLBACK"));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

void PgConnection::Savepoint() {
  DrainCommit();
  const uint64_t next = unit_ + 1;
  if (savepoint_ready_ && outbox_.empty()) {
    savepoint_ready_ = false;  // Begin's, with the clock read after the lock
    unit_ = next;
    return;
  }
  savepoint_ready_ = false;
  if (!holds_lock_ || PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    // Undone in full after a refusal (Late): no unit begins in it.
    throw Error(ErrorCode::kBusy, "PostgreSQL",
                "opening a savepoint: the transaction was undone after a write the server "
                "refused; try again");
  }
  // With the server's clock in the same round trip: a writer asks for it
  // as soon as its turn (and so this savepoint) begins.
  clock_.reset();
  // A turn that begins soon after the clock was read in this transaction
  // takes that reading, moved on by the time since (LaterClock): no round
  // trip of its own. The savepoint goes with the unit's first statement,
  // after what the units before left to send.
  if (auto later = LaterClock()) {
    clock_ = later;
    outbox_.push_back(Plain("SAVEPOINT kq_unit", next, Role::kSavepoint));
    unit_ = next;
    return;
  }
  for (int attempt = 0;; ++attempt) {
    outbox_.push_back(Plain("SAVEPOINT kq_unit", next, Role::kSavepoint));
    bool retry = false;
    Result r =
        Pipeline({Plain(kClock, next)}, "opening a savepoint", attempt == 0 ? &retry : nullptr);
    if (retry) continue;  // the units before were undone; this one begins anew
    clock_ = NoteClock(r.get(), holds_lock_);
    unit_ = next;
    return;
  }
}

void PgConnection::ReleaseSavepoint() {
  // Sent with what comes next on the connection: the next unit's first
  // statement or the commit (a round trip less for every unit of a batch),
  // and so are the unit's writes still waiting: a refusal of them then
  // undoes this unit and the ones after it (Undone). Its changes stay in
  // the transaction either way; a rollback drops them.
  clock_.reset();
  savepoint_ready_ = false;
  if (auto undone = Undone(unit_)) throw *undone;
  if (!outbox_.empty() && outbox_.back().unit == unit_ && outbox_.back().role == Role::kSavepoint) {
    // Nothing of the unit went or waits: its savepoint is never opened.
    outbox_.pop_back();
    released_ = unit_;
    return;
  }
  if (Lost()) throw PgError(conn_, nullptr, "releasing a savepoint");
  outbox_.push_back(Plain("RELEASE SAVEPOINT kq_unit", unit_, Role::kRelease));
  released_ = unit_;
  if (outbox_.size() >= kMaxDeferred) {
    bool retry = false;
    Pipeline({}, "releasing a savepoint", &retry);
    if (auto undone = Undone(unit_)) throw *undone;
  }
}

bool PgConnection::DropUnsent() {
  bool savepoint = false;
  while (!outbox_.empty() && outbox_.back().unit == unit_) {
    savepoint = savepoint || outbox_.back().role == Role::kSavepoint;
    outbox_.pop_back();
  }
  return savepoint;
}

bool PgConnection::RollbackToSavepoint() noexcept {
  DrainCommit();
  savepoint_ready_ = false;
  // What the unit wrote was applied to the cache already.
  cache_.Clear();
  ahead_.clear();
  const bool unsent = DropUnsent();
  if (Undone(unit_)) {
    // Undone already (Late), on the server too.
    return !Lost();
  }
  if (unsent) return !Lost();  // nothing of the unit went to the server
  if (Lost()) return false;
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return true;
  const PgDeadline deadline(conn_, answer_timeout_);
  Result r(PQexec(conn_, "ROLLBACK TO SAVEPOINT kq_unit; RELEASE SAVEPOINT kq_unit"));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK &&
         PQtransactionStatus(conn_) == PQTRANS_INTRANS;
}

bool PgConnection::InTransaction() const {
  // A connection that lost its server counts as one in a transaction that
  // cannot end: whoever holds it drops it rather than pooling it.
  if (commit_unread_) return Lost();  // a read's commit on its way
  return Lost() || begin_pending_ || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

std::optional<std::pair<Date, TimeOfDay>> PgConnection::NoteClock(const PGresult* r, bool locked) {
  const auto reading = ReadClock(r);
  if (!reading || !locked || PQnfields(r) < 3) return reading;
  const char* micros = PQgetvalue(r, 0, 2);
  if (std::strlen(micros) != 6 ||
      !std::all_of(micros, micros + 6, [](char c) { return c >= '0' && c <= '9'; })) {
    return reading;
  }
  clock_base_ =
      ClockBase{reading->first, int64_t{reading->second.seconds} * 1000000 + std::atoll(micros),
                std::chrono::steady_clock::now()};
  return Given(clock_base_->date, clock_base_->micros);
}

std::optional<std::pair<Date, TimeOfDay>> PgConnection::LaterClock() {
  if (!holds_lock_ || !clock_base_) return std::nullopt;
  const auto since = std::chrono::steady_clock::now() - clock_base_->came;
  if (since > kClockReach) return std::nullopt;
  Date date = clock_base_->date;
  int64_t micros =
      clock_base_->micros + std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  constexpr int64_t kDay = int64_t{86400} * 1000000;
  if (micros >= kDay) {
    micros -= kDay;
    ++date.days;
  }
  return Given(date, micros);
}

std::pair<Date, TimeOfDay> PgConnection::Given(Date date, int64_t micros) {
  if (clock_given_ &&
      std::pair(date.days, micros) < std::pair(clock_given_->first.days, clock_given_->second)) {
    date = clock_given_->first;
    micros = clock_given_->second;
  }
  clock_given_ = std::pair(date, micros);
  return {date, TimeOfDay{static_cast<int32_t>(micros / 1000000)}};
}

std::optional<std::pair<Date, TimeOfDay>> PgConnection::ServerTime() {
  if (clock_) {
    const auto at = *clock_;
    clock_.reset();  // read once: a later question reads the clock anew
    return at;
  }
  Result r = Execute(kClock, {}, "reading the database server's clock");
  const auto at = ReadClock(r.get());
  if (!at) throw Error(ErrorCode::kDatabase, "PostgreSQL", "the server's clock gave no date");
  return at;
}

}  // namespace kq::pg
