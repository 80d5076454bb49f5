#include "host/ado/workspace.h"

#include "host/core/error.h"

namespace kq::ado {

Workspace::Workspace(AccessMode mode, std::shared_ptr<ConnectionPool> pool)
    : mode_(mode), pool_(std::move(pool)) {}

Workspace::~Workspace() { Rollback(); }

std::unique_lock<std::mutex> Workspace::Enter(const char* source) {
  std::unique_lock lock(mutex_);
  if (ended_.load()) {
    throw Error(ErrorCode::kClosed, source, "the unit of work of this object has ended");
  }
  return lock;
}

FileTransaction& Workspace::Transaction(std::string_view connection_text, const char* source,
                                        const ConnectionPool::FindFile& find) {
  for (const auto& [known, file] : texts_) {
    if (known->text == connection_text) return *file;
  }
  ConnectionPool::Found found = pool_->Find(connection_text, source, find);
  const FileKey& key = found.key;
  for (const auto& file : files_) {
    if (file->RunsOn(key)) {
      texts_.emplace_back(std::move(found.text), file.get());
      return *file;
    }
  }
  files_.reserve(files_.size() + 1);
  texts_.reserve(texts_.size() + 1);
  if (mode_ == AccessMode::kWrite) {
    static const std::vector<std::string> kNone;
    // A turn that does not reach files_ ends with it, rolled back.
    WriteBatch::Turn turn =
        pool_->Batch(key).Join(key, pool_->engine().BusyTimeout(), source,
                               connection_text == ahead_connection_ ? ahead_ : kNone);
    files_.push_back(std::make_unique<FileTransaction>(*this, std::move(turn)));
  } else {
    LeasedConnection connection(*pool_, pool_->Lease(key));
    connection->engine().Begin(mode_);
    files_.push_back(std::make_unique<FileTransaction>(*this, connection.Release()));
  }
  texts_.emplace_back(std::move(found.text), files_.back().get());
  if (mode_ == AccessMode::kWrite && on_write_lock_) {
    const std::function<void()> hook = std::move(on_write_lock_);
    on_write_lock_ = nullptr;
    hook();  // the file is the workspace's: a throw ends its turn with the workspace
  }
  return *files_.back();
}

std::optional<std::pair<Date, TimeOfDay>> Workspace::ServerTime() {
  if (files_.empty() || files_.front()->live_connection() == nullptr) return std::nullopt;
  return files_.front()->live_connection()->engine().ServerTime();
}

void Workspace::Commit() { End(true); }

void Workspace::Rollback() noexcept {
  // Without a commit, End reports no failure of its own; what else could
  // throw (taking the lock) leaves the connections to be closed, so rolled
  // back, as they are destroyed.
  try {
    End(false);
  } catch (...) {
  }
}

void Workspace::End(bool commit) {
  // Under the lock the workspace ends: its cursors give their statements
  // back and every object of it is closed from here on. The commits run
  // after the lock is released, as a write may wait there for the commit of
  // a later writer, who may be releasing one of this workspace's objects (a
  // session's record set) meanwhile.
  std::vector<WriteBatch::Turn> turns;                   // kWrite
  std::vector<std::unique_ptr<PooledConnection>> reads;  // kRead
  {
    std::unique_lock lock(mutex_);
    if (ended_.load()) return;
    try {
      if (mode_ == AccessMode::kWrite) {
        turns.reserve(files_.size());
      } else {
        reads.reserve(files_.size());
      }
    } catch (...) {
      // Out of memory: each file is rolled back below instead, here.
    }
    for (const auto& file : files_) file->DropCursors();  // statements back to the caches
    ended_.store(true);
    Texts().swap(texts_);  // no Transaction from here on
    for (const auto& file : files_) {
      if (mode_ == AccessMode::kWrite) {
        WriteBatch::Turn turn = file->TakeTurn();
        if (turns.size() < turns.capacity()) turns.push_back(std::move(turn));
        // else dropped: its end rolls the unit back
      } else if (reads.size() < reads.capacity()) {
        reads.push_back(file->TakeConnection());
      } else {
        file->TakeConnection().reset();  // closing the connection rolls it back
      }
    }
  }
  std::unique_ptr<Error> failure;
  for (WriteBatch::Turn& turn : turns) {
    const bool keep = commit && failure == nullptr;
    try {
      turn.End(keep);
    } catch (const Error& e) {
      if (keep) failure = std::make_unique<Error>(e);
    } catch (...) {
      // Out of memory while ending the turn: the work is not known durable.
      if (keep) failure = std::make_unique<Error>(ErrorCode::kDatabase, "Commit", "out of memory");
    }
  }
  for (std::unique_ptr<PooledConnection>& connection : reads) {
    bool reusable = false;
    if (commit && failure == nullptr) {
      try {
        connection->engine().Commit();
        reusable = true;
      } catch (const Error& e) {
        failure = std::make_unique<Error>(e);
      }
    }
    if (!reusable) reusable = connection->engine().Rollback();
    if (reusable) pool_->Return(std::move(connection));
  }
  if (failure != nullptr) throw *failure;
}

}  // namespace kq::ado
