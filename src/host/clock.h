// Clock: the server's local date and time of day.
//
// Handlers never read the system clock themselves: the host reads one Instant
// at the start of a request and every step of a unit of work uses one
// reading (ClockReading), so a request that spans midnight still belongs to
// one day. A unit that writes reads the clock again once it holds the write
// lock (component_runner.h), so that the writers of a file count in the order
// of their dates. SystemClock honours the TZ environment variable; tests use
// FixedClock to set any instant.
#pragma once

#include <atomic>

#include "host/value.h"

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
