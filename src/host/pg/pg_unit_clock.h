// PgUnitClock: the database server's clock as the units of one write
// transaction read it (EngineConnection::ServerTime), with as few round
// trips as the promise below allows.
//
// Promise: every reading given is one the server's clock showed (or would
// show) while the transaction held its counter's lock, and none is earlier
// than the one given before it in the transaction. A reading taken with a
// statement the unit sent anyway (Note) is given as it came; a unit that
// begins within kReach of the last reading under the lock takes it moved
// on by this process's steady clock since its answer came (Later): at most
// what the server's clock says then (the reading was made before its
// answer came), later by no more than the round trip that read it. Every
// writer of the counter waits for the lock, so the next transaction, in
// any process, reads the clock after the last reading given here.
//
// One thread at a time (its connection's). No errors: a reading the server
// did not give is no reading (nullopt).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "host/core/value.h"

namespace kq::pg {

class PgUnitClock {
 public:
  using Reading = std::pair<Date, TimeOfDay>;
  // The statement that reads the clock: date, time of day, microseconds.
  static constexpr const char* kStatement =
      "SELECT to_char(c, 'YYYY-MM-DD'), to_char(c, 'HH24:MI:SS'), to_char(c, 'US') FROM "
      "(SELECT clock_timestamp() AS c) AS now";
  static constexpr std::chrono::milliseconds kReach{50};

  // A new transaction: no base, nothing given, nothing waiting.
  void Reset();
  // Reads an answer of kStatement. With `locked` (read under the lock) it
  // becomes the base and is given (never before the last given).
  std::optional<Reading> Note(const PGresult* r, bool locked);
  // The base moved on to now, while `locked` and within kReach; given.
  std::optional<Reading> Later(bool locked);
  // The reading a unit's next ServerTime answers with, kept until asked
  // once (Take) or dropped (Forget).
  void Keep(std::optional<Reading> reading) { waiting_ = reading; }
  std::optional<Reading> Take() { return std::exchange(waiting_, std::nullopt); }
  void Forget() { waiting_.reset(); }

  // An answer of kStatement as a reading, as it came.
  static std::optional<Reading> Read(const PGresult* r);

 private:
  // A reading given to a unit: never before the one given last.
  Reading Given(Date date, int64_t micros);

  struct Base {
    Date date;
    int64_t micros = 0;  // of the day
    std::chrono::steady_clock::time_point came;
  };
  std::optional<Base> base_;
  std::optional<std::pair<Date, int64_t>> given_;  // the latest reading given
  std::optional<Reading> waiting_;
};

}  // namespace kq::pg
