// WriteBatch: the writers of one database file in this process, taking
// turns and sharing commits (group commit). How a kWrite unit of work
// (workspace.h states the contract) gets and ends its turn on a file.
//
// Promises: Join gives a unit the turn, within its timeout, in a savepoint of
// the batch's transaction; the units of one file run one after another, each
// seeing the work of those before it. Turn::End(keep) returns only once the
// unit's kept work is durable, or throws why it is not: a failed commit fails
// every unit of its batch and keeps nothing of it. Every unit that waits for
// its batch's commit is told an outcome, whatever throws wherever: a turn
// dropped unended ends as rolled back, and a commit that ends by an
// exception tells its waiting units that their work is not known durable.
// Errors: kq::Error (kBusy when the turn did not come in time).
// Threading: thread-safe; a Turn is used by one thread at a time. Owned by
// the ConnectionPool (one per file); it holds the connection of an open
// transaction between two turns and the last batch's connection for the
// next, as long as the file at the path is the one it was opened on.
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

#include "host/core/error.h"
#include "host/pool/pooled_connection.h"

namespace kq::ado {

class ConnectionPool;

class WriteBatch {
 public:
  // Units that share one commit at most, so a waiting unit's wait is bounded.
  static constexpr int kMaxUnits = 64;

  explicit WriteBatch(ConnectionPool& pool) : pool_(pool) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // A unit's turn, from Join until End: a lease of the batch's connection,
  // in the batch's transaction, inside the unit's savepoint. Destroyed
  // before End, it ends as End(false) would (that never throws).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();

    // Ends the turn. keep: the savepoint is released, and End returns once
    // the commit that covers the unit's work is made (by this unit, or by
    // one after it in the batch); it throws that commit's failure, or the
    // unit's own. Not keep: the unit's savepoint alone is rolled back (the
    // others' work in the batch stays). Either way the turn goes to the
    // next writer. Once ended, the turn holds nothing.
    void End(bool keep);
    // The connection; null once ended.
    PooledConnection* connection() const { return connection_.get(); }

   private:
    friend class WriteBatch;
    explicit Turn(WriteBatch& batch) : batch_(&batch) {}
    WriteBatch* batch_ = nullptr;  // null: no turn held
    std::unique_ptr<PooledConnection> connection_;
    bool savepoint_open_ = false;
  };

  // Waits for the turn and opens the unit's savepoint: the writers of the
  // file take turns, and a unit continues the transaction the writer before
  // it left open, or begins one (Begin in kWrite, which also waits for the
  // writers of other processes). Throws Error(kBusy) when the turn did not
  // come within `timeout`, or the engine's error.
  // `ahead`: record-set texts the unit will open first. While it waits, the
  // writer in its turn hands them to its connection, once per batch
  // (PooledConnection::ReadAhead), so that an engine of a database server
  // can read them in a round trip it makes anyway.
  Turn Join(const FileKey& key, std::chrono::milliseconds timeout, const char* source,
            const std::vector<std::string>& ahead = {});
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
  // and wait for its commit. Written by the committing unit before `done`
  // is set, and read by the waiting ones once they see it set: they wait on
  // `done` itself, with no lock to take again on waking, so that a commit
  // wakes them all at once rather than one after another.
  struct Outcome {
    std::atomic<int> done{0};  // 1 once the batch has ended
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    // Returns once `done` is set; Finish sets it and wakes every waiter.
    void Wait();
    void Finish() noexcept;
    // The commit's failure. Until the commit's end is known, the failure
    // the units are told when it ends by an exception.
    std::optional<Error> error = Error(ErrorCode::kDatabase, "Commit",
                                       "the commit of the batch ended unexpectedly; its work is "
                                       "not known to be durable");
    // The units waiting for it (by the engine's count of them in the
    // transaction, EngineConnection::Unit), and those of them the engine
    // undid after their turn (EngineConnection::Undone).
    std::vector<uint64_t> units;
    std::map<uint64_t, Error> undone;
  };

  // Ends a turn (Turn::End); the turn holds nothing afterwards. A turn with
  // no connection (Join failed before it had one) only frees the turn.
  void EndTurn(Turn& turn, bool keep);
  // With the turn and the lock held: commits the open transaction (or rolls
  // it back when it holds nothing kept, or the engine already ended it),
  // tells the units waiting for it the outcome and returns the failure, if
  // any, or the undoing of the unit `own` (the committing one's, when it
  // kept its work). The lock is released while the engine works, and held
  // again when it returns or throws; the batch has ended either way.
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

  // With the lock held: the batch has ended; the units waiting for its
  // commit are told the outcome (the one in `outcome`, or its failure when
  // the commit ended unexpectedly) and the next batch starts afresh.
  void EndBatch(const std::shared_ptr<Outcome>& outcome) noexcept;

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
