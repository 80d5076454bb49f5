/*
 * Keeps one atomic offset between the two clocks: a background thread refreshes it, and Read adds
 * it to local time without locking.
 */
#include "host/pg/pg_clock.h"

#include <cmath>

namespace kq::pg {
namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

PgClock::PgClock(PgEngine& engine) : engine_(engine) {
  // Runs before the thread exists, so a throw here leaves nothing to join.
  Measure();
  measurer_ = std::thread([this] { Run(); });
}

PgClock::~PgClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  measurer_.join();
}

void PgClock::Measure() {
  const double before = Now();
  const double server = engine_.ServerWallClock();
  const double after = Now();
  // With before 100.0, after 100.2 and server 107.1, the offset is 7.0.
  offset_.store(server - (before + after) / 2);
}

void PgClock::Run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kRefresh, [this] { return stopping_; })) {
    lock.unlock();
    try {
      Measure();
    } catch (...) {
      // The server is away: the last difference stays, tried again later.
    }
    lock.lock();
  }
}

Instant PgClock::Read() const {
  const auto wall = static_cast<int64_t>(std::floor(Now() + offset_.load()));
  int64_t days = wall / 86400;
  int64_t seconds = wall % 86400;
  // Division truncates toward zero: wall -1 gives day 0, second -1, corrected to day -1, second
  // 86399.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  return Instant{Date{static_cast<int32_t>(days)}, TimeOfDay{static_cast<int32_t>(seconds)}};
}

}  // namespace kq::pg
