#include "host/ado/write_batch.h"

#include <optional>

#include "host/ado/connection_pool.h"
#include "host/error.h"

namespace kq::ado {

WriteBatch::Turn WriteBatch::Join(const FileKey& key, std::chrono::milliseconds timeout,
                                  const char* source) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool got = turn_free_.wait_for(lock, timeout, [&] { return !turn_taken_; });
  --waiting_;
  if (!got) {
    throw Error(ErrorCode::kBusy, source,
                "the database file " + key.path + " stayed locked by other writers");
  }
  turn_taken_ = true;
  if (open_ != nullptr && !open_->key().Matches(key)) {
    // The open transaction is on a file since replaced, or under another
    // password: it is committed on its own first.
    CommitBatch(lock, std::move(open_), batch_);
  }

  Turn turn;
  if (open_ != nullptr) {
    turn.connection = std::move(open_);
    turn.batch = batch_;
    ++units_;
    lock.unlock();
  } else {
    turn.batch = batch_ = ++last_batch_;
    units_ = 1;
    // The last batch's connection, when it is for this file: its page cache
    // holds what it wrote, where any other connection would read and
    // decrypt again every page the last commit changed. When it is for a
    // file since replaced, it is closed before the pool opens the new one.
    std::unique_ptr<PhysicalConnection> replaced;
    if (writer_ != nullptr && writer_->key().Matches(key)) {
      turn.connection = std::move(writer_);
    } else if (writer_ != nullptr && !writer_->key().SameFile(key)) {
      replaced = std::move(writer_);
    }
    lock.unlock();
    replaced.reset();
    try {
      if (turn.connection == nullptr) turn.connection = pool_.Lease(key);
      turn.connection->engine().Begin(AccessMode::kWrite);
    } catch (...) {
      if (turn.connection != nullptr && turn.connection->engine().Rollback()) {
        pool_.Return(std::move(turn.connection));
      }
      lock.lock();
      units_ = 0;
      turn_taken_ = false;
      turn_free_.notify_one();
      throw;
    }
  }
  try {
    turn.connection->engine().Savepoint();
  } catch (...) {
    End(std::move(turn), false, false);
    throw;
  }
  return turn;
}

void WriteBatch::Finish(Turn turn, bool keep) { End(std::move(turn), keep, true); }

void WriteBatch::CloseReplaced(const FileKey& current) noexcept {
  std::unique_ptr<PhysicalConnection> replaced;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (writer_ != nullptr && !writer_->key().SameFile(current)) replaced = std::move(writer_);
}

void WriteBatch::End(Turn turn, bool keep, bool savepoint_open) {
  EngineConnection& engine = turn.connection->engine();
  std::optional<Error> failure;
  bool kept = false;
  bool undo_failed = false;
  if (savepoint_open) {
    if (keep) {
      try {
        engine.ReleaseSavepoint();
        kept = true;
      } catch (const Error& e) {
        failure = e;
      }
    }
    // Undoing this unit alone; when even that fails, the whole batch goes.
    if (!kept && !engine.RollbackToSavepoint()) {
      undo_failed = true;
      engine.Rollback();
    }
  }
  const bool alive = !undo_failed && engine.InTransaction();

  std::unique_lock lock(mutex_);
  if (!alive) lost_ = true;
  if (kept) ++kept_;
  const uint64_t batch = turn.batch;
  if (!lost_ && waiting_ > 0 && units_ < kMaxUnits) {
    // Hand the open transaction on; the next writer's commit covers ours.
    open_ = std::move(turn.connection);
    turn_taken_ = false;
    turn_free_.notify_one();
    if (!kept) {
      if (failure) throw *failure;
      return;
    }
    ++outcomes_[batch].waiting;
    batch_done_.wait(lock, [&] { return outcomes_[batch].done; });
    Outcome& outcome = outcomes_[batch];
    const std::optional<Error> error = outcome.error;
    if (--outcome.waiting == 0) outcomes_.erase(batch);
    if (error) throw *error;
    return;
  }
  const std::optional<Error> error = CommitBatch(lock, std::move(turn.connection), batch);
  turn_taken_ = false;
  turn_free_.notify_one();
  lock.unlock();
  if (failure) throw *failure;
  if (kept && error) throw *error;
}

std::optional<Error> WriteBatch::CommitBatch(std::unique_lock<std::mutex>& lock,
                                             std::unique_ptr<PhysicalConnection> connection,
                                             uint64_t batch) {
  const bool lost = lost_;
  const int kept = kept_;
  lock.unlock();
  std::optional<Error> error;
  EngineConnection& engine = connection->engine();
  if (lost) {
    error = Error(ErrorCode::kDatabase, "Commit",
                  "a write failed and the database engine undid its whole transaction");
  } else if (kept > 0) {
    try {
      engine.Commit();
    } catch (const Error& e) {
      error = e;
    }
  }
  // Nothing kept (or the commit failed): nothing of the batch stays.
  const bool reusable = (kept > 0 && !lost && !error) || engine.Rollback();
  lock.lock();
  // Kept for the next batch unless its file has been replaced meanwhile
  // (asked under the lock, so CloseReplaced cannot miss it).
  if (reusable && pool_.IsCurrent(connection->key())) {
    // The one it replaces goes back to the pool.
    std::swap(writer_, connection);
  }
  if (connection != nullptr) {
    lock.unlock();
    if (reusable) {
      pool_.Return(std::move(connection));
    } else {
      connection.reset();
    }
    lock.lock();
  }
  auto it = outcomes_.find(batch);
  if (it != outcomes_.end()) {
    it->second.done = true;
    it->second.error = error;
    batch_done_.notify_all();
  }
  units_ = 0;
  kept_ = 0;
  lost_ = false;
  return error;
}

}  // namespace kq::ado
