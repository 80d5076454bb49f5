#include "support/failing_engine.h"

namespace kq::testing {

class FailingEngine::Counter {
 public:
  // Counts a call; true when it is to fail.
  bool Fails(const char* name) {
    std::lock_guard lock(mutex_);
    ++calls_;
    trace_.emplace_back(name);
    const bool fails =
        fail_at_ > 0 && (mode_ == Mode::kOnce ? calls_ == fail_at_ : calls_ >= fail_at_);
    if (fails && first_failed_.empty()) first_failed_ = name;
    return fails;
  }
  // Counts a call and throws when it is to fail.
  void Count(const char* name) {
    if (Fails(name)) {
      throw Error(code(), "database", std::string(name) + ": disk I/O error (injected)");
    }
  }

  void Arm(int64_t n, Mode mode, ErrorCode code) {
    std::lock_guard lock(mutex_);
    calls_ = 0;
    fail_at_ = n;
    mode_ = mode;
    code_ = code;
    first_failed_.clear();
    trace_.clear();
  }
  void Disarm() {
    std::lock_guard lock(mutex_);
    fail_at_ = 0;
  }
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

  mutable std::mutex mutex_;
  int64_t calls_ = 0;
  int64_t fail_at_ = 0;
  Mode mode_ = Mode::kOnce;
  ErrorCode code_ = ErrorCode::kDatabase;
  std::string first_failed_;
  std::vector<std::string> trace_;
};

namespace {

using Counter = FailingEngine::Counter;

class FailingStatement final : public ado::EngineStatement {
 public:
  FailingStatement(std::unique_ptr<ado::EngineStatement> inner, std::shared_ptr<Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  void Bind(int index, const Value& value) override {
    counter_->Count("Bind");
    inner_->Bind(index, value);
  }
  bool Step() override {
    counter_->Count("Step");
    return inner_->Step();
  }
  int ColumnCount() const override { return inner_->ColumnCount(); }
  Value Column(int index) const override { return inner_->Column(index); }
  void Reset() noexcept override { inner_->Reset(); }

 private:
  std::unique_ptr<ado::EngineStatement> inner_;
  std::shared_ptr<Counter> counter_;
};

class FailingConnection final : public ado::EngineConnection {
 public:
  FailingConnection(std::unique_ptr<ado::EngineConnection> inner, std::shared_ptr<Counter> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  std::optional<ado::TableInfo> FindTable(std::string_view name) override {
    counter_->Count("FindTable");
    return inner_->FindTable(name);
  }
  std::unique_ptr<ado::EngineStatement> Prepare(const std::string& sql) override {
    counter_->Count("Prepare");
    return std::make_unique<FailingStatement>(inner_->Prepare(sql), counter_);
  }
  void Begin(ado::AccessMode mode) override {
    counter_->Count("Begin");
    inner_->Begin(mode);
  }
  void Commit() override {
    counter_->Count("Commit");
    inner_->Commit();
  }
  bool Rollback() noexcept override { return !Fails("Rollback") && inner_->Rollback(); }
  void Savepoint() override {
    counter_->Count("Savepoint");
    inner_->Savepoint();
  }
  void ReleaseSavepoint() override {
    counter_->Count("ReleaseSavepoint");
    inner_->ReleaseSavepoint();
  }
  bool RollbackToSavepoint() noexcept override {
    return !Fails("RollbackToSavepoint") && inner_->RollbackToSavepoint();
  }
  bool InTransaction() const override { return inner_->InTransaction(); }
  int64_t LastInsertRowId() const override { return inner_->LastInsertRowId(); }
  int64_t Changes() const override { return inner_->Changes(); }

 private:
  // A failing noexcept call reports failure instead of throwing.
  bool Fails(const char* name) noexcept {
    try {
      return counter_->Fails(name);
    } catch (...) {
      return true;  // out of memory while counting
    }
  }

  std::unique_ptr<ado::EngineConnection> inner_;
  std::shared_ptr<Counter> counter_;
};

}  // namespace

FailingEngine::FailingEngine(std::shared_ptr<ado::Engine> inner)
    : inner_(std::move(inner)), counter_(std::make_shared<Counter>()) {}

void FailingEngine::FailAt(int64_t n, Mode mode, ErrorCode code) { counter_->Arm(n, mode, code); }
void FailingEngine::Disarm() { counter_->Disarm(); }
int64_t FailingEngine::calls() const { return counter_->calls(); }
bool FailingEngine::injected() const { return !counter_->first_failed().empty(); }
std::string FailingEngine::first_failed() const { return counter_->first_failed(); }
std::vector<std::string> FailingEngine::trace() const { return counter_->trace(); }

std::unique_ptr<ado::EngineConnection> FailingEngine::Connect(const std::string& path,
                                                              const std::string& password) {
  counter_->Count("Connect");
  return std::make_unique<FailingConnection>(inner_->Connect(path, password), counter_);
}

std::string FailingEngine::Translate(const ado::EngineQuery& query) const {
  return inner_->Translate(query);
}

std::chrono::milliseconds FailingEngine::BusyTimeout() const { return inner_->BusyTimeout(); }

void FailingEngine::CreateDatabase(const std::string& path, const std::string& password,
                                   std::string_view schema_sql, std::string_view initial_sql,
                                   Date first_day) {
  inner_->CreateDatabase(path, password, schema_sql, initial_sql, first_day);
}

}  // namespace kq::testing
