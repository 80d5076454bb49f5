/*
 * Keeps open record sets consistent while one unit of work writes to a file. A write goes in three
 * steps: BeforeWrite, the statement itself, then NoteInsert when it was an insert. Inserts are
 * numbered by their place in a list that only grows, so a record set can note the list's size and
 * later recognise the rows added since.
 */
#include "host/ado/file_transaction.h"

#include <algorithm>

#include "host/ado/workspace.h"
#include "host/core/error.h"

namespace kq::ado {

FileTransaction::FileTransaction(Workspace& workspace, std::unique_ptr<PooledConnection> connection)
    : workspace_(workspace), connection_(std::move(connection)) {}

FileTransaction::FileTransaction(Workspace& workspace, WriteBatch::Turn turn)
    : workspace_(workspace), turn_(std::move(turn)) {}

PooledConnection& FileTransaction::connection() {
  PooledConnection* connection = live_connection();
  if (connection == nullptr) {
    throw Error(ErrorCode::kClosed, "Connection", "the unit of work of this object has ended");
  }
  return *connection;
}

bool FileTransaction::RunsOn(const FileKey& key) const {
  const PooledConnection* connection = live_connection();
  return connection != nullptr && connection->key().Matches(key);
}

void FileTransaction::BeforeWrite(const std::string& table, Write write, const char* source) {
  if (workspace_.mode() == AccessMode::kRead) {
    throw Error(ErrorCode::kNeedWriteLock, source, "a read-only unit of work cannot write");
  }
  // Comes after the mode check, so a refused write in a read-only unit is not noted.
  workspace_.NoteWrite();
  if (write == Write::kInsert) {
    // The next insert would replace the id the engine remembers, so the pending one is fetched
    // first.
    ResolveLastInsert();  // the engine gives the id of its last insert only
    return;
  }
  // ReadRemaining unregisters the cursor, so walk a copy.
  const std::vector<LazyCursor*> cursors = cursors_;
  for (LazyCursor* cursor : cursors) {
    if (cursor->table() == table) cursor->ReadRemaining();
  }
}

uint64_t FileTransaction::NoteInsert(const std::string& table) {
  // The row id 0 is a placeholder until ResolveLastInsert fills it in.
  inserts_.push_back(Insert{table, 0});
  last_pending_ = true;
  return inserts_.size() - 1;
}

void FileTransaction::ResolveLastInsert() {
  if (!last_pending_) return;
  inserts_.back().rowid = connection().engine().LastInsertRowId();
  last_pending_ = false;
}

int64_t FileTransaction::RowIdOf(uint64_t insert) {
  // Only the newest insert can be pending, since BeforeWrite settles the one before it. An unknown
  // number makes at() throw std::out_of_range.
  if (insert + 1 == inserts_.size()) ResolveLastInsert();
  return inserts_.at(insert).rowid;
}

bool FileTransaction::InsertedAfter(const std::string& table, int64_t rowid, uint64_t generation) {
  if (generation < inserts_.size()) ResolveLastInsert();
  // The generation is also the index of the first later insert: noted as 2 with three inserts now,
  // only index 2 is compared.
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

// Leaves connection_ null, so live_connection() falls back to the turn, which a read workspace
// does not hold, and connection() then throws kClosed.
std::unique_ptr<PooledConnection> FileTransaction::TakeConnection() noexcept {
  return std::move(connection_);
}

WriteBatch::Turn FileTransaction::TakeTurn() noexcept { return std::move(turn_); }

}  // namespace kq::ado
