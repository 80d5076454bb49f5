// FailingEngine: a wrapper around an ado::Engine that fails the engine's Nth
// call, once or from then on, as a real engine failure does: the call throws
// kq::Error (kDatabase unless told otherwise) without reaching the wrapped
// engine, and a failing Rollback returns false (the connection could not
// roll back and must be dropped). Every other call goes through unchanged.
//
// Counted calls, from 1 after each FailAt: Connect; on a connection
// FindTable, Prepare, Begin, Commit, Rollback, Savepoint, ReleaseSavepoint,
// RollbackToSavepoint; on a statement Bind and Step. (Translate,
// BusyTimeout, CreateDatabase, InTransaction and the reads of a current row
// are never failed.) A failing Rollback or RollbackToSavepoint returns false
// without reaching the wrapped engine.
//
// A failing call may throw std::bad_alloc instead (ThrowOutOfMemory), as an
// engine out of memory does: an exception that is not a kq::Error.
//
// The use: run a scenario with FailAt(1), FailAt(2), ... until a run ends
// with injected() false, checking after each run what was stored.
//
// Ownership: the wrapper shares the wrapped engine; connections and
// statements it hands out share its counter, so they may outlive it.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/core/error.h"
#include "host/engine/engine.h"
#include "support/forwarding_engine.h"

namespace kq::testing {

class FailingEngine final : public ForwardingEngine {
 public:
  enum class Mode {
    kOnce,        // only call n fails
    kPersistent,  // call n and every later one fail
  };

  explicit FailingEngine(std::shared_ptr<ado::Engine> inner);

  // Restarts the count and fails call n as `mode` says (n = 0: none).
  void FailAt(int64_t n, Mode mode = Mode::kOnce, ErrorCode code = ErrorCode::kDatabase);
  // No call fails from now on; the count goes on.
  void Disarm();
  // From now on a failing call that throws throws std::bad_alloc (true) or
  // kq::Error (false, the default).
  void ThrowOutOfMemory(bool out_of_memory);

  int64_t calls() const;
  bool injected() const;
  // The name of the first call that failed ("Step", ...), or "".
  std::string first_failed() const;
  // The names of the calls since FailAt, in order.
  std::vector<std::string> trace() const;

  std::unique_ptr<ado::EngineConnection> Connect(const std::string& path,
                                                 const std::string& password) override;

  // The counter shared with the connections and statements (implementation).
  class Counter;

 private:
  std::unique_ptr<ado::EngineConnection> Wrap(
      std::unique_ptr<ado::EngineConnection> connection) override;

  std::shared_ptr<Counter> counter_;
};

}  // namespace kq::testing
