#include "host/pool/connection_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "host/core/error.h"
#include "host/files/database_files.h"
#include "host/files/open_without_links.h"

namespace kq::ado {

ConnectionPool::OpenToken::~OpenToken() {
  // Under the mutex, so a waiter that has just found the file still open is
  // already waiting when this wakes it.
  std::lock_guard lock(closings->mutex);
  closings->closed.notify_all();
}

ConnectionPool::ConnectionPool(RegionalSettings regional, std::shared_ptr<Engine> engine)
    : regional_(std::move(regional)), engine_(std::move(engine)) {}

ConnectionPool::Found ConnectionPool::Find(std::string_view connection_text, const char* source,
                                           const FindFile& find) {
  std::shared_ptr<const ReadConnectionText> read = ReadText(connection_text);
  const ConnectionText& text = read->parsed;
  if (!IsAccessDriver(text.driver)) {
    throw Error(ErrorCode::kNotFound, source, "no database driver named \"" + text.driver + "\"");
  }
  if (const auto id = engine_->Locate(text.database, source)) {
    return Found{std::move(read), OneName(FileKey{text.database, *id, text.password})};
  }
  if (find) {
    if (const auto id = find(text.database)) {
      return Found{std::move(read), OneName(FileKey{text.database, *id, text.password})};
    }
  }
  const Descriptor file(OpenWithoutLinks(text.database, true));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw Error(ErrorCode::kNotFound, source,
                  "database file " + text.database + " does not exist");
    }
    if (errno == ELOOP) {
      throw Error(ErrorCode::kAccessDenied, source,
                  "the path of database file " + text.database + " holds a symbolic link");
    }
    if (errno == EMFILE || errno == ENFILE) {
      throw Error(ErrorCode::kBusy, source,
                  "no file descriptor is free to find database file " + text.database);
    }
    throw Error(ErrorCode::kAccessDenied, source,
                "cannot reach database file " + text.database + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw Error(ErrorCode::kNotFound, source, text.database + " is not a database file");
  }
  FileKey key{text.database, {st.st_dev, st.st_ino}, text.password};
  return Found{std::move(read), OneName(std::move(key))};
}

FileKey ConnectionPool::OneName(FileKey key) {
  {
    std::lock_guard lock(mutex_);
    const auto it = paths_.find(key.file);
    if (it == paths_.end() || it->second == key.path) return key;
  }
  // The file is known to the pool by another name: a second counter on one
  // file (a hard link made while serving) is refused, as the engine refuses
  // it at an open, and is never handed the other's connections or batch.
  if (const auto other = database_files::OtherName(key.path, key.file.device, key.file.inode)) {
    throw Error(ErrorCode::kAccessDenied, "database",
                "the counter database " + key.path + " is the file " + *other +
                    " under another name (a hard link): each counter needs a database file of "
                    "its own");
  }
  return key;
}

// Every connection to a file is opened by one path, the first it was leased
// at, so that the engine, which names a file's write-ahead log and shared
// memory by the path, keeps one log for it. When that path no longer leads
// to the file (renamed away, or replaced), the file is opened by the path it
// was reached at last, once the connections opened by the old path have
// ended (Arrive).
const std::string& ConnectionPool::OpeningPath(const FileKey& key) {
  const auto it = paths_.find(key.file);
  if (it != paths_.end()) {
    const auto files = files_.find(it->second);
    if (files != files_.end() && files->second.LeadsTo(key)) return it->second;
  }
  return key.path;
}

void ConnectionPool::DropIdle(PathFiles& files,
                              std::vector<std::unique_ptr<PooledConnection>>* closing) {
  for (const IdleList::iterator& idle : files.idle) {
    closing->push_back(std::move(idle->connection));
    idle_.erase(idle);
  }
  files.idle.clear();
}

std::unique_ptr<PooledConnection> ConnectionPool::Lease(const FileKey& asked) {
  FileKey key = asked;
  std::unique_ptr<PooledConnection> found;
  std::shared_ptr<const OpenToken> token;
  {
    std::lock_guard lock(mutex_);
    key.path = OpeningPath(asked);
    auto it = files_.find(key.path);
    if (it != files_.end() && it->second.LeadsTo(key) && it->second.replaced.empty()) {
      token = TakeIdle(it->second, key, &found);
    }
  }
  if (found != nullptr) return found;
  if (key.path != asked.path) {
    // A new connection by the path the file was first opened by, while
    // that still leads to it; else the file is opened by the name it was
    // reached at now, once the connections by the old one have ended.
    struct stat st {};
    if (engine_->Locate(key.path, "database") == std::nullopt &&
        (::stat(key.path.c_str(), &st) != 0 || st.st_dev != key.file.device ||
         st.st_ino != key.file.inode)) {
      std::vector<std::unique_ptr<PooledConnection>> stale;  // closed outside the lock
      WriteBatch* batch = nullptr;
      {
        std::lock_guard lock(mutex_);
        PathFiles& old = files_[key.path];
        if (old.LeadsTo(key)) {
          if (!old.open.expired()) {
            old.replaced.push_back(old.open);
            files_[asked.path].replaced.push_back(old.open);
          }
          old.known = false;
          old.open.reset();
          DropIdle(old, &stale);
        }
        paths_[key.file] = asked.path;
        if (auto it = batches_.find(key.file); it != batches_.end()) batch = it->second.get();
      }
      stale.clear();
      if (batch != nullptr) batch->CloseReplaced(asked);
      key.path = asked.path;
    }
    token = nullptr;
  }
  if (token == nullptr) token = Arrive(key, &found);
  if (found != nullptr) return found;
  std::unique_ptr<Place> place = MakeRoom(key);
  place->file = std::move(token);
  std::unique_ptr<EngineConnection> connection =
      engine_->ConnectFile(key.path, key.password, key.file);
  return std::make_unique<PooledConnection>(std::move(connection), key,
                                            std::shared_ptr<const Place>(std::move(place)));
}

std::unique_ptr<ConnectionPool::Place> ConnectionPool::MakeRoom(const FileKey& key) {
  auto place = std::make_unique<Place>(closings_);
  for (;;) {
    std::unique_ptr<PooledConnection> closing;  // closed outside the lock
    WriteBatch* batch = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (closings_->open.load(std::memory_order_relaxed) < max_open_) {
        closings_->open.fetch_add(1, std::memory_order_relaxed);
        place->counted = true;
        return place;
      }
      // The idle connection used least recently: the pool's, or a batch's
      // last writer.
      std::optional<std::chrono::steady_clock::time_point> oldest;
      if (!idle_.empty()) oldest = idle_.front().since;
      for (const auto& [id, each] : batches_) {
        const auto since = each->IdleSince();
        if (since && (!oldest || *since < *oldest)) {
          oldest = since;
          batch = each.get();
        }
      }
      if (!oldest) {
        throw Error(ErrorCode::kBusy, "database",
                    "no connection to database file " + key.path + " can be opened: all " +
                        std::to_string(max_open_) +
                        " the open-file limit leaves room for are in use");
      }
      if (batch == nullptr) {
        const IdleList::iterator idle = idle_.begin();
        auto& of_file = idle->files->idle;
        of_file.erase(std::find(of_file.begin(), of_file.end(), idle));
        closing = std::move(idle->connection);
        idle_.erase(idle);
      }
    }
    if (batch != nullptr) closing = batch->TakeIdleWriter();
    closing.reset();  // its place is given back once it has closed
  }
}

std::shared_ptr<const ConnectionPool::OpenToken> ConnectionPool::TakeIdle(
    PathFiles& files, const FileKey& key, std::unique_ptr<PooledConnection>* found) {
  auto& idle = files.idle;
  for (size_t i = idle.size(); i-- > 0;) {
    if (idle[i]->connection->key().password == key.password) {
      *found = std::move(idle[i]->connection);
      idle_.erase(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      return nullptr;
    }
  }
  std::shared_ptr<const OpenToken> token = files.open.lock();
  if (token == nullptr) {
    token = std::make_shared<const OpenToken>(closings_);
    files.open = token;
  }
  return token;
}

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
std::shared_ptr<const ConnectionPool::OpenToken> ConnectionPool::Arrive(
    FileKey& key, std::unique_ptr<PooledConnection>* found) {
  const auto deadline = std::chrono::steady_clock::now() + engine_->BusyTimeout();
  for (;;) {
    std::vector<std::unique_ptr<PooledConnection>> stale;  // closed outside the lock
    std::vector<std::weak_ptr<const OpenToken>> replaced;
    WriteBatch* batch = nullptr;
    FileKey current = key;  // the file the batch's writer may be kept for
    {
      std::lock_guard lock(mutex_);
      // Another thread may have leased the file by another of its names
      // meanwhile: its connections are opened by that one.
      key.path = OpeningPath(key);
      PathFiles& files = files_[key.path];
      if (!files.LeadsTo(key)) {
        // Read under the lock, so the pool follows the replacements in the
        // order they happened: a lease that read the path before the last
        // one is refused, not taken for a newer file.
        bool same = false;
        try {
          if (const auto now = engine_->Locate(key.path, "database")) {
            same = *now == key.file;
          } else {
            struct stat st {};
            same = ::stat(key.path.c_str(), &st) == 0 && st.st_dev == key.file.device &&
                   st.st_ino == key.file.inode;
          }
        } catch (const Error&) {
        }
        if (!same) {
          throw Error(ErrorCode::kBusy, "database",
                      "the database file " + key.path + " was replaced while it was being opened");
        }
        if (files.known) {
          if (!files.open.expired()) files.replaced.push_back(files.open);
          // The file replaced: its connections were opened by this path.
          const FileIdentity old = files.file;
          if (auto it = paths_.find(old); it != paths_.end() && it->second == key.path) {
            paths_.erase(it);
          }
          if (auto it = batches_.find(old); it != batches_.end()) batch = it->second.get();
        }
        files.known = true;
        files.file = key.file;
        files.open.reset();
        DropIdle(files, &stale);  // every idle one is to the file replaced
        paths_[key.file] = key.path;
      }
      std::erase_if(files.replaced, [](const auto& open) { return open.expired(); });
      if (files.replaced.empty() && batch == nullptr && stale.empty()) {
        return TakeIdle(files, key, found);
      }
      replaced = files.replaced;
      current = key;
    }
    stale.clear();
    // The last batch's writer of the file replaced.
    if (batch != nullptr) batch->CloseReplaced(current);
    if (replaced.empty()) continue;  // with the last connections closed just now
    std::unique_lock lock(closings_->mutex);
    const auto closed = [&] {
      return std::all_of(replaced.begin(), replaced.end(),
                         [](const auto& open) { return open.expired(); });
    };
    if (!closings_->closed.wait_until(lock, deadline, closed)) {
      throw Error(ErrorCode::kBusy, "database",
                  "the database file " + key.path +
                      " was replaced, and the file it replaced is still in use");
    }
  }
}

WriteBatch& ConnectionPool::Batch(const FileKey& key) {
  std::lock_guard lock(mutex_);
  auto& batch = batches_[key.file];
  if (batch == nullptr) batch = std::make_unique<WriteBatch>(*this);
  return *batch;
}

std::shared_ptr<const ReadConnectionText> ConnectionPool::ReadText(std::string_view text) {
  // A text reads the same whatever the pool: each thread keeps the last one
  // it read, as the same few texts come again and again.
  thread_local std::shared_ptr<const ReadConnectionText> last;
  if (last != nullptr && last->text == text) return last;
  {
    std::lock_guard lock(texts_mutex_);
    for (const auto& known : texts_) {
      if (known->text == text) return last = known;
    }
  }
  auto read = std::make_shared<const ReadConnectionText>(
      ReadConnectionText{std::string(text), ParseConnectionText(text)});
  std::lock_guard lock(texts_mutex_);
  for (const auto& known : texts_) {
    if (known->text == text) return last = known;  // read meanwhile by another thread
  }
  if (texts_.size() >= kMaxTexts) texts_.erase(texts_.begin());
  texts_.push_back(read);
  return last = read;
}

void ConnectionPool::Return(std::unique_ptr<PooledConnection> connection, bool cold) noexcept {
  if (connection == nullptr) return;
  try {
    std::lock_guard lock(mutex_);
    auto it = files_.find(connection->key().path);
    if (it == files_.end() || !it->second.LeadsTo(connection->key())) return;  // replaced: closed
    PathFiles& files = it->second;
    if (files.idle.size() >= max_idle_ ||
        closings_->open.load(std::memory_order_relaxed) > max_open_) {
      return;
    }
    files.idle.reserve(files.idle.size() + 1);
    const IdleList::iterator idle =
        cold ? idle_.insert(idle_.begin(), Idle{std::move(connection), &files,
                                                std::chrono::steady_clock::time_point::min()})
             : idle_.insert(idle_.end(),
                            Idle{std::move(connection), &files, std::chrono::steady_clock::now()});
    files.idle.push_back(idle);
  } catch (...) {
    // Out of memory: the connection is closed instead of kept.
  }
}

std::shared_ptr<const void> ConnectionPool::Spare() {
  auto place = std::make_shared<Place>(closings_);
  std::lock_guard lock(mutex_);
  if (closings_->open.load(std::memory_order_relaxed) >= max_open_) return nullptr;
  closings_->open.fetch_add(1, std::memory_order_relaxed);
  place->counted = true;
  return place;
}

void ConnectionPool::KeepIdle(size_t connections) {
  std::lock_guard lock(mutex_);
  max_idle_ = std::max(connections, kMaxIdlePerFile);
}

void ConnectionPool::LimitOpen(size_t connections) {
  std::lock_guard lock(mutex_);
  max_open_ = std::max<size_t>(connections, 1);
}

bool ConnectionPool::IsCurrent(const FileKey& key) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(key.path);
  return it != files_.end() && it->second.LeadsTo(key);
}

}  // namespace kq::ado
