// Workspace: a unit of work. This is the one statement of its contract; the
// other headers of the data-access layer refer to it.
//
// A unit of work is everything done through the data-access objects (ado.h)
// made for one workspace, which Provider::BeginWork begins in a mode. However
// many Connections and Recordsets it opens, all it does on one database file
// runs on one FileTransaction (file_transaction.h): one pooled connection, one
// transaction, begun the first time the unit touches the file. The file is
// the one the connection text names (driver, path, password), told apart by
// device and inode: a file replaced at its path is another file.
//
// The mode, fixed when the unit begins:
//   kRead  - each file is read in one read transaction: one snapshot for the
//            whole unit, which never waits for the write lock. A write
//            (Recordset.Update, Command.Execute) throws Error(kNeedWriteLock)
//            before it reaches the engine. Nothing runs the unit again in
//            kWrite: a unit that may write begins in kWrite.
//   kWrite - each file is taken with its write lock when the unit first
//            touches it: the unit waits for its turn among this process's
//            writers of the file (its WriteBatch) and for the engine's lock
//            against other processes' writers, at most the engine's busy
//            timeout, then Error(kBusy). From then to its end it holds the
//            turn and sees every write committed before, by any process. Its
//            work runs in a savepoint of a transaction it may share with the
//            writers just before and after it (group commit, write_batch.h).
//            The write-lock hook (SetOnWriteLock) runs once, as soon as the
//            unit holds its first file's turn: what it does is ordered as the
//            writers of that file are (the host reads its clock there); when
//            it throws, the exception reaches the caller of the object and
//            the unit is to be rolled back.
// The host begins a component's Start in kWrite (a new visitor is counted
// under the write lock, with no read-only attempt before) and its items (the
// statistics page) in kRead; a known visitor is answered without a unit of
// work (Provider::ReadFile), and the commands (export, import, the start-up
// check of a counter file) use engine connections (engine.h) directly.
//
// The end, once:
//   Commit   - commits each file, one after another in the order the unit
//              first touched them: each file's work is atomic, but not the
//              files together. A failure rolls back the files not committed
//              yet and is thrown. In kWrite, Commit returns once the work is
//              durable, maybe through the commit of a later writer of its
//              batch, and throws when that commit failed (then nothing of the
//              batch stays).
//   Rollback - (and destroying a workspace that has not ended) rolls back
//              every file; in kWrite only the unit's own savepoint, the other
//              writers' work in the batch stays.
// Either way the unit has ended: its connections go back to the pool, its
// record sets give their statements back, and every call on its objects
// fails with Error(kClosed). A failure inside the unit (any kq::Error, see
// host/core/error.h) leaves it to the caller to roll back; the host's runner does.
//
// Threading: a workspace is used by one thread at a time, but its objects may
// be released on another thread (a session holding a record set), so every
// operation on the workspace or its objects runs under the workspace's mutex.
// Ownership: objects hold a shared_ptr to their workspace; the workspace owns
// its file transactions and shares the pool (engine, regional settings) with
// the Provider.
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

#include "host/ado/file_transaction.h"
#include "host/engine/engine.h"
#include "host/pool/connection_pool.h"
#include "host/pool/connection_text.h"

namespace kq::ado {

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
  // Set before the workspace touches a file: record-set texts the unit will
  // open on the file `connection_text` names, to be read ahead while it
  // waits for its turn there (WriteBatch::Join).
  void SetReadAhead(std::string connection_text, std::vector<std::string> texts) {
    ahead_connection_ = std::move(connection_text);
    ahead_ = std::move(texts);
  }
  // The writes (inserts, updates, deletes) asked for so far: what the host
  // tells of a request in its log.
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  void NoteWrite() { writes_.fetch_add(1, std::memory_order_relaxed); }

  // For the data-access objects. Enter locks the workspace and throws
  // Error(kClosed) when it has ended.
  std::unique_lock<std::mutex> Enter(const char* source);
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  // The transaction on the file a connection text names, begun on first
  // use. Call with the workspace entered. `find`: as ConnectionPool::Find
  // takes it, for the first use.
  FileTransaction& Transaction(std::string_view connection_text, const char* source,
                               const ConnectionPool::FindFile& find = nullptr);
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
  std::vector<std::unique_ptr<FileTransaction>> files_;  // in the order first touched
  std::function<void()> on_write_lock_;                  // run once, at the first write turn
  std::string ahead_connection_;                         // SetReadAhead
  std::vector<std::string> ahead_;
  // Connection texts already resolved to a file: a request opens many sets
  // with the same text, and the file stays the one it first reached.
  using Texts = std::vector<std::pair<std::shared_ptr<const ReadConnectionText>, FileTransaction*>>;
  Texts texts_;
};

}  // namespace kq::ado
