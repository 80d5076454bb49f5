// FileTransaction: a unit of work's part on one database file.
//
// A Workspace makes one for each file it touches, the first time it touches
// it, and every Connection, Recordset and Command of the workspace that names
// that file runs on it (workspace.h states the contract). It holds:
//   - the unit's transaction on the file: a pooled connection in a read
//     transaction of its own (kRead), or the unit's turn at the file's write
//     batch, a savepoint inside the batch's transaction (kWrite);
//   - the record sets that still step a statement on it (LazyCursor): before
//     a change of their table they read the rest of their rows, so they keep
//     showing the rows as they were when they were opened;
//   - the rows inserted through it, which record sets opened before the
//     insert skip;
//   - the rows watched on the file (row_watch.h), told what the unit's
//     record sets and commands fetch and write there.
// It ends with its workspace, which takes its connection or turn back to
// commit or roll back; a turn still held when it is destroyed ends rolled
// back. Errors: connection() throws Error(kClosed) once it has ended,
// BeforeWrite Error(kNeedWriteLock) in kRead; the engine's errors as they
// come. Threading: used under its workspace's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/ado/row_watch.h"
#include "host/pool/pooled_connection.h"
#include "host/pool/write_batch.h"

namespace kq::ado {

class Workspace;

// A record set that still steps its statement (rows read lazily).
class LazyCursor {
 public:
  virtual const std::string& table() const = 0;
  // Buffers the remaining rows and gives the statement back.
  virtual void ReadRemaining() = 0;
  // Gives the statement back, keeping what was read (the workspace ends).
  virtual void DropStatement() noexcept = 0;

 protected:
  ~LazyCursor() = default;
};

class FileTransaction {
 public:
  // A read workspace's, on a connection in its read transaction.
  FileTransaction(Workspace& workspace, std::unique_ptr<PooledConnection> connection);
  // A write workspace's, holding its turn at the file's write batch.
  FileTransaction(Workspace& workspace, WriteBatch::Turn turn);
  FileTransaction(const FileTransaction&) = delete;
  FileTransaction& operator=(const FileTransaction&) = delete;

  Workspace& workspace() const { return workspace_; }
  // Error(kClosed) once the workspace has ended.
  PooledConnection& connection();
  // The connection, or null once the workspace has ended.
  PooledConnection* live_connection() const noexcept {
    return connection_ != nullptr ? connection_.get() : turn_.connection();
  }
  // True while the transaction runs on the key's file, opened with its
  // password.
  bool RunsOn(const FileKey& key) const;

  enum class Write { kInsert, kChange };
  // Called before every write on the table: Error(kNeedWriteLock) in a kRead
  // workspace; for a change (update, delete), every lazy cursor on the table
  // first reads its remaining rows.
  void BeforeWrite(const std::string& table, Write write, const char* source);

  // Inserts so far; a cursor notes it at Open.
  uint64_t generation() const { return inserts_.size(); }
  // Notes the insert just run; its row id is asked of the engine only when
  // wanted (an engine may send the insert with the next statement), and
  // always before the next insert. Returns the insert's number.
  uint64_t NoteInsert(const std::string& table);
  // The row id of insert number `insert`.
  int64_t RowIdOf(uint64_t insert);
  // True when the row was inserted through this transaction after `generation`.
  bool InsertedAfter(const std::string& table, int64_t rowid, uint64_t generation);

  void Register(LazyCursor* cursor);
  void Unregister(LazyCursor* cursor) noexcept;

  // Watches rows of the file from now to the unit's end; the watch is read
  // once the unit has ended (row_watch.h).
  void Watch(std::shared_ptr<RowWatch> watch) { watches_.push_back(std::move(watch)); }
  // What the record sets and commands did, for the watches.
  void NoteFetched(const std::string& table, const std::vector<ColumnInfo>& fields, int64_t rowid,
                   const std::vector<Value>& values) {
    for (const auto& watch : watches_) watch->Fetched(table, fields, rowid, values);
  }
  void NoteInserted(const std::string& table, const std::vector<std::string>& columns,
                    const std::vector<Value>& values) {
    for (const auto& watch : watches_) watch->Inserted(table, columns, values);
  }
  void NoteChanged(const std::string& table, int64_t rowid, const std::vector<std::string>& columns,
                   const std::vector<Value>& values) {
    for (const auto& watch : watches_) watch->Changed(table, rowid, columns, values);
  }
  void NoteDeleted(const std::string& table) {
    for (const auto& watch : watches_) watch->Deleted(table);
  }

  // For the workspace's end: a read workspace's connection, a write
  // workspace's turn.
  void DropCursors() noexcept;
  std::unique_ptr<PooledConnection> TakeConnection() noexcept;
  WriteBatch::Turn TakeTurn() noexcept;

 private:
  struct Insert {
    std::string table;
    int64_t rowid;
  };
  // Asks the engine for the row id of the last insert, when not known yet.
  void ResolveLastInsert();
  Workspace& workspace_;
  std::unique_ptr<PooledConnection> connection_;  // a read workspace's
  WriteBatch::Turn turn_;                         // a write workspace's
  std::vector<LazyCursor*> cursors_;
  std::vector<Insert> inserts_;
  std::vector<std::shared_ptr<RowWatch>> watches_;
  bool last_pending_ = false;  // the last insert's row id is not known yet
};

}  // namespace kq::ado
