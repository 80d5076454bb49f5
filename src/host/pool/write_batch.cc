#include "host/pool/write_batch.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include "host/core/error.h"
#include "host/metrics/metrics.h"
#include "host/pool/connection_pool.h"

namespace kq::ado {

namespace {

// Runs `f` when it goes out of scope: at a return and at a throw alike.
template <class F>
class AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { f_(); }

 private:
  F f_;
};

}  // namespace

// A futex of its own rather than std::atomic's wait, which spins and yields
// the core first: a unit waits about one sync of the disk, long past any spin.
void WriteBatch::Outcome::Wait() {
  while (done.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&done), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void WriteBatch::Outcome::Finish() noexcept {
  done.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&done), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

WriteBatch::Turn::Turn(Turn&& other) noexcept
    : batch_(std::exchange(other.batch_, nullptr)),
      connection_(std::move(other.connection_)),
      savepoint_open_(other.savepoint_open_) {}

WriteBatch::Turn& WriteBatch::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Turn ended(std::move(*this));  // a turn still held here ends first
    batch_ = std::exchange(other.batch_, nullptr);
    connection_ = std::move(other.connection_);
    savepoint_open_ = other.savepoint_open_;
  }
  return *this;
}

WriteBatch::Turn::~Turn() {
  if (batch_ == nullptr) return;
  // Ending a turn without keeping its work throws no failure of the unit's;
  // what else could throw (out of memory) has ended the batch on its way,
  // with an outcome for each of its units.
  try {
    batch_->EndTurn(*this, false);
  } catch (...) {
  }
}

void WriteBatch::Turn::End(bool keep) {
  if (batch_ == nullptr) {
    throw Error(ErrorCode::kClosed, "Commit", "the unit's turn at the file has ended");
  }
  batch_->EndTurn(*this, keep);
}

WriteBatch::Turn WriteBatch::Join(const FileKey& key, std::chrono::milliseconds timeout,
                                  const char* source, const std::vector<std::string>& ahead) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Declared before the lock: a throw once the turn is taken ends the turn,
  // which takes the lock again.
  Turn turn;
  std::unique_lock lock(mutex_);
  ++waiting_;
  // Listed while it waits (under mutex_).
  std::optional<std::list<Ahead>::iterator> listed;
  struct Unlist {
    std::list<Ahead>& list;
    std::optional<std::list<Ahead>::iterator>& at;
    ~Unlist() {
      if (at) list.erase(*at);
    }
  } unlist{ahead_, listed};
  if (!ahead.empty() && turn_taken_.load(std::memory_order_relaxed) &&
      pool_.engine().ReadsAhead()) {
    listed = ahead_.insert(ahead_.end(), Ahead{&ahead});
  }
  bool spun = false;  // since the last wake-up
  while (turn_taken_.load(std::memory_order_relaxed)) {
    if (!spinner_ && !spun) {
      spinner_ = true;
      lock.unlock();
      Spin(deadline);
      lock.lock();
      spinner_ = false;
      spun = true;
      continue;
    }
    if (turn_free_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
      spun = false;
    } else if (turn_taken_.load(std::memory_order_relaxed)) {
      --waiting_;
      throw Error(ErrorCode::kBusy, source,
                  pool_.engine().DatabaseName(key.path) + " stayed locked by other writers");
    }
  }
  --waiting_;
  if (listed) {
    ahead_.erase(*listed);
    listed.reset();
  }
  turn_taken_.store(true, std::memory_order_relaxed);
  turn = Turn(*this);  // from here a throw ends the turn
  if (open_ != nullptr && !open_->key().Matches(key)) {
    // The open transaction is on a file since replaced, or under another
    // password: it is committed on its own first.
    CommitBatch(lock, std::move(open_));
  }

  const uint64_t batch = open_ != nullptr ? batch_ : ++last_batch_;
  if (open_ != nullptr) {
    turn.connection_ = std::move(open_);
    ++units_;
    lock.unlock();
  } else {
    batch_ = batch;
    units_ = 1;
    // The last batch's connection, when it is for this file: its page cache
    // holds what it wrote, where any other connection would read and
    // decrypt again every page the last commit changed. When it is for a
    // file since replaced, it is closed before the pool opens the new one.
    std::unique_ptr<PooledConnection> replaced;
    if (writer_ != nullptr && writer_->key().Matches(key)) {
      turn.connection_ = std::move(writer_);
    } else if (writer_ != nullptr && !writer_->key().SameFile(key)) {
      replaced = std::move(writer_);
    }
    if (writer_ == nullptr) writer_since_.store(0, std::memory_order_relaxed);
    lock.unlock();
    replaced.reset();
    // A failure here ends the turn with a batch that holds nothing.
    if (turn.connection_ == nullptr) turn.connection_ = pool_.Lease(key);
    turn.connection_->engine().Begin(AccessMode::kWrite);
  }
  turn.connection_->engine().Savepoint();
  turn.savepoint_open_ = true;
  HandAhead(*turn.connection_, batch);
  return turn;
}

void WriteBatch::HandAhead(PooledConnection& connection, uint64_t batch) {
  if (!pool_.engine().ReadsAhead()) return;  // none are listed: no lock taken for nothing
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mutex_);
    for (Ahead& waiting : ahead_) {
      if (waiting.batch == batch) continue;
      waiting.batch = batch;
      texts.insert(texts.end(), waiting.texts->begin(), waiting.texts->end());
    }
  }
  for (const std::string& text : texts) {
    connection.ReadAhead(text, pool_.regional(), pool_.engine());
  }
}

void WriteBatch::Spin(std::chrono::steady_clock::time_point deadline) const {
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpin);
  for (unsigned i = 1; turn_taken_.load(std::memory_order_acquire); ++i) {
    if (i % 64 != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();  // the core is lent to whoever else may run on it
  }
}

void WriteBatch::CloseReplaced(const FileKey& current) noexcept {
  std::unique_ptr<PooledConnection> replaced;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (writer_ != nullptr &&
      (!writer_->key().SameFile(current) || writer_->key().path != current.path)) {
    replaced = std::move(writer_);
    writer_since_.store(0, std::memory_order_relaxed);
  }
}

std::optional<std::chrono::steady_clock::time_point> WriteBatch::IdleSince() const {
  const auto since = writer_since_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

std::unique_ptr<PooledConnection> WriteBatch::TakeIdleWriter() noexcept {
  std::lock_guard lock(mutex_);
  writer_since_.store(0, std::memory_order_relaxed);
  return std::move(writer_);
}

// A unit that keeps its work and finds another writer waiting hands the open
// transaction on and waits for the commit that makes its work durable, unless
// the batch is full; otherwise it commits the whole batch itself. So one
// synced commit covers as many units as arrived while the one before worked,
// and with one writer at a time every batch holds one unit: begin,
// savepoint, release, commit.
void WriteBatch::EndTurn(Turn& turn, bool keep) {
  turn.batch_ = nullptr;
  std::unique_ptr<PooledConnection> connection = std::move(turn.connection_);
  const bool savepoint_open = turn.savepoint_open_;
  std::unique_lock lock(mutex_, std::defer_lock);
  bool turn_held = true;   // until the next writer may take it
  bool batch_open = true;  // until handed on, or given to CommitBatch to end
  // Whatever throws, the turn goes to the next writer; a batch neither
  // handed on nor committed ends here, rolled back as the connection closes
  // (after this, which is declared after it), with its waiting units told.
  const AtExit release([&] {
    if (!turn_held) return;
    if (!lock.owns_lock()) lock.lock();
    if (batch_open) EndBatch(std::exchange(outcome_, nullptr));
    turn_taken_.store(false, std::memory_order_release);
    lock.unlock();
    turn_free_.notify_one();
  });
  if (connection == nullptr) return;  // Join failed before the unit had a connection

  EngineConnection& engine = connection->engine();
  const uint64_t unit = engine.Unit();  // the unit holding the turn is the engine's last
  std::optional<Error> failure;
  bool kept = false;
  bool undo_failed = false;
  bool gone = false;
  if (savepoint_open) {
    if (keep) {
      try {
        engine.ReleaseSavepoint();
        kept = true;
      } catch (const Error& e) {
        failure = e;
      }
    }
    // Undoing this unit alone; when even that fails, the whole batch goes.
    if (!kept && !engine.RollbackToSavepoint()) {
      undo_failed = true;
      // A connection that can end its transaction neither way has lost its
      // database server: the batch is lost with it, and a retry may succeed.
      gone = !engine.Rollback() && engine.InTransaction();
    }
  }
  const bool alive = !undo_failed && engine.InTransaction();

  lock.lock();
  if (gone) connection_lost_ = true;
  if (!alive) lost_ = true;
  if (kept) ++kept_;
  if (!lost_ && waiting_ > 0 && units_ < kMaxUnits) {
    // Hand the open transaction on; the next writer's commit covers ours.
    std::shared_ptr<Outcome> outcome;
    if (kept) {
      if (outcome_ == nullptr) outcome_ = std::make_shared<Outcome>();
      outcome = outcome_;
      outcome->units.push_back(unit);  // read by CommitBatch, under mutex_ too
    }
    open_ = std::move(connection);
    batch_open = false;
    turn_held = false;
    turn_taken_.store(false, std::memory_order_release);
    lock.unlock();
    turn_free_.notify_one();
    if (!kept) {
      if (failure) throw *failure;
      return;
    }
    outcome->Wait();
    if (outcome->error) throw *outcome->error;
    if (auto it = outcome->undone.find(unit); it != outcome->undone.end()) throw it->second;
    return;
  }
  batch_open = false;
  const std::optional<Error> error =
      CommitBatch(lock, std::move(connection), kept ? std::optional<uint64_t>(unit) : std::nullopt);
  if (failure) throw *failure;
  if (kept && error) throw *error;
}

std::optional<Error> WriteBatch::CommitBatch(std::unique_lock<std::mutex>& lock,
                                             std::unique_ptr<PooledConnection> connection,
                                             std::optional<uint64_t> own) {
  const bool lost = lost_;
  const int kept = kept_;
  const int units = units_;
  // Every unit of the batch has ended its turn: no one joins this outcome.
  const std::shared_ptr<Outcome> outcome = std::move(outcome_);
  // However the commit ends, the batch ends with it: its waiting units are
  // told (a failure unless the outcome below was set), the next one starts
  // afresh, and the lock is held again.
  const AtExit end([&] {
    if (!lock.owns_lock()) lock.lock();
    EndBatch(outcome);
  });
  lock.unlock();
  std::optional<Error> error;
  EngineConnection& engine = connection->engine();
  if (lost) {
    error = connection_lost_
                ? Error(ErrorCode::kBusy, "Commit",
                        "the connection to the database server was lost; nothing of the "
                        "batch was kept")
                : Error(ErrorCode::kDatabase, "Commit",
                        "a write failed and the database engine undid its whole transaction");
  } else if (kept > 0) {
    const auto began = std::chrono::steady_clock::now();
    try {
      engine.Commit();
    } catch (const Error& e) {
      error = e;
    }
    metrics::ObserveCommit(units, std::chrono::steady_clock::now() - began);
  }
  // Units the engine undid after their turn fail alone (the commit kept
  // the others); asked before a rollback ends the transaction.
  std::optional<Error> own_undone;
  if (!error) {
    if (own) own_undone = engine.Undone(*own);
    if (outcome != nullptr) {
      for (const uint64_t unit : outcome->units) {
        if (auto e = engine.Undone(unit)) outcome->undone.emplace(unit, *e);
      }
    }
  }
  // Nothing kept (or the commit failed): nothing of the batch stays.
  const bool reusable = (kept > 0 && !lost && !error) || engine.Rollback();
  lock.lock();
  // Kept for the next batch unless its file has been replaced meanwhile
  // (asked under the lock, so CloseReplaced cannot miss it).
  if (reusable && pool_.IsCurrent(connection->key())) {
    // The one it replaces goes back to the pool.
    std::swap(writer_, connection);
    writer_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
  }
  if (connection != nullptr) {
    lock.unlock();
    if (reusable) {
      pool_.Return(std::move(connection));
    } else {
      connection.reset();
    }
    lock.lock();
  }
  if (outcome != nullptr) outcome->error = error;  // told by EndBatch
  return error ? error : own_undone;
}

void WriteBatch::EndBatch(const std::shared_ptr<Outcome>& outcome) noexcept {
  if (outcome != nullptr) {
    outcome->Finish();
  }
  units_ = 0;
  kept_ = 0;
  lost_ = false;
  connection_lost_ = false;
}

}  // namespace kq::ado
