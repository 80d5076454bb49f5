// WriteBatch: the writers of one database file take turns, and the units of
// work that meet there share one commit (group commit). This is how a kWrite
// unit of work (workspace.h states the contract) gets and ends its turn.
//
// A write unit of work Joins the file's batch: it waits for its turn (at most
// the engine's busy timeout, then Error(kBusy)), and either continues the
// transaction the writer before it left open or begins a new one (Begin in
// kWrite on the engine connection, which also waits for writers of other
// processes). Its own work runs inside a savepoint of that transaction.
//
// Finish ends the turn: the savepoint is released (keep) or rolled back
// alone (the unit failed or was rolled back; the others' work stays). When
// another writer is waiting and the batch is not full, the open transaction
// is handed to it and Finish waits for the commit that makes this unit's work
// durable; otherwise this writer commits the whole batch. Either way Finish
// returns only after the commit of its work, and throws the commit's failure
// (every unit of a failed batch fails, nothing of it stays). With one writer
// at a time every batch holds one unit: begin, savepoint, release, commit.
//
// So a writer is acknowledged only after its work is durable, the writers of
// one file run one after another (each sees the work of those before it), and
// one synced commit covers as many as arrived while the one before worked.
//
// The turns follow each other closely: what bounds a batch is the work its
// units do one after another, so the writer next in line is awake (it spins
// for a moment, see kSpin) when the turn ends, and the units of a committed
// batch are woken without crowding the lock of the turn.
//
// Thread-safe. Owned by the ConnectionPool (one per file path); the
// connection of an open transaction is held here between two turns, and the
// last batch's connection stays here for the next batch, as long as its file
// is the one at the path: a connection to a file since replaced is closed
// instead, at the latest when the pool asks (CloseReplaced) before it opens
// the new file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/ado/pooled_connection.h"
#include "host/error.h"

namespace kq::ado {

class ConnectionPool;

class WriteBatch {
 public:
  // Units that share one commit at most, so a waiting unit's wait is bounded.
  static constexpr int kMaxUnits = 64;

  explicit WriteBatch(ConnectionPool& pool) : pool_(pool) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  struct Turn {
    std::unique_ptr<PooledConnection> connection;  // in a transaction, inside the savepoint
    uint64_t batch = 0;
  };
  // Waits for the turn and opens the unit's savepoint. Throws Error(kBusy)
  // when the turn did not come within `timeout`, or the engine's error.
  // `ahead`: record-set texts the unit will open first. While it waits, the
  // writer in its turn hands them to its connection, once per batch
  // (PooledConnection::ReadAhead), so that an engine of a database server
  // can read them in a round trip it makes anyway.
  Turn Join(const FileKey& key, std::chrono::milliseconds timeout, const char* source,
            const std::vector<std::string>& ahead = {});
  // Ends the turn (see above). Throws the unit's or the batch's failure.
  void Finish(Turn turn, bool keep);
  // Closes the last batch's connection if it is to another file than
  // `current` (the one at the path now), or was opened by another path.
  void CloseReplaced(const FileKey& current) noexcept;
  // Since when the last batch's connection has been idle here; nullopt
  // while there is none.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() const;
  // The last batch's connection, given up (for the pool to close); null
  // when there is none.
  std::unique_ptr<PooledConnection> TakeIdleWriter() noexcept;

 private:
  // The outcome of one batch, for the units that handed its transaction on
  // and wait for its commit. Waited on under its own mutex, so that the
  // units woken by a commit do not crowd the turn's.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<Error> error;  // the commit's failure
    // The units waiting for it (by the engine's count of them in the
    // transaction, EngineConnection::Unit), and those of them the engine
    // undid after their turn (EngineConnection::Undone).
    std::vector<uint64_t> units;
    std::map<uint64_t, Error> undone;
  };

  // Ends a turn; `savepoint_open` is false when opening it failed.
  void End(Turn turn, bool keep, bool savepoint_open);
  // With the turn and the lock held: commits the open transaction (or rolls
  // it back when it holds nothing kept, or the engine already ended it),
  // records the outcome for the units waiting for it and returns the
  // failure, if any, or the undoing of the unit `own` (the committing one's,
  // when it kept its work). The lock is released while the engine works.
  std::optional<Error> CommitBatch(std::unique_lock<std::mutex>& lock,
                                   std::unique_ptr<PooledConnection> connection,
                                   std::optional<uint64_t> own = std::nullopt);
  // Waits, without the lock, while the turn is taken, for at most kSpin or
  // until `deadline`.
  void Spin(std::chrono::steady_clock::time_point deadline) const;

  // The unit that waits next spins rather than sleeps, for about the time a
  // unit works: a sleeping thread takes longer to wake than a unit's work
  // takes, and with one unit after another that wake-up would be paid for
  // each unit, while the turn stays free. The others sleep; each end of a
  // turn wakes one of them, who spins next.
  static constexpr std::chrono::microseconds kSpin{200};

  // A waiting unit's texts to read ahead, and the batch they were handed
  // to last (0: none).
  struct Ahead {
    const std::vector<std::string>* texts;
    uint64_t batch = 0;
  };
  // With the turn: hands the waiting units' texts to the connection.
  void HandAhead(PooledConnection& connection, uint64_t batch);

  ConnectionPool& pool_;
  std::mutex mutex_;
  std::list<Ahead> ahead_;                    // of the waiting units that have texts (under mutex_)
  std::condition_variable turn_free_;         // turn_taken_ became false
  std::atomic<bool> turn_taken_{false};       // a unit is working (changed under mutex_)
  bool spinner_ = false;                      // a waiting unit spins
  int waiting_ = 0;                           // units waiting for the turn
  std::unique_ptr<PooledConnection> open_;    // the open transaction between two turns
  std::unique_ptr<PooledConnection> writer_;  // the last batch's connection, idle (under mutex_)
  // When writer_ was kept, in steady-clock ticks; 0 while there is none.
  std::atomic<std::chrono::steady_clock::rep> writer_since_{0};
  uint64_t batch_ = 0;                // the batch open_ (or the working unit) is in
  uint64_t last_batch_ = 0;           // the last batch number given out
  int units_ = 0;                     // units in the open batch
  int kept_ = 0;                      // of them, units whose work stays
  bool lost_ = false;                 // the engine ended the open transaction itself
  bool connection_lost_ = false;      // with it the connection (kBusy for all)
  std::shared_ptr<Outcome> outcome_;  // the open batch's, once a unit waits for it
};

}  // namespace kq::ado
