// Clock: the server's local date and time of day.
//
// Handlers never read the system clock themselves: the host reads one Instant
// when a request begins, and the steps of a unit of work see one reading
// (ClockReading), so a request that spans midnight still belongs to one day.
// A unit that writes renews that reading once it holds the write lock
// (component_runner.h). SystemClock honours the TZ environment variable and
// throws kHost when the local time cannot be read; FixedClock stands at the
// instant a test sets. Clocks are thread-safe; a ClockReading is used by one
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "host/core/value.h"

namespace kq {

struct Instant {
  Date date;
  TimeOfDay time;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Thread-safe.
  virtual Instant Read() const = 0;
};

// One unit of work's reading of the clock, as its handlers see it, noting
// which parts they have used. Used by one thread.
class ClockReading {
 public:
  explicit ClockReading(Instant at) : at_(at) {}
  Date date() const {
    date_used_ = true;
    return at_.date;
  }
  TimeOfDay time() const {
    time_used_ = true;
    return at_.time;
  }
  const Instant& instant() const { return at_; }

  // Takes a later reading in its place. False, changing nothing, when the
  // handlers have used the date and `at` has another one; a time of day they
  // have used stays.
  bool Renew(Instant at) {
    if (date_used_ && at.date != at_.date) return false;
    at_.date = at.date;
    if (!time_used_) at_.time = at.time;
    return true;
  }

 private:
  Instant at_;
  mutable bool date_used_ = false;
  mutable bool time_used_ = false;
};

// The seconds from `from` to `to` (negative when `to` is earlier).
int64_t SecondsBetween(Instant from, Instant to);

// A counting unit whose reading `now` is on an earlier day than the last
// counted moment `last`, and less than `bound` before it, counts at `last`
// (a clock stepped back across midnight by a little keeps the day last
// counted); any other reading stands. A bound of 0 keeps every reading.
Instant KeepLastCountedDay(Instant now, Instant last, std::chrono::seconds bound);
// Whether a reading on an earlier day than `last_day` stands less than
// `bound` before that day began: only then may the time last counted on it
// keep the day (KeepLastCountedDay).
bool MayKeepDay(Instant now, Date last_day, std::chrono::seconds bound);

class SystemClock final : public Clock {
 public:
  Instant Read() const override;
};

// A clock that stands still at the instant last set. Thread-safe.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant at) { Set(at); }
  void Set(Instant at) { packed_.store(Pack(at)); }
  Instant Read() const override { return Unpack(packed_.load()); }

 private:
  static int64_t Pack(Instant i) { return int64_t{i.date.days} * 86400 + i.time.seconds; }
  static Instant Unpack(int64_t p);
  std::atomic<int64_t> packed_{0};
};

}  // namespace kq
