// Clock: the server's local date and time of day.
//
// Handlers never read the system clock themselves: the host reads one Instant
// at the start of a request and every step of that request uses it, so a
// request that spans midnight still belongs to one day. SystemClock honours
// the TZ environment variable; tests use FixedClock to set any instant.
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
