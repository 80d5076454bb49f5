/*
 * Keeps the unsent tail of the outbox separate from the pieces already on their way, and turns a
 * late refusal into a range of undone units. Undo empties the outbox and records that range;
 * Undone then looks units up in it. Records outlive Clear and go only with Reset.
 */
#include "host/pg/pg_unit_ledger.h"

#include "host/pg/pg_deadline.h"

namespace kq::pg {

void PgUnitLedger::Reset() {
  Clear();
  undone_.clear();
  unit_ = released_ = 0;
}

bool PgUnitLedger::DropOpening(std::optional<uint64_t> unit) {
  // The size test comes first: it keeps back() off an empty outbox and off pieces that went ahead.
  if (outbox_.size() <= gone_ || (unit && outbox_.back().unit != *unit) ||
      outbox_.back().role != PgPipeline::Role::kSavepoint) {
    return false;
  }
  outbox_.pop_back();
  return true;
}

bool PgUnitLedger::DropUnsent() {
  bool savepoint = false;
  // Stops at gone_, so with 2 pieces gone and 5 queued at most the last 3 are dropped.
  while (outbox_.size() > gone_ && outbox_.back().unit == unit_) {
    savepoint = savepoint || outbox_.back().role == PgPipeline::Role::kSavepoint;
    outbox_.pop_back();
  }
  return savepoint;
}

bool PgUnitLedger::InsertWaits() const {
  for (const Piece& p : outbox_) {
    if (p.insert) return true;
  }
  return false;
}

PgUnitLedger::Piece* PgUnitLedger::PendingUpdate(const std::string& target,
                                                 const std::string& rowid) {
  for (size_t i = outbox_.size(); i > 0; --i) {
    Piece& p = outbox_[i - 1];
    if (p.unit != unit_) return nullptr;
    if (p.one_row && p.target == target && !p.params.empty() && p.params.back() == rowid) {
      return &p;
    }
  }
  return nullptr;
}

bool PgUnitLedger::Undo(PGconn* conn, std::chrono::milliseconds answer_timeout, uint64_t unit,
                        bool whole, const Error& error) {
  const PgDeadline deadline(conn, answer_timeout);
  Clear();
  const uint64_t culprit = unit;
  const bool lost = PQstatus(conn) != CONNECTION_OK;
  bool open = false;
  // PQexec stops at the first command that fails and returns the last result, so COMMAND_OK means
  // both commands succeeded.
  if (!whole && !lost) {
    // The unit's savepoint is the innermost one: its release was skipped
    // with everything after the refused piece.
    Result r(PQexec(conn, "ROLLBACK TO SAVEPOINT kq_unit; RELEASE SAVEPOINT kq_unit"));
    open =
        PQresultStatus(r.get()) == PGRES_COMMAND_OK && PQtransactionStatus(conn) == PQTRANS_INTRANS;
  }
  if (!open) {
    // Nothing of the transaction can be trusted: all of it goes.
    if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE) {
      Result r(PQexec(conn, "ROLLBACK"));
    }
    // The range widens to every unit, but culprit keeps the refused one: with unit 3 refused and 5
    // current, 1 to 5 are undone instead of 3 to 5.
    unit = 1;
  }
  undone_.push_back(UndoneUnits{unit, unit_, culprit, error});
  return open;
}

std::optional<Error> PgUnitLedger::Undone(uint64_t unit) const {
  for (const UndoneUnits& u : undone_) {
    // Tested before the range, which includes the culprit, so that unit gets the server's own
    // error and not kBusy.
    if (unit == u.culprit) return u.error;
    if (unit >= u.first && unit <= u.last) {
      return Error(ErrorCode::kBusy, "PostgreSQL",
                   "undone with an earlier write of the same transaction that the server "
                   "refused; try again");
    }
  }
  return std::nullopt;
}

}  // namespace kq::pg
