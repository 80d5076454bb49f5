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

PgPipeline::Outcome PgPipeline::Send(const std::vector<Piece>& pieces, const std::string& what,
                                     bool spin) {
  if (PQenterPipelineMode(conn_) != 1) {
    broken_ = true;
    throw PgError(conn_, nullptr, what);
  }
  // What each result answers: a piece, or the prepare of its statement,
  // new on this session.
  struct Sent {
    int piece;
    bool prepare;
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
  Outcome out;
  out.results.resize(pieces.size());
  for (const Sent& s : sent) {
    if (spin) AwaitAnswer();
    Result r(PQgetResult(conn_));
    if (r == nullptr) {
      out.failure = out.failure.value_or(PgError(conn_, nullptr, what));
      broken_ = true;
      break;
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
      if (Lost()) break;
    }
  }
  if (!broken_) {
    Result sync(PQgetResult(conn_));
    if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) broken_ = true;
  }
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
