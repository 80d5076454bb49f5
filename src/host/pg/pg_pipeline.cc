#include "host/pg/pg_pipeline.h"

#include <cstring>

namespace kq::pg {

PgPipeline::PgPipeline(PGconn* conn, std::string setup, std::chrono::milliseconds answer_timeout)
    : conn_(conn), setup_(std::move(setup)), answer_timeout_(answer_timeout) {}

PgPipeline::~PgPipeline() { PQfinish(conn_); }

void PgPipeline::Revive() {
  if (!Lost()) return;
  broken_ = false;
  PQreset(conn_);
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  prepared_.clear();  // the new session has none of them
  ahead_.clear();     // nor what went ahead on the old one
  ahead_pieces_ = 0;
  if (Lost()) throw PgError(conn_, nullptr, "connecting to the PostgreSQL server again");
  Bounded([&] {
    Result r(PQexec(conn_, setup_.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      throw PgError(conn_, r.get(), "setting up a connection again");
    }
  });
}

Result PgPipeline::Run(const std::string& sql, const Params& params, const std::string& what) {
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

bool PgPipeline::SendPiece(const Piece& p, int index, std::vector<Sent>& sent) {
  if (!p.prepared) {
    sent.push_back(Sent{index, false, {}, false});
    return PQsendQueryParams(conn_, p.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }
  auto it = prepared_.find(p.sql);
  if (it == prepared_.end()) {
    std::string name = "kq_" + std::to_string(++next_name_);
    if (PQsendPrepare(conn_, name.c_str(), p.sql.c_str(), 0, nullptr) != 1) return false;
    sent.push_back(Sent{index, true, p.sql, false});
    it = prepared_.emplace(p.sql, std::move(name)).first;  // dropped if the prepare fails
  }
  std::vector<const char*> values;
  values.reserve(p.params.size());
  for (const auto& v : p.params) values.push_back(v ? v->c_str() : nullptr);
  sent.push_back(Sent{index, false, {}, false});
  return PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0) == 1;
}

void PgPipeline::SendAhead(const std::vector<Piece>& pieces, size_t from) noexcept {
  if (broken_ || from != ahead_pieces_ || from >= pieces.size()) return;
  try {
    const PgDeadline deadline(conn_, answer_timeout_);
    bool ok = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || PQenterPipelineMode(conn_) == 1;
    const size_t first = ahead_.size();
    for (size_t i = from; i < pieces.size() && ok; ++i) {
      ok = SendPiece(pieces[i], static_cast<int>(i), ahead_);
    }
    ahead_pieces_ = pieces.size();
    // With a sync after them: once the server has run them, the session
    // is idle in its transaction, so a writer that stops here (frozen, cut
    // off) has its session ended by the server's idle timeout, and the
    // counter's lock with it.
    if (ok) ok = PQpipelineSync(conn_) == 1;
    if (ok && ahead_.size() > first) ahead_.back().sync = true;
    // Out of libpq's buffer and on its way: the server works while the
    // caller does.
    if (ok) ok = PQflush(conn_) == 0;
    if (!ok) broken_ = true;
  } catch (...) {
    broken_ = true;  // out of memory: what went is unknown
  }
}

bool PgPipeline::DropAhead() noexcept {
  if (ahead_.empty() && ahead_pieces_ == 0) return true;
  const std::vector<Sent> sent = std::exchange(ahead_, {});
  ahead_pieces_ = 0;
  if (broken_) return false;
  const PgDeadline deadline(conn_, answer_timeout_);
  bool ok = true;
  for (const Sent& s : sent) {
    Result r(PQgetResult(conn_));
    if (r == nullptr) {
      broken_ = true;
      break;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      ok = false;
      if (s.prepare) prepared_.erase(s.sql);
      if (status != PGRES_PIPELINE_ABORTED && status != PGRES_FATAL_ERROR) broken_ = true;
    }
    for (Result extra(PQgetResult(conn_)); extra != nullptr; extra.reset(PQgetResult(conn_))) {
      broken_ = true;
      if (Lost()) break;
    }
    if (broken_) break;
    if (s.sync && !ReadSync()) break;
  }
  if (!broken_ && PQexitPipelineMode(conn_) != 1) broken_ = true;
  return ok && !broken_;
}

bool PgPipeline::ReadSync() {
  Result sync(PQgetResult(conn_));
  if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) broken_ = true;
  return !broken_;
}

void PgPipeline::Read(const std::vector<Sent>& sent, const std::vector<Piece>& pieces,
                      const std::string& what, bool spin, Outcome& out) {
  for (const Sent& s : sent) {
    if (spin) AwaitAnswer();
    Result r(PQgetResult(conn_));
    if (r == nullptr) {
      out.failure = out.failure.value_or(PgError(conn_, nullptr, what));
      broken_ = true;
      return;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    const Piece& piece = pieces[static_cast<size_t>(s.piece)];
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (!s.prepare && piece.one_row && !out.failure) {
        const char* tuples = PQcmdTuples(r.get());
        if (tuples == nullptr || std::strcmp(tuples, "1") != 0) {
          out.failure =
              Error(ErrorCode::kDatabase, "PostgreSQL", "the row to update no longer exists");
          out.failed = s.piece;
          out.went_on = true;
        }
      }
      if (!s.prepare) out.results[static_cast<size_t>(s.piece)] = std::move(r);
    } else {
      // Failed, or skipped after the failure of an earlier piece.
      if (status != PGRES_PIPELINE_ABORTED && !out.failure) {
        const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        out.failure =
            !s.prepare && piece.one_row && state != nullptr &&
                    std::strcmp(state, "22012") == 0  // the division by no row
                ? Error(ErrorCode::kDatabase, "PostgreSQL", "the row to update no longer exists")
                : PgError(conn_, r.get(), what);
        out.failed = s.piece;
      }
      if (s.prepare) prepared_.erase(s.sql);
    }
    // Each statement's results end with a null.
    for (Result extra(PQgetResult(conn_)); extra != nullptr; extra.reset(PQgetResult(conn_))) {
      broken_ = true;  // never more than one result a statement here
      if (Lost()) return;
    }
    if (s.sync && !ReadSync()) return;
  }
}

PgPipeline::Outcome PgPipeline::Send(const std::vector<Piece>& pieces, const std::string& what,
                                     bool spin) {
  const size_t gone = ahead_pieces_;
  const std::vector<Sent> ahead = std::exchange(ahead_, {});
  ahead_pieces_ = 0;
  Outcome out;
  out.results.resize(pieces.size());
  bool ok = !broken_ && gone <= pieces.size();
  // What went ahead is read first, to its last sync: a failure there
  // keeps the rest from being sent, as the pipeline would have skipped it
  // (the transaction stays open for the undo of the unit that failed, and
  // no later statement, a commit say, runs after it).
  if (ok && !ahead.empty()) {
    Read(ahead, pieces, what, spin, out);
    if (broken_ || out.failure) {
      if (!broken_ && PQexitPipelineMode(conn_) != 1) broken_ = true;
      if (broken_ && !out.failure) out.failure = PgError(conn_, nullptr, what);
      return out;
    }
    if (gone == pieces.size()) {
      if (PQexitPipelineMode(conn_) != 1) {
        broken_ = true;
        out.failure = PgError(conn_, nullptr, what);
      }
      return out;
    }
  }
  std::vector<Sent> sent;
  ok = ok && (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || PQenterPipelineMode(conn_) == 1);
  for (size_t i = gone; i < pieces.size() && ok; ++i) {
    ok = SendPiece(pieces[i], static_cast<int>(i), sent);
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
  Read(sent, pieces, what, spin, out);
  if (!broken_) ReadSync();
  if (!broken_ && PQexitPipelineMode(conn_) != 1) broken_ = true;
  if (broken_ && !out.failure) out.failure = PgError(conn_, nullptr, what);
  return out;
}

void PgPipeline::AwaitAnswer() {
  const auto until = std::chrono::steady_clock::now() + kAnswerSpin;
  for (unsigned i = 1; PQisBusy(conn_) == 1; ++i) {
    if (PQconsumeInput(conn_) != 1) return;  // PQgetResult reports the failure
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace kq::pg
