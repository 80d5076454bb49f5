// Workspace: one request's unit of work over every database file it touches.
//
// Made by Provider::BeginWork. However many Connections and Recordsets the
// request opens, everything it does on one file runs on ONE physical
// connection (its PhysicalLink) in ONE transaction, begun when the workspace
// first touches the file:
//   kRead  - a deferred transaction: one snapshot for the whole request; the
//            first write (Update, Command.Execute) throws Error(kNeedWriteLock)
//            before it reaches the engine, and the host re-runs the request
//            in kWrite;
//   kWrite - the file's write lock, waited for up to the engine's busy
//            timeout, then Error(kBusy): the workspace takes its turn at the
//            file's WriteBatch (write_batch.h), whose transaction it shares
//            with the writers of the process that come just before and after
//            it, inside a savepoint of its own. The workspace's write-lock
//            hook (SetOnWriteLock) runs once, as soon as it holds its first
//            file's turn: what it does is ordered as the writers of that
//            file are; when it throws, the turn is given up as at Rollback
//            and the exception reaches the caller of the object.
// Commit commits every file, one after another (a failure rolls back those
// not yet committed and is thrown); for a write workspace it returns once
// the work is durable, maybe through the commit of a later writer. Rollback,
// or destroying a workspace that was neither committed nor rolled back, rolls
// back every file (for a write workspace: its own savepoint). Either way
// the workspace has ended: its physical connections go back to the pool and
// every call on its objects fails with Error(kClosed).
//
// Threading: a workspace is used by one thread at a time, but its objects may
// be released on another thread (a session holding a record set), so every
// operation on the workspace or its objects runs under the workspace's mutex.
// Ownership: objects hold a shared_ptr to their workspace; the workspace owns
// its links and shares the pool (engine, regional settings) with the Provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ado/connection_pool.h"
#include "host/ado/connection_text.h"
#include "host/ado/physical_connection.h"
#include "host/ado/provider.h"
#include "host/ado/write_batch.h"

namespace kq::ado {

// A record set that still steps its statement (rows read lazily). Before any
// write on the table it reads from, the link makes it read the rest of its
// rows, so it keeps showing the rows as they were when it was opened.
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

// One workspace's use of one database file: the leased physical connection
// with its open transaction, the lazy cursors stepping on it, and the rows
// inserted through it (which lazy cursors opened earlier skip).
class WriteBatch;

class PhysicalLink {
 public:
  // `batch`: the file's write batch whose turn a write workspace holds
  // (null for a read workspace), and the number of its batch.
  PhysicalLink(Workspace& workspace, std::unique_ptr<PhysicalConnection> connection,
               WriteBatch* batch = nullptr, uint64_t batch_number = 0);
  PhysicalLink(const PhysicalLink&) = delete;
  PhysicalLink& operator=(const PhysicalLink&) = delete;

  Workspace& workspace() const { return workspace_; }
  // Error(kClosed) once the workspace has ended.
  PhysicalConnection& connection();
  // The connection, or null once the workspace has ended.
  PhysicalConnection* live_connection() noexcept { return connection_.get(); }
  bool Holds(const FileKey& key) const;

  enum class Write { kInsert, kChange };
  // Called before every write on the table: Error(kNeedWriteLock) in a kRead
  // workspace; for a change (update, delete), every lazy cursor on the table
  // first reads its remaining rows.
  void BeforeWrite(const std::string& table, Write write, const char* source);

  // Inserts so far; a cursor notes it at Open.
  uint64_t generation() const { return inserts_.size(); }
  void NoteInsert(const std::string& table, int64_t rowid);
  // True when the row was inserted through this link after `generation`.
  bool InsertedAfter(const std::string& table, int64_t rowid, uint64_t generation) const;

  void Register(LazyCursor* cursor);
  void Unregister(LazyCursor* cursor) noexcept;

  // For the workspace's end.
  void DropCursors() noexcept;
  std::unique_ptr<PhysicalConnection> TakeConnection() noexcept;
  WriteBatch* batch() const { return batch_; }
  uint64_t batch_number() const { return batch_number_; }

 private:
  struct Insert {
    std::string table;
    int64_t rowid;
  };
  Workspace& workspace_;
  std::unique_ptr<PhysicalConnection> connection_;
  WriteBatch* batch_;
  uint64_t batch_number_;
  std::vector<LazyCursor*> cursors_;
  std::vector<Insert> inserts_;
};

class Workspace {
 public:
  Workspace(AccessMode mode, std::shared_ptr<ConnectionPool> pool);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Throws kq::Error when a file cannot be committed (the workspace has
  // ended all the same, rolled back where it could not commit).
  void Commit();
  void Rollback() noexcept;
  AccessMode mode() const { return mode_; }
  bool ended() const { return ended_.load(); }
  // Set before the workspace touches a file; runs with the workspace entered.
  void SetOnWriteLock(std::function<void()> hook) { on_write_lock_ = std::move(hook); }
  // The writes (inserts, updates, deletes) asked for so far: what the host
  // tells of a request in its log.
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  void NoteWrite() { writes_.fetch_add(1, std::memory_order_relaxed); }

  // For the data-access objects. Enter locks the workspace and throws
  // Error(kClosed) when it has ended.
  std::unique_lock<std::mutex> Enter(const char* source);
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  // The link to the file a connection text names, opened and begun on first
  // use. Call with the workspace entered.
  PhysicalLink& Link(std::string_view connection_text, const char* source);
  const RegionalSettings& regional() const { return pool_->regional(); }
  Engine& engine() const { return pool_->engine(); }
  // The database server's date and time now, read on the workspace's first
  // file (EngineConnection::ServerTime), or nullopt when its engine keeps no
  // clock or no file is open. From the write-lock hook, or with the
  // workspace entered.
  std::optional<std::pair<Date, TimeOfDay>> ServerTime();

 private:
  void End(bool commit);

  const AccessMode mode_;
  const std::shared_ptr<ConnectionPool> pool_;
  std::mutex mutex_;
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> writes_{0};
  std::vector<std::unique_ptr<PhysicalLink>> links_;
  std::function<void()> on_write_lock_;  // run once, at the first write turn
  // Connection texts already resolved to a link: a request opens many sets
  // with the same text, and the file stays the one it first reached.
  using Texts = std::vector<std::pair<std::shared_ptr<const ReadConnectionText>, PhysicalLink*>>;
  Texts texts_;
};

}  // namespace kq::ado
