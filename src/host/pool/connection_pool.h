// ConnectionPool: the connections to the database files of one Provider,
// shared by every workspace. Find reads a connection text and finds the file
// it names; Lease hands out an idle connection to that file opened with the
// same password, or connects anew; Return keeps it for the next lease, up to
// the cap per file (KeepIdle), or closes it. The writers of one file meet at
// its WriteBatch (Batch).
//
// Promises: a file is known by its device and inode, whatever the name it
// was reached by: one file under two paths has one set of connections and
// one write batch, all of them opened by one path. A connection to a file
// since replaced at its path is never pooled with, or opened beside, one to
// the new file. At most LimitOpen connections are open at once, across
// files; the idle one used least recently is closed to make room.
// Errors: kq::Error: Find's below; kBusy when every open connection is
// leased, or a replaced file's leased connections do not end within the
// engine's busy timeout.
// Threading: thread-safe. The pool carries the engine and the regional
// settings for every workspace, so that a workspace kept alive by a session
// never outlives them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/regional.h"
#include "host/engine/engine.h"
#include "host/pool/connection_text.h"
#include "host/pool/pooled_connection.h"
#include "host/pool/write_batch.h"

namespace kq::ado {

class ConnectionPool {
 public:
  // Idle connections kept per file, at the least.
  static constexpr size_t kMaxIdlePerFile = 32;
  // Open connections at the most when LimitOpen has not been called.
  static constexpr size_t kUnlimited = static_cast<size_t>(-1);
  static constexpr size_t kMaxTexts = 16;

  ConnectionPool(RegionalSettings regional, std::shared_ptr<Engine> engine);

  // A connection text and the file it names, found with no symbolic link on
  // the way (see OpenWithoutLinks): only a regular file is found. A lease
  // opens that file only (Engine::ConnectFile), so a folder of the path
  // swapped for a link meanwhile leads nowhere else.
  struct Found {
    std::shared_ptr<const ReadConnectionText> text;
    FileKey key;
  };
  // Error(kConfig) for a text that does not read, Error(kNotFound) for
  // another driver or a missing file or one that is not a regular file,
  // Error(kAccessDenied) for a file that cannot be reached or whose path
  // holds a link; `source` names the caller in them.
  // `find`, when given, is asked first: it gives the identity of the file at
  // the path, found as Find finds it (a regular file, no link on the way),
  // when it can tell it more cheaply, and nullopt when Find is to look itself.
  using FindFile = std::function<std::optional<FileIdentity>(const std::string& path)>;
  Found Find(std::string_view connection_text, const char* source, const FindFile& find = nullptr);

  // A connection to the key's file; its key names the path it was opened
  // by (see above), which may be another name of the file than the key's.
  std::unique_ptr<PooledConnection> Lease(const FileKey& key);
  // Only a connection with no transaction open may come back. `cold`: kept
  // as the least recently used one (a check's, not a request's), the first
  // to be closed for room.
  void Return(std::unique_ptr<PooledConnection> connection, bool cold = false) noexcept;
  // Keeps up to `connections` idle per file (never fewer than
  // kMaxIdlePerFile): the threads that may hold a connection at once, so
  // that no busy thread closes a connection another one opens again a
  // moment later (opening one costs a database server a new process).
  void KeepIdle(size_t connections);
  // Keeps at most `connections` (at least 1) open at once, leased or idle:
  // each holds a few descriptors (the file, its log, its shared memory and
  // its folder). A lease that needs a new one when that many are open first
  // closes the idle one used least recently, of any file, the write
  // batches' last writers included; with every one leased it fails with
  // Error(kBusy), which the counter answers "busy".
  void LimitOpen(size_t connections);
  // A place among the open connections for one the pool does not keep (a
  // check's, opened by the engine itself), held while the pointer lives;
  // null when as many are open as the limit allows (nothing idle is closed
  // for it).
  std::shared_ptr<const void> Spare();
  // The connections open now, leased or idle.
  size_t Open() const { return closings_->open.load(std::memory_order_relaxed); }
  // False once another file has been leased at the key's path, or the
  // key's file is opened by another path: a connection opened with this
  // key is to be closed, not kept.
  bool IsCurrent(const FileKey& key);

  // The write batch of the key's file (by its identity); lives as long as
  // the pool.
  WriteBatch& Batch(const FileKey& key);

  // A connection text as ParseConnectionText reads it (and fails on it),
  // kept for the next time at most kMaxTexts texts, the oldest dropped first:
  // every request names its file with the same few texts.
  std::shared_ptr<const ReadConnectionText> ReadText(std::string_view text);

  Engine& engine() const { return *engine_; }
  const RegionalSettings& regional() const { return regional_; }

 private:
  // Woken whenever the last connection to a file closes; counts the open
  // connections. Shared with the tokens, which may be dropped while the pool
  // itself is being destroyed.
  struct Closings {
    std::mutex mutex;
    std::condition_variable closed;
    std::atomic<size_t> open{0};
  };
  // Shared by every open connection to one file by one path; its end wakes
  // Closings.
  struct OpenToken {
    std::shared_ptr<Closings> closings;
    explicit OpenToken(std::shared_ptr<Closings> c) : closings(std::move(c)) {}
    OpenToken(const OpenToken&) = delete;
    OpenToken& operator=(const OpenToken&) = delete;
    ~OpenToken();
  };
  // One open connection's place in the count (and its share of the file's
  // token): taken before the connection opens, given back once it closed.
  struct Place {
    std::shared_ptr<Closings> closings;
    std::shared_ptr<const OpenToken> file;
    bool counted = false;
    explicit Place(std::shared_ptr<Closings> c) : closings(std::move(c)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (counted) closings->open.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  struct PathFiles;
  // An idle connection, in the order they came back (least recently used
  // first), across files.
  struct Idle {
    std::unique_ptr<PooledConnection> connection;
    PathFiles* files;
    std::chrono::steady_clock::time_point since;
  };
  using IdleList = std::list<Idle>;
  // What the pool knows of one path: the file its connections by this path
  // are to.
  struct PathFiles {
    bool known = false;  // `file` is the file at the path
    FileIdentity file;
    std::weak_ptr<const OpenToken> open;  // of the connections to that file
    // Of files the path held before, while connections to them are open.
    std::vector<std::weak_ptr<const OpenToken>> replaced;
    std::vector<IdleList::iterator> idle;  // to that file only, in idle_
    // True when the path is known to lead to the key's file.
    bool LeadsTo(const FileKey& key) const { return known && file == key.file; }
  };

  // Lease of a file the pool does not know at its path yet, or while
  // connections to the file it replaced are open: see above. Returns the
  // token for a new connection, or sets *found to an idle one.
  // Sets the key's path to the one the file is opened by.
  std::shared_ptr<const OpenToken> Arrive(FileKey& key, std::unique_ptr<PooledConnection>* found);
  // With mutex_ held: an idle connection of `files` with the key's password,
  // or the token a new connection to the file shares.
  std::shared_ptr<const OpenToken> TakeIdle(PathFiles& files, const FileKey& key,
                                            std::unique_ptr<PooledConnection>* found);
  // With mutex_ held: the path the key's file is opened by.
  // `key`, unless its file is another counter's under a second name
  // (refused, see host/files/database_files.h).
  FileKey OneName(FileKey key);
  const std::string& OpeningPath(const FileKey& key);
  // With mutex_ held: no connection of `files` is kept idle from here on;
  // the idle ones are moved to *closing.
  void DropIdle(PathFiles& files, std::vector<std::unique_ptr<PooledConnection>>* closing);
  // A place for one more open connection: closes the idle one used least
  // recently when as many are open as the limit allows; Error(kBusy) when
  // none is idle.
  std::unique_ptr<Place> MakeRoom(const FileKey& key);

  const RegionalSettings regional_;
  size_t max_idle_ = kMaxIdlePerFile;  // per file (under mutex_)
  size_t max_open_ = kUnlimited;       // across files (under mutex_)
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Closings> closings_ = std::make_shared<Closings>();
  std::mutex mutex_;
  std::map<std::string, PathFiles> files_;     // by the path their connections are opened by
  IdleList idle_;                              // of every file, least recently used first
  std::map<FileIdentity, std::string> paths_;  // the opening path of each file
  std::map<FileIdentity, std::unique_ptr<WriteBatch>> batches_;  // by the file's identity
  std::mutex texts_mutex_;
  std::vector<std::shared_ptr<const ReadConnectionText>> texts_;  // oldest first
};

// A connection leased from a pool (ConnectionPool::Lease), given back when
// the lease ends, at a return or a throw alike: kept for the next lease when
// no transaction is open on it, closed when one is (what it holds is not
// known). Release takes it out of the lease.
class LeasedConnection {
 public:
  LeasedConnection(ConnectionPool& pool, std::unique_ptr<PooledConnection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  LeasedConnection(const LeasedConnection&) = delete;
  LeasedConnection& operator=(const LeasedConnection&) = delete;
  ~LeasedConnection() {
    if (connection_ != nullptr && !connection_->engine().InTransaction()) {
      pool_.Return(std::move(connection_));
    }
  }
  PooledConnection& operator*() const { return *connection_; }
  PooledConnection* operator->() const { return connection_.get(); }
  std::unique_ptr<PooledConnection> Release() noexcept { return std::move(connection_); }

 private:
  ConnectionPool& pool_;
  std::unique_ptr<PooledConnection> connection_;
};

}  // namespace kq::ado
