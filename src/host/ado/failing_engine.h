// FailingEngine: wraps an engine and fails its Nth call, for fault-injection
// tests. Counted calls: Connect, and on its connections FindTable, Prepare,
// Begin, Commit, Savepoint, ReleaseSavepoint, and on their statements Bind
// and Step (the calls that can
// fail in a real engine and that the data-access layer must survive). The
// Nth counted call throws Error(kDatabase, "injected failure") instead of
// running; every other call goes to the wrapped engine unchanged.
//
// A test runs its scenario with FailAt(1), FailAt(2), ... until a run ends
// with injected() false, and checks after each run that the database holds
// all of the unit of work or none of it. Thread-safe (atomic counters).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/ado/engine.h"

namespace kq::ado {

class FailingEngine final : public Engine {
 public:
  struct State {
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> fail_at{0};  // 0: never
    std::atomic<bool> injected{false};
    // Counts a call; throws when it is the one to fail.
    void Count();
  };

  explicit FailingEngine(std::shared_ptr<Engine> inner);

  // Fails the nth counted call from now on (0: none) and resets the count.
  void FailAt(int64_t n);
  int64_t calls() const { return state_->calls.load(); }
  bool injected() const { return state_->injected.load(); }

  std::unique_ptr<EngineConnection> Connect(const std::string& path,
                                            const std::string& password) override;
  std::string Translate(const EngineQuery& query) const override;
  std::chrono::milliseconds BusyTimeout() const override { return inner_->BusyTimeout(); }
  void CreateDatabase(const std::string& path, const std::string& password,
                      std::string_view schema_sql, std::string_view initial_sql,
                      Date first_day) override;

 private:
  std::shared_ptr<Engine> inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kq::ado
