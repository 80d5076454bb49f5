// PgClock: the database server's clock, as the readings a request begins
// with (the statistics page, the known-visitor answers), for servers that
// count on one PostgreSQL database from several machines whose clocks
// disagree.
//
// Reading the server for every request would cost a round trip each, so the
// clock keeps the difference between the server's wall clock (in the
// engine's time zone) and this machine's, measured on the engine's clock
// connection at most once every kRefresh (the reading in the middle of the
// round trip), and adds it to this machine's clock: a clock set on either
// side, or a change of daylight-saving time, is in force within kRefresh.
// When the server cannot be reached the last difference stays in use. A
// unit of work that writes does not use this estimate: it reads the
// server's clock itself once it holds the counter's lock
// (EngineConnection::ServerTime).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "host/clock.h"
#include "host/pg/pg_engine.h"

namespace kq::pg {

class PgClock final : public Clock {
 public:
  static constexpr std::chrono::milliseconds kRefresh{1000};

  // Measures once: throws the engine's error when the server cannot be
  // reached.
  explicit PgClock(PgEngine& engine);
  Instant Read() const override;

 private:
  void Measure() const;

  PgEngine& engine_;
  mutable std::mutex measuring_;
  mutable std::atomic<double> offset_{0};                        // server wall clock - ours, in s
  mutable std::atomic<std::chrono::steady_clock::rep> next_{0};  // when to measure again
};

}  // namespace kq::pg
