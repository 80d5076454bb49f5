/*
 * Turns the system's local time into an Instant and does arithmetic between instants in seconds,
 * counting every day as 86400.
 */
#include "host/core/clock.h"

#include <ctime>

#include "host/core/error.h"

namespace kq {

Instant SystemClock::Read() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  if (localtime_r(&ts.tv_sec, &local) == nullptr) {
    throw Error(ErrorCode::kHost, "Clock", "cannot read the local time");
  }
  return Instant{
      Date::FromYmd(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)),
      TimeOfDay::FromHms(static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                         // a leap second reads as the last second of its minute
                         static_cast<unsigned>(local.tm_sec > 59 ? 59 : local.tm_sec))};
}

int64_t SecondsBetween(Instant from, Instant to) {
  return (int64_t{to.date.days} - from.date.days) * 86400 + to.time.seconds - from.time.seconds;
}

Instant KeepLastCountedDay(Instant now, Instant last, std::chrono::seconds bound) {
  // The bound is strict: with now at 23:59:50 and last at 00:00:05 the next day, the gap is 15, so
  // a bound of 15 keeps now and 16 gives last.
  if (now.date < last.date && SecondsBetween(now, last) < bound.count()) return last;
  return now;
}

bool MayKeepDay(Instant now, Date last_day, std::chrono::seconds bound) {
  return now.date < last_day && SecondsBetween(now, Instant{last_day, TimeOfDay{}}) < bound.count();
}

Instant FixedClock::Unpack(int64_t p) {
  int64_t days = p / 86400;
  int64_t seconds = p % 86400;
  // Division truncates toward zero, so a negative p needs this step: -1 gives day 0 and second -1,
  // corrected to day -1 and second 86399.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  return Instant{Date{static_cast<int32_t>(days)}, TimeOfDay{static_cast<int32_t>(seconds)}};
}

}  // namespace kq
