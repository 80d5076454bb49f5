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
// The measuring is done by a thread of the clock's own, so a reading never
// waits for the database server (the event loops read the clock for every
// request). When the server cannot be reached the last difference stays in
// use. A
// unit of work that writes does not use this estimate: it reads the
// server's clock itself once it holds the counter's lock
// (EngineConnection::ServerTime).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/core/clock.h"
#include "host/pg/pg_engine.h"

namespace kq::pg {

class PgClock final : public Clock {
 public:
  static constexpr std::chrono::milliseconds kRefresh{1000};

  // Measures once: throws the engine's error when the server cannot be
  // reached.
  explicit PgClock(PgEngine& engine);
  ~PgClock() override;
  PgClock(const PgClock&) = delete;
  PgClock& operator=(const PgClock&) = delete;
  Instant Read() const override;

 private:
  void Measure();
  void Run();

  PgEngine& engine_;
  std::atomic<double> offset_{0};  // server wall clock - ours, in s
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread measurer_;
};

}  // namespace kq::pg
