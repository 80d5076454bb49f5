/*
 * Adds a stored offset to this machine's clock and splits the sum into day and second of day; one
 * caller past the deadline measures again while the others carry on with the old offset.
 */
#include "host/pg/pg_clock.h"

#include <cmath>

namespace kq::pg {
namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

PgClock::PgClock(PgEngine& engine) : engine_(engine) { Measure(); }

void PgClock::Measure() const {
  const double before = Now();
  const double server = engine_.ServerWallClock();
  const double after = Now();
  // With 100.0 before, 100.2 after and a server reading of 105.1, the offset is 5.0.
  offset_.store(server - (before + after) / 2);
  next_.store((std::chrono::steady_clock::now() + kRefresh).time_since_epoch().count());
}

Instant PgClock::Read() const {
  if (std::chrono::steady_clock::now().time_since_epoch().count() >= next_.load()) {
    std::unique_lock lock(measuring_, std::try_to_lock);
    // Another thread may have measured between the first check and taking the lock.
    if (lock.owns_lock() &&
        std::chrono::steady_clock::now().time_since_epoch().count() >= next_.load()) {
      try {
        Measure();
      } catch (...) {
        // The server is away: the last difference stays, tried again later.
        next_.store((std::chrono::steady_clock::now() + kRefresh).time_since_epoch().count());
      }
    }
  }
  const auto wall = static_cast<int64_t>(std::floor(Now() + offset_.load()));
  int64_t days = wall / 86400;
  int64_t seconds = wall % 86400;
  // Division truncates toward zero: -1 gives day 0, second -1, corrected here to day -1, second
  // 86399.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  return Instant{Date{static_cast<int32_t>(days)}, TimeOfDay{static_cast<int32_t>(seconds)}};
}

}  // namespace kq::pg
