// ConnectionPool: the idle pooled connections (pooled_connection.h) of each
// database file, shared by every workspace of a Provider. Find reads a
// connection text and finds the file it names; Lease hands out an idle
// connection opened on the same file with the same password, or connects
// anew; Return keeps a connection for the next lease, up to the pool's cap
// per file (the rest are closed): kMaxIdlePerFile, or as many as the threads
// that may hold one at once (KeepIdle), so that no busy thread closes a
// connection another one opens again a moment later. Opening one costs a
// database server a new process. Thread-safe.
//
// A file is known by its identity (device and inode), whatever the name it
// was reached by: one file under two paths (a hard link) has one set of idle
// connections and one write batch, and every connection to it is opened by
// one path, the first it was leased at, so that the engine, which names a
// file's write-ahead log and shared memory by the path, keeps one log for
// it. When that path no longer leads to the file (renamed away, or replaced),
// the file is opened by the path it was reached at last, once the
// connections opened by the old path have ended, as below.
//
// Open connections, across files, are at most LimitOpen's number (each
// holds a few descriptors: the file, its log, its shared memory and its
// folder): a lease that needs a new one when that many are open first closes
// the idle connection used least recently, of any file, the write batches'
// last writers included; when every open connection is leased, it fails with
// Error(kBusy), which the counter answers "busy".
//
// A file replaced at its path (another device or inode there): a connection
// to the new file opened while the process still holds one to the old file
// by that path would read the old file's log as its own (and could fold it
// into the new file). So the first lease that finds the new file closes every
// idle connection to the old one (and the write batch's last writer), and
// waits, up to the engine's busy timeout, for the connections to it that are
// leased to end (they are closed, not kept, when they come back); only then
// is the new file opened, and the last close of the old file has taken its
// log away. When they do not end in time the lease fails with Error(kBusy),
// as does a lease for a file that is no longer at its path. The pool tells
// them apart by the file's device and inode, read once per replacement: a
// lease of the file known at the path costs no more than before.
//
// The writers of one file meet at the file's WriteBatch, where they take
// turns and share commits; writers of other processes still meet at the
// engine's lock.
//
// The pool also carries what every workspace needs of its Provider (the
// engine and the regional settings), so a workspace kept alive by a session
// never outlives them, and the connection texts read so far: every request
// names its file with the same few texts.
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

#include "host/ado/connection_text.h"
#include "host/ado/engine.h"
#include "host/ado/pooled_connection.h"
#include "host/ado/write_batch.h"
#include "host/regional.h"

namespace kq::ado {

// The file or folder at the path, open with O_PATH (nothing read, no lock
// taken, and closing it drops none of the process's locks on the file), when
// no name of the path is a symbolic link; else -1 with errno ELOOP, or the
// error of the name that failed. By openat2(RESOLVE_NO_SYMLINKS) where the
// kernel has it and `by_kernel`, else walked one name at a time with
// O_NOFOLLOW.
int OpenWithoutLinks(const std::string& path, bool by_kernel);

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
  // kMaxIdlePerFile): the threads that may hold a connection at once.
  void KeepIdle(size_t connections);
  // Keeps at most `connections` (at least 1) open at once, leased or idle.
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
  // kept for the next time at most kMaxTexts texts, the oldest dropped first.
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
    bool Holds(const FileKey& key) const { return known && file == key.file; }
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
  // (refused, see database_files.h).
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

}  // namespace kq::ado
