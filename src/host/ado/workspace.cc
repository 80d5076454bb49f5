#include "host/ado/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/ado/connection_text.h"
#include "host/error.h"

namespace kq::ado {

// ------------------------------------------------------------ PhysicalLink

PhysicalLink::PhysicalLink(Workspace& workspace, std::unique_ptr<PhysicalConnection> connection,
                           WriteBatch* batch, uint64_t batch_number)
    : workspace_(workspace),
      connection_(std::move(connection)),
      batch_(batch),
      batch_number_(batch_number) {}

PhysicalConnection& PhysicalLink::connection() {
  if (connection_ == nullptr) {
    throw Error(ErrorCode::kClosed, "Connection", "the unit of work of this object has ended");
  }
  return *connection_;
}

bool PhysicalLink::Holds(const FileKey& key) const {
  return connection_ != nullptr && connection_->key().Matches(key);
}

void PhysicalLink::BeforeWrite(const std::string& table, Write write, const char* source) {
  if (workspace_.mode() == AccessMode::kRead) {
    throw Error(ErrorCode::kNeedWriteLock, source, "a read-only unit of work cannot write");
  }
  workspace_.NoteWrite();
  if (write == Write::kInsert) return;
  // ReadRemaining unregisters the cursor, so walk a copy.
  const std::vector<LazyCursor*> cursors = cursors_;
  for (LazyCursor* cursor : cursors) {
    if (cursor->table() == table) cursor->ReadRemaining();
  }
}

void PhysicalLink::NoteInsert(const std::string& table, int64_t rowid) {
  inserts_.push_back(Insert{table, rowid});
}

bool PhysicalLink::InsertedAfter(const std::string& table, int64_t rowid,
                                 uint64_t generation) const {
  for (size_t i = generation; i < inserts_.size(); ++i) {
    if (inserts_[i].rowid == rowid && inserts_[i].table == table) return true;
  }
  return false;
}

void PhysicalLink::Register(LazyCursor* cursor) { cursors_.push_back(cursor); }

void PhysicalLink::Unregister(LazyCursor* cursor) noexcept {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

void PhysicalLink::DropCursors() noexcept {
  while (!cursors_.empty()) cursors_.back()->DropStatement();  // each unregisters itself
}

std::unique_ptr<PhysicalConnection> PhysicalLink::TakeConnection() noexcept {
  return std::move(connection_);
}

// --------------------------------------------------------------- Workspace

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

PhysicalLink& Workspace::Link(std::string_view connection_text, const char* source) {
  for (const auto& [known, link] : texts_) {
    if (known->text == connection_text) return *link;
  }
  std::shared_ptr<const ReadConnectionText> read = pool_->ReadText(connection_text);
  const ConnectionText& text = read->parsed;
  if (!IsAccessDriver(text.driver)) {
    throw Error(ErrorCode::kNotFound, source, "no database driver named \"" + text.driver + "\"");
  }
  const DatabaseIdentity id = pool_->engine().Locate(text.database, source);
  FileKey key{text.database, id.device, id.inode, text.password};
  for (const auto& link : links_) {
    if (link->Holds(key)) {
      texts_.emplace_back(std::move(read), link.get());
      return *link;
    }
  }
  links_.reserve(links_.size() + 1);
  texts_.reserve(texts_.size() + 1);
  if (mode_ == AccessMode::kWrite) {
    WriteBatch& batch = pool_->Batch(key.path);
    WriteBatch::Turn turn = batch.Join(key, pool_->engine().BusyTimeout(), source);
    try {
      links_.push_back(
          std::make_unique<PhysicalLink>(*this, std::move(turn.connection), &batch, turn.batch));
    } catch (...) {
      if (turn.connection != nullptr) batch.Finish(std::move(turn), false);
      throw;
    }
  } else {
    std::unique_ptr<PhysicalConnection> connection = pool_->Lease(key);
    try {
      connection->engine().Begin(mode_);
    } catch (...) {
      if (connection->engine().Rollback()) pool_->Return(std::move(connection));
      throw;
    }
    links_.push_back(std::make_unique<PhysicalLink>(*this, std::move(connection)));
  }
  texts_.emplace_back(std::move(read), links_.back().get());
  if (mode_ == AccessMode::kWrite && on_write_lock_) {
    const std::function<void()> hook = std::move(on_write_lock_);
    on_write_lock_ = nullptr;
    hook();  // the link is the workspace's: a throw ends its turn with the workspace
  }
  return *links_.back();
}

std::optional<std::pair<Date, TimeOfDay>> Workspace::ServerTime() {
  if (links_.empty() || links_.front()->live_connection() == nullptr) return std::nullopt;
  return links_.front()->live_connection()->engine().ServerTime();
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
  std::vector<std::pair<PhysicalLink*, std::unique_ptr<PhysicalConnection>>> ending;
  {
    std::unique_lock lock(mutex_);
    if (ended_.load()) return;
    try {
      ending.reserve(links_.size());
    } catch (...) {
      // Out of memory: each connection is dropped below instead (rolled back).
    }
    for (const auto& link : links_) link->DropCursors();  // statements back to the caches
    ended_.store(true);
    Texts().swap(texts_);  // no Link from here on
    for (const auto& link : links_) {
      if (ending.size() < ending.capacity()) {
        ending.emplace_back(link.get(), link->TakeConnection());
      } else if (WriteBatch* batch = link->batch()) {
        batch->Finish(WriteBatch::Turn{link->TakeConnection(), link->batch_number()}, false);
      } else {
        link->TakeConnection().reset();  // closing the connection rolls it back
      }
    }
  }
  std::unique_ptr<Error> failure;
  for (auto& [link, connection] : ending) {
    if (WriteBatch* batch = link->batch()) {
      const bool keep = commit && failure == nullptr;
      try {
        batch->Finish(WriteBatch::Turn{std::move(connection), link->batch_number()}, keep);
      } catch (const Error& e) {
        if (keep) failure = std::make_unique<Error>(e);
      } catch (...) {
        // Out of memory while ending the turn: the work is not known durable.
        if (keep)
          failure = std::make_unique<Error>(ErrorCode::kDatabase, "Commit", "out of memory");
      }
      continue;
    }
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
