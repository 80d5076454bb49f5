// PgUnitLedger: the units of one write transaction on PostgreSQL, what
// they left to send, and the ones undone after their release.
//
// Units are counted by Savepoint from 1; the one opened last is unit(),
// the last that released its savepoint released(). A unit's writes whose
// result no caller waits for (an update of one row by its row id, an
// insert), its savepoint and its release wait here (the outbox) and go with
// the next round trip: maybe after the unit released its savepoint. When
// the server then refuses one of a released unit's writes (Late), that unit
// is undone (its savepoint rolled back to, or failing that the whole
// transaction), and with it every later unit, which may have read it; the
// earlier ones keep their work. Undone(unit) says so until the transaction
// ends: the server's refusal for the unit whose write it was, kBusy for the
// others.
//
// One thread at a time (its connection's). Late never throws.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host/core/error.h"
#include "host/pg/pg_pipeline.h"

namespace kq::pg {

class PgUnitLedger {
 public:
  using Piece = PgPipeline::Piece;

  // A new transaction: no unit, nothing waiting, nothing undone.
  void Reset();
  uint64_t unit() const { return unit_; }
  uint64_t released() const { return released_; }
  void Open(uint64_t unit) { unit_ = unit; }
  void Release() { released_ = unit_; }
  // A piece of a unit that has released its savepoint: its failure is late.
  bool Late(uint64_t unit) const { return unit != 0 && unit <= released_; }

  // The outbox, in the order the pieces go. Its first gone() pieces went
  // ahead (PgPipeline::SendAhead): they are on their way, and stay here
  // until the round trip that reads their results takes them.
  void Queue(Piece piece) { outbox_.push_back(std::move(piece)); }
  std::vector<Piece> Take() {
    gone_ = 0;
    return std::exchange(outbox_, {});
  }
  const std::vector<Piece>& outbox() const { return outbox_; }
  size_t gone() const { return gone_; }
  void Gone() { gone_ = outbox_.size(); }
  bool empty() const { return outbox_.empty(); }
  size_t size() const { return outbox_.size(); }
  void Clear() noexcept {
    outbox_.clear();
    gone_ = 0;
  }
  // The last piece waiting is a savepoint (of `unit`, when given): nothing
  // of its unit was sent or waits yet. It is dropped, and true returned.
  bool DropOpening(std::optional<uint64_t> unit = std::nullopt);
  // Drops the current unit's pieces not sent yet (none that went ahead);
  // true when its savepoint was among them (nothing of the unit reached
  // the server).
  bool DropUnsent();
  // An insert waits, whose row id is asked for.
  bool InsertWaits() const;
  // The current unit's last update of the row `rowid` through `target`
  // ("UPDATE <table>") still waiting to be sent, or null.
  Piece* PendingUpdate(const std::string& target, const std::string& rowid);

  // After the refusal `error` of a piece of the released unit `unit` (with
  // `whole`: one that left the savepoints in doubt), read to its end: the
  // unit's savepoint is rolled back to (or, failing that, the whole
  // transaction), and the units from it to the current one are undone.
  // True when the transaction is still open.
  bool Undo(PGconn* conn, std::chrono::milliseconds answer_timeout, uint64_t unit, bool whole,
            const Error& error);
  std::optional<Error> Undone(uint64_t unit) const;

 private:
  uint64_t unit_ = 0;
  uint64_t released_ = 0;
  std::vector<Piece> outbox_;
  size_t gone_ = 0;
  // Units undone after their release: from `first` to `last`, `culprit`
  // for `error` (the server's refusal of its write).
  struct UndoneUnits {
    uint64_t first;
    uint64_t last;
    uint64_t culprit;
    Error error;
  };
  std::vector<UndoneUnits> undone_;
};

}  // namespace kq::pg
