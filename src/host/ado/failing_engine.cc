/*
 * Wraps an engine in layers: the engine wraps each connection it opens, and the connection wraps
 * each statement it prepares, all sharing one State. Counted methods call Count first and forward
 * only when it returns, so an injected failure leaves the wrapped object untouched by that call.
 * The count therefore runs across all connections and statements of the engine, in call order.
 */
#include "host/ado/failing_engine.h"

#include "host/error.h"

namespace kq::ado {
namespace {

using State = FailingEngine::State;

class FailingStatement final : public EngineStatement {
 public:
  FailingStatement(std::unique_ptr<EngineStatement> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  void Bind(int index, const Value& value) override {
    state_->Count();
    inner_->Bind(index, value);
  }
  bool Step() override {
    state_->Count();
    return inner_->Step();
  }
  int ColumnCount() const override { return inner_->ColumnCount(); }
  Value Column(int index) const override { return inner_->Column(index); }
  // Not counted: Count may throw, and an exception leaving a noexcept method would end the
  // process.
  void Reset() noexcept override { inner_->Reset(); }

 private:
  std::unique_ptr<EngineStatement> inner_;
  std::shared_ptr<State> state_;
};

class FailingConnection final : public EngineConnection {
 public:
  FailingConnection(std::unique_ptr<EngineConnection> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  std::optional<TableInfo> FindTable(std::string_view name) override {
    state_->Count();
    return inner_->FindTable(name);
  }
  std::unique_ptr<EngineStatement> Prepare(const std::string& sql) override {
    state_->Count();
    return std::make_unique<FailingStatement>(inner_->Prepare(sql), state_);
  }
  void Begin(AccessMode mode) override {
    state_->Count();
    inner_->Begin(mode);
  }
  void Commit() override {
    state_->Count();
    inner_->Commit();
  }
  // Goes straight through, so a caller can still undo its work after an injected failure.
  bool Rollback() noexcept override { return inner_->Rollback(); }
  void Savepoint() override {
    state_->Count();
    inner_->Savepoint();
  }
  void ReleaseSavepoint() override {
    state_->Count();
    inner_->ReleaseSavepoint();
  }
  bool RollbackToSavepoint() noexcept override { return inner_->RollbackToSavepoint(); }
  bool InTransaction() const override { return inner_->InTransaction(); }
  int64_t LastInsertRowId() const override { return inner_->LastInsertRowId(); }
  int64_t Changes() const override { return inner_->Changes(); }

 private:
  std::unique_ptr<EngineConnection> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace

void FailingEngine::State::Count() {
  // The atomic increment gives every call its own number, starting at 1, so a fail_at of 0 matches
  // none. After FailAt(3), calls 1 and 2 pass, 3 throws, and 4 passes again.
  const int64_t n = ++calls;
  if (n == fail_at.load()) {
    injected = true;
    throw Error(ErrorCode::kDatabase, "database", "injected failure");
  }
}

FailingEngine::FailingEngine(std::shared_ptr<Engine> inner) : inner_(std::move(inner)) {}

// Connections opened earlier share this state, so their next calls count from 1 too.
void FailingEngine::FailAt(int64_t n) {
  state_->calls = 0;
  state_->injected = false;
  state_->fail_at = n;
}

std::unique_ptr<EngineConnection> FailingEngine::Connect(const std::string& path,
                                                         const std::string& password) {
  state_->Count();
  return std::make_unique<FailingConnection>(inner_->Connect(path, password), state_);
}

std::string FailingEngine::Translate(const EngineQuery& query) const {
  return inner_->Translate(query);
}

void FailingEngine::CreateDatabase(const std::string& path, const std::string& password,
                                   std::string_view schema_sql, std::string_view initial_sql,
                                   Date first_day) {
  // Forwarded without counting, so creating a database does not shift the number of the call to
  // fail.
  inner_->CreateDatabase(path, password, schema_sql, initial_sql, first_day);
}

}  // namespace kq::ado
