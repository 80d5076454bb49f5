#include "host/pg/pg_deadline.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kq::pg {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The deadlines of the process, and the thread that keeps them. Never
// destroyed: a deadline may be set or cleared while the process exits.
class Keeper {
 public:
  static Keeper& Get() {
    static Keeper* keeper = new Keeper;
    return *keeper;
  }

  uint64_t Set(int fd, SteadyClock::time_point at) {
    std::lock_guard lock(mutex_);
    if (!thread_started_) {
      std::thread([this] { Run(); }).detach();  // may throw: nothing is set yet
      thread_started_ = true;
    }
    const uint64_t id = ++last_id_;
    entries_.emplace(id, Entry{fd, at, false});
    const bool first = pending_.empty() || at < pending_.begin()->first;
    try {
      pending_.emplace(at, id);
    } catch (...) {
      entries_.erase(id);
      throw;
    }
    if (first) wake_.notify_one();
    return id;
  }

  void Clear(uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!it->second.passed) pending_.erase({it->second.at, id});
    entries_.erase(it);
  }

  bool Passed(uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    return it != entries_.end() && it->second.passed;
  }

 private:
  struct Entry {
    int fd;
    SteadyClock::time_point at;
    bool passed;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto [at, id] = *pending_.begin();
      if (SteadyClock::now() < at) {
        wake_.wait_until(lock, at);
        continue;
      }
      pending_.erase(pending_.begin());
      Entry& entry = entries_.at(id);
      entry.passed = true;
      // The caller is still inside its call (it clears the deadline, under
      // this lock, before it could close the socket): the number is its.
      ::shutdown(entry.fd, SHUT_RDWR);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint64_t, Entry> entries_;
  std::set<std::pair<SteadyClock::time_point, uint64_t>> pending_;
  uint64_t last_id_ = 0;
  bool thread_started_ = false;
};

}  // namespace

PgDeadline::PgDeadline(PGconn* conn, std::chrono::milliseconds within) noexcept {
  const int fd = conn != nullptr ? PQsocket(conn) : -1;
  if (fd < 0 || within.count() <= 0) return;
  try {
    id_ = Keeper::Get().Set(fd, SteadyClock::now() + within);
  } catch (...) {
    id_ = 0;  // out of memory or threads: the call goes unbounded, as libpq's own
  }
}

PgDeadline::~PgDeadline() {
  if (id_ != 0) Keeper::Get().Clear(id_);
}

bool PgDeadline::Passed() const { return id_ != 0 && Keeper::Get().Passed(id_); }

}  // namespace kq::pg
