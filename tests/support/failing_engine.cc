/*
 * Injects failures by counting engine calls in one Counter that the engine, its connections and
 * their statements share. Connect counts itself, then the forwarding base opens the real
 * connection and passes it to Wrap, and Prepare wraps each statement in turn, so the numbering
 * runs across all of them. Each override asks the counter before it forwards, which is why a
 * failing call leaves the wrapped engine untouched. FailAt starts a run; injected() and trace()
 * then tell what happened in it.
 */
#include "support/failing_engine.h"

#include <atomic>
#include <new>

namespace kq::testing {

class FailingEngine::Counter {
 public:
  // Counts a call; true when it is to fail.
  bool Fails(const char* name) {
    std::lock_guard lock(mutex_);
    ++calls_;
    trace_.emplace_back(name);
    // With fail_at_ 3, kOnce fails call 3 alone and kPersistent fails calls 3, 4, 5 and so on; 0
    // fails none.
    const bool fails =
        fail_at_ > 0 && (mode_ == Mode::kOnce ? calls_ == fail_at_ : calls_ >= fail_at_);
    // Keeps the first name when later calls fail too; injected() relies on this text being
    // non-empty.
    if (fails && first_failed_.empty()) first_failed_ = name;
    return fails;
  }
  // Counts a call and throws when it is to fail.
  void Count(const char* name) {
    // Fails has released the mutex by the time code() locks it again; holding it across both would
    // deadlock, as std::mutex is not recursive.
    if (Fails(name)) {
      if (out_of_memory_.load()) throw std::bad_alloc();
      throw Error(code(), "database", std::string(name) + ": disk I/O error (injected)");
    }
  }

  // Resets everything from the last run except out_of_memory_, which stays as set from one FailAt
  // to the next.
  void Arm(int64_t n, Mode mode, ErrorCode code) {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    fail_at_ = n;
    mode_ = mode;
    code_ = code;
    first_failed_.clear();
    trace_.clear();
  }
  // Leaves the count, trace and first failed name, so a test can disarm, look at what was stored
  // and still ask injected().
  void Disarm() {
    std::lock_guard lock(mutex_);
    fail_at_ = 0;
  }
  void ThrowOutOfMemory(bool out_of_memory) { out_of_memory_.store(out_of_memory); }
  int64_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string first_failed() const {
    std::lock_guard lock(mutex_);
    return first_failed_;
  }
  std::vector<std::string> trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
  }

 private:
  ErrorCode code() const {
    std::lock_guard lock(mutex_);
    return code_;
  }

  // Guards the fields below except out_of_memory_, which is atomic and is read without the lock.
  mutable std::mutex mutex_;
  std::atomic<bool> out_of_memory_{false};
  int64_t calls_ = 0;
  int64_t fail_at_ = 0;
  Mode mode_ = Mode::kOnce;
  ErrorCode code_ = ErrorCode::kDatabase;
  std::string first_failed_;
  std::vector<std::string> trace_;
};

namespace {

using Counter = FailingEngine::Counter;

class FailingStatement final : public ForwardingStatement {
 public:
  FailingStatement(std::unique_ptr<ado::EngineStatement> inner, std::shared_ptr<Counter> counter)
      : ForwardingStatement(std::move(inner)), counter_(std::move(counter)) {}
  void Bind(int index, const Value& value) override {
    counter_->Count("Bind");
    ForwardingStatement::Bind(index, value);
  }
  // Every Step takes a number of its own, so a failure can fall between two rows of one result.
  bool Step() override {
    counter_->Count("Step");
    return ForwardingStatement::Step();
  }

 private:
  std::shared_ptr<Counter> counter_;
};

class FailingConnection final : public ForwardingConnection {
 public:
  FailingConnection(std::unique_ptr<ado::EngineConnection> inner, std::shared_ptr<Counter> counter)
      : ForwardingConnection(std::move(inner)), counter_(std::move(counter)) {}
  std::optional<ado::TableInfo> FindTable(std::string_view name) override {
    counter_->Count("FindTable");
    return ForwardingConnection::FindTable(name);
  }
  std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override {
    counter_->Count("Prepare");
    return std::make_unique<FailingStatement>(ForwardingConnection::Prepare(sql), counter_);
  }
  void Begin(ado::AccessMode mode) override {
    counter_->Count("Begin");
    ForwardingConnection::Begin(mode);
  }
  void Commit() override {
    counter_->Count("Commit");
    ForwardingConnection::Commit();
  }
  // An injected failure skips the real rollback, so the wrapped connection may still be inside its
  // transaction.
  bool Rollback() noexcept override {
    return !Fails("Rollback") && ForwardingConnection::Rollback();
  }
  void Savepoint() override {
    counter_->Count("Savepoint");
    ForwardingConnection::Savepoint();
  }
  void ReleaseSavepoint() override {
    counter_->Count("ReleaseSavepoint");
    ForwardingConnection::ReleaseSavepoint();
  }
  bool RollbackToSavepoint() noexcept override {
    return !Fails("RollbackToSavepoint") && ForwardingConnection::RollbackToSavepoint();
  }

 private:
  // A failing noexcept call reports failure instead of throwing.
  bool Fails(const char* name) noexcept {
    // Recording the name allocates and may throw; an exception leaving a noexcept function would
    // end the process.
    try {
      return counter_->Fails(name);
    } catch (...) {
      return true;  // out of memory while counting
    }
  }

  std::shared_ptr<Counter> counter_;
};

}  // namespace

FailingEngine::FailingEngine(std::shared_ptr<ado::Engine> inner)
    : ForwardingEngine(std::move(inner)), counter_(std::make_shared<Counter>()) {}

void FailingEngine::FailAt(int64_t n, Mode mode, ErrorCode code) { counter_->Arm(n, mode, code); }
void FailingEngine::Disarm() { counter_->Disarm(); }
void FailingEngine::ThrowOutOfMemory(bool out_of_memory) {
  counter_->ThrowOutOfMemory(out_of_memory);
}
int64_t FailingEngine::calls() const { return counter_->calls(); }
bool FailingEngine::injected() const { return !counter_->first_failed().empty(); }
std::string FailingEngine::first_failed() const { return counter_->first_failed(); }
std::vector<std::string> FailingEngine::trace() const { return counter_->trace(); }

// Opens through ConnectFile are counted here as well, since the base class sends them through
// Connect.
std::unique_ptr<ado::EngineConnection> FailingEngine::Connect(const std::string& path,
                                                              const std::string& password) {
  counter_->Count("Connect");
  return ForwardingEngine::Connect(path, password);
}

std::unique_ptr<ado::EngineConnection> FailingEngine::Wrap(
    std::unique_ptr<ado::EngineConnection> connection) {
  return std::make_unique<FailingConnection>(std::move(connection), counter_);
}

}  // namespace kq::testing
