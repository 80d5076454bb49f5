// PgPipeline: one libpq session to the database server and the way
// statements go over it: a prepared statement run alone, or a list of
// pieces sent in pipeline mode with one sync and their results read back
// in order (one round trip), the first of them maybe sent ahead, each part
// with its own sync, and read with the rest. It knows the statements it prepared on the
// session, meets a lost server again when asked (Revive), and bounds every
// wait for an answer by the answer timeout (Bounded, PgDeadline).
//
// What the pieces mean to a transaction (units, savepoints, what a failure
// undoes) is its owner's (PgConnection, with PgUnitLedger): the pipeline
// only reports which piece failed first.
//
// Errors: a failure is a kq::Error (PgError); a wait past its deadline
// ends the session and fails with kBusy, saying so. A pipeline not read to
// its end leaves the session broken: Lost() is then true until Revive.
// One thread at a time.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/core/error.h"
#include "host/pg/pg_deadline.h"
#include "host/pg/pg_result.h"

namespace kq::pg {

class PgPipeline {
 public:
  // What a piece is to its transaction (the ledger's), carried unread.
  enum class Role { kStatement, kSavepoint, kRelease };
  static constexpr uint64_t kNoUnit = ~uint64_t{0};
  // A statement of a pipeline: prepared (`params` bound) or, without
  // `prepared`, a plain text without parameters.
  struct Piece {
    std::string sql;
    Params params;
    bool prepared = true;
    bool one_row = false;  // an update that must change exactly one row
    bool insert = false;   // an insert returning its row id
    uint64_t unit = 0;     // counted by Savepoint; kNoUnit: of the transaction
    Role role = Role::kStatement;
    // Of an update of one row by its row id: "UPDATE <table>" and the
    // columns it sets, as its text names them (its parameters in that
    // order, then the row id), so that a later update of the row can be
    // merged into it. Empty for any other piece.
    std::string target;
    std::vector<std::string> set;
  };
  static Piece Plain(const char* sql, uint64_t unit, Role role = Role::kStatement) {
    return Piece{sql, {}, false, false, false, unit, role, {}, {}};
  }
  static Piece Prepared(std::string sql, Params params, uint64_t unit) {
    return Piece{std::move(sql), std::move(params), true, false, false,
                 unit,           Role::kStatement,  {},   {}};
  }
  // What a Send came to: the result of each piece the server ran (null for
  // one that failed or was skipped), and the first failure: its piece, and
  // whether the server went on after it (an update that changed no row is
  // no error to the server). A broken session fails too (failed = -1).
  struct Outcome {
    std::vector<Result> results;
    std::optional<Error> failure;
    int failed = -1;
    bool went_on = false;
  };

  // Takes an open session; `setup` the statements that set a new session up
  // (run again after a reset). Every wait for the server's answer ends
  // within `answer_timeout`.
  PgPipeline(PGconn* conn, std::string setup, std::chrono::milliseconds answer_timeout);
  ~PgPipeline();
  PgPipeline(const PgPipeline&) = delete;
  PgPipeline& operator=(const PgPipeline&) = delete;

  PGconn* conn() const { return conn_; }
  // The session has lost its server, or cannot be trusted (broken).
  bool Lost() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  bool broken() const { return broken_; }
  void Break() { broken_ = true; }
  // Meets the server again on a new session when this one is lost (the
  // statements prepared on the old one are forgotten). Throws when the
  // server cannot be met.
  void Revive();

  // Runs `run` with a deadline on the answers it waits for; an Error thrown
  // once the deadline passed says so (once, by the innermost bound).
  template <class Call>
  auto Bounded(Call run) -> decltype(run());
  // The last Bounded call failed once its deadline passed.
  bool timed_out() const { return timed_out_; }
  std::chrono::milliseconds answer_timeout() const { return answer_timeout_; }

  // Runs one statement, prepared on first use, outside pipeline mode.
  Result Run(const std::string& sql, const Params& params, const std::string& what);
  // Sends the pieces in pipeline mode with one sync and reads every result.
  // Throws when not all of it could be sent (the session is broken then).
  // With `spin`, each answer is awaited on the core (AwaitAnswer). The
  // first pieces may have gone ahead already (SendAhead): they are not sent
  // again, and their results are read here, in order, as if sent now.
  Outcome Send(const std::vector<Piece>& pieces, const std::string& what, bool spin);
  // Sends pieces[from...] now, in pipeline mode with a sync after them, so
  // that the server runs them while the caller goes on; nothing is read.
  // They are the first pieces of the next Send, which must pass them again,
  // first and in the same order (`from` is the number gone ahead so far),
  // and which reads their results before it sends the rest. Never throws:
  // a piece that cannot be sent breaks the session, and the next Send fails
  // as when not all of it could be sent.
  void SendAhead(const std::vector<Piece>& pieces, size_t from) noexcept;
  // Pieces gone ahead and not read yet.
  size_t ahead() const { return ahead_.size(); }
  // Ends the pieces gone ahead: reads their results, without a word of
  // them to anyone. False when one of them failed, or the session broke on
  // the way (then Lost()). Never throws.
  bool DropAhead() noexcept;

 private:
  // While the writer holds its counter's lock, every writer of the counter
  // waits for it: it waits for the server's next answer on its core, for up
  // to kAnswerSpin, rather than asleep, since a thread put to sleep may wake
  // well after its answer came (its core went to another thread meanwhile).
  void AwaitAnswer();
  static constexpr std::chrono::microseconds kAnswerSpin{2000};

  PGconn* conn_;
  std::string setup_;
  std::chrono::milliseconds answer_timeout_;
  bool timed_out_ = false;
  // The session's state cannot be trusted (a pipeline not read to its end):
  // it is reset before its next use outside a transaction.
  bool broken_ = false;
  std::map<std::string, std::string> prepared_;  // SQL -> statement name
  uint64_t next_name_ = 0;
  // What each result to come answers: a piece, or the prepare of its
  // statement, new on this session.
  struct Sent {
    int piece;
    bool prepare;
    std::string sql;
    bool sync = false;  // the last before a sync
  };
  // Sends one piece (and the prepare of its statement, when new); false
  // when it could not be sent.
  bool SendPiece(const Piece& p, int index, std::vector<Sent>& sent);
  // Reads the results of `sent` (and the syncs after them) into `out`:
  // the first failure, and the results of the pieces that ran. Stops when
  // the session breaks.
  void Read(const std::vector<Sent>& sent, const std::vector<Piece>& pieces,
            const std::string& what, bool spin, Outcome& out);
  // Reads a sync's result; false (and broken) when it is not one.
  bool ReadSync();
  // Gone ahead (SendAhead), not read yet; and how many pieces they are.
  std::vector<Sent> ahead_;
  size_t ahead_pieces_ = 0;
};

template <class Call>
auto PgPipeline::Bounded(Call run) -> decltype(run()) {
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

}  // namespace kq::pg
