/*
 * Turns answers of the server's clock into readings that do not go back within a transaction. Note
 * makes a complete answer read under the lock the base, Later moves that base on by the steady
 * clock, and both pass the outcome through Given, which remembers the latest one. Reset has to run
 * between transactions, or the old readings would bind the new ones.
 */
#include "host/pg/pg_unit_clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/core/iso_text.h"

namespace kq::pg {

void PgUnitClock::Reset() {
  base_.reset();
  given_.reset();
  waiting_.reset();
}

std::optional<PgUnitClock::Reading> PgUnitClock::Read(const PGresult* r) {
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) return std::nullopt;
  const auto date = ParseIsoDate(PQgetvalue(r, 0, 0));
  const auto time = ParseIsoTime(PQgetvalue(r, 0, 1));
  if (!date || !time) return std::nullopt;
  return std::make_pair(*date, *time);
}

std::optional<PgUnitClock::Reading> PgUnitClock::Note(const PGresult* r, bool locked) {
  const auto reading = Read(r);
  if (!reading || !locked || PQnfields(r) < 3) return reading;
  const char* micros = PQgetvalue(r, 0, 2);
  if (std::strlen(micros) != 6 ||
      !std::all_of(micros, micros + 6, [](char c) { return c >= '0' && c <= '9'; })) {
    return reading;
  }
  // 12:00:01 with "250000" becomes 43201250000 microseconds of the day.
  base_ = Base{reading->first, int64_t{reading->second.seconds} * 1000000 + std::atoll(micros),
               std::chrono::steady_clock::now()};
  return Given(base_->date, base_->micros);
}

std::optional<PgUnitClock::Reading> PgUnitClock::Later(bool locked) {
  if (!locked || !base_) return std::nullopt;
  const auto since = std::chrono::steady_clock::now() - base_->came;
  if (since > kReach) return std::nullopt;
  Date date = base_->date;
  int64_t micros =
      base_->micros + std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  constexpr int64_t kDay = int64_t{86400} * 1000000;
  // kReach is far below a day, so at most one midnight is crossed.
  if (micros >= kDay) {
    micros -= kDay;
    ++date.days;
  }
  return Given(date, micros);
}

PgUnitClock::Reading PgUnitClock::Given(Date date, int64_t micros) {
  // The day compares first, so 00:00:00 of the next day counts as later than 23:59:59.
  if (given_ && std::pair(date.days, micros) < std::pair(given_->first.days, given_->second)) {
    date = given_->first;
    micros = given_->second;
  }
  given_ = std::pair(date, micros);
  // The caller gets whole seconds, while given_ keeps the microseconds for the next comparison.
  return {date, TimeOfDay{static_cast<int32_t>(micros / 1000000)}};
}

}  // namespace kq::pg
