#include "host/ado/file_transaction.h"

#include <algorithm>

#include "host/ado/workspace.h"
#include "host/error.h"

namespace kq::ado {

FileTransaction::FileTransaction(Workspace& workspace, std::unique_ptr<PooledConnection> connection,
                                 WriteBatch* batch, uint64_t batch_number)
    : workspace_(workspace),
      connection_(std::move(connection)),
      batch_(batch),
      batch_number_(batch_number) {}

PooledConnection& FileTransaction::connection() {
  if (connection_ == nullptr) {
    throw Error(ErrorCode::kClosed, "Connection", "the unit of work of this object has ended");
  }
  return *connection_;
}

bool FileTransaction::Holds(const FileKey& key) const {
  return connection_ != nullptr && connection_->key().Matches(key);
}

void FileTransaction::BeforeWrite(const std::string& table, Write write, const char* source) {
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

void FileTransaction::NoteInsert(const std::string& table, int64_t rowid) {
  inserts_.push_back(Insert{table, rowid});
}

bool FileTransaction::InsertedAfter(const std::string& table, int64_t rowid,
                                    uint64_t generation) const {
  for (size_t i = generation; i < inserts_.size(); ++i) {
    if (inserts_[i].rowid == rowid && inserts_[i].table == table) return true;
  }
  return false;
}

void FileTransaction::Register(LazyCursor* cursor) { cursors_.push_back(cursor); }

void FileTransaction::Unregister(LazyCursor* cursor) noexcept {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

void FileTransaction::DropCursors() noexcept {
  while (!cursors_.empty()) cursors_.back()->DropStatement();  // each unregisters itself
}

std::unique_ptr<PooledConnection> FileTransaction::TakeConnection() noexcept {
  return std::move(connection_);
}

}  // namespace kq::ado
