#include "host/ado/connection_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/error.h"

namespace kq::ado {

ConnectionPool::OpenToken::~OpenToken() {
  // Under the mutex, so a waiter that has just found the file still open is
  // already waiting when this wakes it.
  std::lock_guard lock(closings->mutex);
  // A weak pointer to this token has already expired when its destructor runs, so a woken waiter
  // sees the file as closed.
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
  struct stat st {};
  if ((find ? find(text.database, &st) : ::stat(text.database.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw Error(ErrorCode::kNotFound, source,
                  "database file " + text.database + " does not exist");
    }
    throw Error(ErrorCode::kAccessDenied, source,
                "cannot reach database file " + text.database + ": " + std::strerror(errno));
  }
  FileKey key{text.database, st.st_dev, st.st_ino, text.password};
  return Found{std::move(read), std::move(key)};
}

std::unique_ptr<PooledConnection> ConnectionPool::Lease(const FileKey& key) {
  std::unique_ptr<PooledConnection> found;
  std::shared_ptr<const OpenToken> token;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key.path);
    if (it != files_.end() && it->second.Holds(key) && it->second.replaced.empty()) {
      token = TakeIdle(it->second, key, &found);
    }
  }
  if (found == nullptr && token == nullptr) token = Arrive(key, &found);
  if (found != nullptr) return found;
  return std::make_unique<PooledConnection>(engine_->Connect(key.path, key.password), key,
                                            std::move(token));
}

std::shared_ptr<const ConnectionPool::OpenToken> ConnectionPool::TakeIdle(
    PathFiles& files, const FileKey& key, std::unique_ptr<PooledConnection>* found) {
  auto& idle = files.idle;
  // Searches from the newest connection back. One with another password is passed over and stays
  // idle.
  for (size_t i = idle.size(); i-- > 0;) {
    if (idle[i]->key().password == key.password) {
      *found = std::move(idle[i]);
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

std::shared_ptr<const ConnectionPool::OpenToken> ConnectionPool::Arrive(
    const FileKey& key, std::unique_ptr<PooledConnection>* found) {
  const auto deadline = std::chrono::steady_clock::now() + engine_->BusyTimeout();
  for (;;) {
    std::vector<std::unique_ptr<PooledConnection>> stale;  // closed outside the lock
    std::vector<std::weak_ptr<const OpenToken>> replaced;
    WriteBatch* batch = nullptr;
    {
      std::lock_guard lock(mutex_);
      PathFiles& files = files_[key.path];
      if (!files.Holds(key)) {
        // Read under the lock, so the pool follows the replacements in the
        // order they happened: a lease that read the path before the last
        // one is refused, not taken for a newer file.
        struct stat st {};
        if (::stat(key.path.c_str(), &st) != 0 || st.st_dev != key.device ||
            st.st_ino != key.inode) {
          throw Error(ErrorCode::kBusy, "database",
                      "the database file " + key.path + " was replaced while it was being opened");
        }
        if (files.known && !files.open.expired()) files.replaced.push_back(files.open);
        files.known = true;
        files.device = key.device;
        files.inode = key.inode;
        files.open.reset();
        stale.swap(files.idle);  // every idle one is to the file replaced
        auto it = batches_.find(key.path);
        if (it != batches_.end()) batch = it->second.get();
      }
      std::erase_if(files.replaced, [](const auto& open) { return open.expired(); });
      if (files.replaced.empty() && batch == nullptr && stale.empty()) {
        return TakeIdle(files, key, found);
      }
      replaced = files.replaced;
    }
    stale.clear();
    // The last batch's writer, if it is to the file replaced.
    if (batch != nullptr) batch->CloseReplaced(key);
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

WriteBatch& ConnectionPool::Batch(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& batch = batches_[path];
  // Held by pointer and never erased here, so the returned reference stays valid while other paths
  // are added.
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
  // Parsed without the lock, so a slow or failing text holds up no other thread and a failing one
  // is not stored. The list must therefore be searched again below.
  auto read = std::make_shared<const ReadConnectionText>(
      ReadConnectionText{std::string(text), ParseConnectionText(text)});
  std::lock_guard lock(texts_mutex_);
  for (const auto& known : texts_) {
    if (known->text == text) return last = known;  // read meanwhile by another thread
  }
  // With 16 texts kept, the 17th drops the first; threads still holding that one keep it alive
  // through their shared pointer.
  if (texts_.size() >= kMaxTexts) texts_.erase(texts_.begin());
  texts_.push_back(read);
  return last = read;
}

void ConnectionPool::Return(std::unique_ptr<PooledConnection> connection) noexcept {
  if (connection == nullptr) return;
  try {
    std::lock_guard lock(mutex_);
    auto it = files_.find(connection->key().path);
    if (it == files_.end() || !it->second.Holds(connection->key())) return;  // replaced: closed
    auto& idle = it->second.idle;
    if (idle.size() < kMaxIdlePerFile) idle.push_back(std::move(connection));
  } catch (...) {
    // Out of memory: the connection is closed instead of kept.
  }
}

// Answers from the pool's record without reading the disk: a replacement counts only once a lease
// has noticed it, and a path never leased gives false.
bool ConnectionPool::IsCurrent(const FileKey& key) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(key.path);
  return it != files_.end() && it->second.Holds(key);
}

}  // namespace kq::ado
