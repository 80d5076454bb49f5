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
// A file replaced at its path (another device or inode there): the engine
// names a file's write-ahead log and shared memory by the path, so a
// connection to the new file opened while the process still holds one to the
// old file would read the old file's log as its own (and could fold it into
// the new file). So the first lease that finds the new file closes every
// idle connection to the old one (and the write batch's last writer), and
// waits, up to the engine's busy timeout, for the connections to it that are
// leased to end (they are closed, not kept, when they come back); only then
// is the new file opened, and the last close of the old file has taken its
// log away. When they do not end in time the lease fails with Error(kBusy),
// as does a lease for a file that is no longer at its path. The pool tells
// them apart by the file's device and inode, read once per replacement: a
// lease of the file known at the path costs no more than before.
//
// The writers of one file (by path) meet at the file's WriteBatch, where
// they take turns and share commits; writers of other processes still meet
// at the engine's lock.
//
// The pool also carries what every workspace needs of its Provider (the
// engine and the regional settings), so a workspace kept alive by a session
// never outlives them, and the connection texts read so far: every request
// names its file with the same few texts.
#pragma once

#include <condition_variable>
#include <functional>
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

  std::unique_ptr<PooledConnection> Lease(const FileKey& key);
  // Only a connection with no transaction open may come back.
  void Return(std::unique_ptr<PooledConnection> connection) noexcept;
  // Keeps up to `connections` idle per file (never fewer than
  // kMaxIdlePerFile): the threads that may hold a connection at once.
  void KeepIdle(size_t connections);
  // False once another file has been leased at the key's path: a connection
  // to this one is to be closed, not kept.
  bool IsCurrent(const FileKey& key);

  // The write batch of the file at this path; lives as long as the pool.
  WriteBatch& Batch(const std::string& path);

  // A connection text as ParseConnectionText reads it (and fails on it),
  // kept for the next time at most kMaxTexts texts, the oldest dropped first.
  std::shared_ptr<const ReadConnectionText> ReadText(std::string_view text);

  Engine& engine() const { return *engine_; }
  const RegionalSettings& regional() const { return regional_; }

 private:
  // Woken whenever the last connection to a file closes. Shared with the
  // tokens, which may be dropped while the pool itself is being destroyed.
  struct Closings {
    std::mutex mutex;
    std::condition_variable closed;
  };
  // Shared by every open connection to one file; its end wakes Closings.
  struct OpenToken {
    std::shared_ptr<Closings> closings;
    explicit OpenToken(std::shared_ptr<Closings> c) : closings(std::move(c)) {}
    OpenToken(const OpenToken&) = delete;
    OpenToken& operator=(const OpenToken&) = delete;
    ~OpenToken();
  };
  // What the pool knows of one path.
  struct PathFiles {
    bool known = false;  // device and inode below are the file at the path
    dev_t device = 0;
    ino_t inode = 0;
    std::weak_ptr<const OpenToken> open;  // of the connections to that file
    // Of files the path held before, while connections to them are open.
    std::vector<std::weak_ptr<const OpenToken>> replaced;
    std::vector<std::unique_ptr<PooledConnection>> idle;  // to that file only
    bool Holds(const FileKey& key) const {
      return known && device == key.device && inode == key.inode;
    }
  };

  // Lease of a file the pool does not know at its path yet, or while
  // connections to the file it replaced are open: see above. Returns the
  // token for a new connection, or sets *found to an idle one.
  std::shared_ptr<const OpenToken> Arrive(const FileKey& key,
                                          std::unique_ptr<PooledConnection>* found);
  // With mutex_ held: an idle connection of `files` with the key's password,
  // or the token a new connection to the file shares.
  std::shared_ptr<const OpenToken> TakeIdle(PathFiles& files, const FileKey& key,
                                            std::unique_ptr<PooledConnection>* found);

  const RegionalSettings regional_;
  size_t max_idle_ = kMaxIdlePerFile;  // per file (under mutex_)
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Closings> closings_ = std::make_shared<Closings>();
  std::mutex mutex_;
  std::map<std::string, PathFiles> files_;                      // by path
  std::map<std::string, std::unique_ptr<WriteBatch>> batches_;  // by path
  std::mutex texts_mutex_;
  std::vector<std::shared_ptr<const ReadConnectionText>> texts_;  // oldest first
};

}  // namespace kq::ado
