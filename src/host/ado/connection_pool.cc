#include "host/ado/connection_pool.h"

namespace kq::ado {

ConnectionPool::ConnectionPool(RegionalSettings regional, std::shared_ptr<Engine> engine)
    : regional_(std::move(regional)), engine_(std::move(engine)) {}

std::unique_ptr<PhysicalConnection> ConnectionPool::Lease(const FileKey& key) {
  std::vector<std::unique_ptr<PhysicalConnection>> stale;  // closed outside the lock
  std::unique_ptr<PhysicalConnection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key.path);
    if (it != idle_.end()) {
      auto& list = it->second;
      for (size_t i = list.size(); i-- > 0;) {
        if (!list[i]->key().SameFile(key)) {
          stale.push_back(std::move(list[i]));
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (found == nullptr && list[i]->key().Matches(key)) {
          found = std::move(list[i]);
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }
  if (found != nullptr) return found;
  return std::make_unique<PhysicalConnection>(engine_->Connect(key.path, key.password), key);
}

WriteBatch& ConnectionPool::Batch(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& batch = batches_[path];
  if (batch == nullptr) batch = std::make_unique<WriteBatch>(*this);
  return *batch;
}

std::shared_ptr<const ReadConnectionText> ConnectionPool::ReadText(std::string_view text) {
  {
    std::lock_guard lock(texts_mutex_);
    for (const auto& known : texts_) {
      if (known->text == text) return known;
    }
  }
  auto read = std::make_shared<const ReadConnectionText>(
      ReadConnectionText{std::string(text), ParseConnectionText(text)});
  std::lock_guard lock(texts_mutex_);
  for (const auto& known : texts_) {
    if (known->text == text) return known;  // read meanwhile by another thread
  }
  if (texts_.size() >= kMaxTexts) texts_.erase(texts_.begin());
  texts_.push_back(read);
  return read;
}

void ConnectionPool::Return(std::unique_ptr<PhysicalConnection> connection) noexcept {
  if (connection == nullptr) return;
  try {
    std::lock_guard lock(mutex_);
    auto& list = idle_[connection->key().path];
    if (list.size() < kMaxIdlePerFile) list.push_back(std::move(connection));
  } catch (...) {
    // Out of memory: the connection is closed instead of kept.
  }
}

}  // namespace kq::ado
