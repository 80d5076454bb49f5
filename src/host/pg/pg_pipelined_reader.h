// PgPipelinedReader: the reader of one event-loop thread on one counter
// schema (host/engine/pipelined_reader.h): one libpq connection set up as the
// engine's others are, its statement prepared once, then in pipeline mode
// and non-blocking. The runs queued between two flushes go with one sync,
// so they share the server's implicit transaction (read committed: each
// statement still takes its own snapshot when it starts, after it was
// sent), and a run that fails makes the server skip the runs after it up
// to the sync: they fail too (kBusy). Runs of one flush with the same
// values share one statement and its answer. Made by PgEngine::OpenReader.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/pipelined_reader.h"
#include "host/pg/pg_result.h"

namespace kq::pg {

class PgPipelinedReader final : public ado::PipelinedReader {
 public:
  // The most runs not answered yet.
  static constexpr size_t kMaxInFlight = 256;
  // The name of the statement prepared on `conn`.
  static constexpr const char* kStatement = "kq_read";

  // Takes `conn`, open, with kStatement prepared, in pipeline mode and
  // non-blocking.
  PgPipelinedReader(PGconn* conn, std::chrono::milliseconds patience);
  ~PgPipelinedReader() override;
  PgPipelinedReader(const PgPipelinedReader&) = delete;
  PgPipelinedReader& operator=(const PgPipelinedReader&) = delete;

  int Socket() const override { return PQsocket(conn_); }
  bool Queue(const std::vector<Value>& params, Done done) override;
  void Flush() override;
  bool WantsWrite() const override { return write_pending_; }
  void Readable() override;
  void Fail(const Error& error) override;
  bool Broken() const override { return broken_; }
  size_t InFlight() const override { return runs_; }
  std::chrono::milliseconds Patience() const override { return patience_; }

 private:
  // What the server answers next, in order: a statement's results, for the
  // runs it serves, or a sync's. The last unsent_ are not sent yet.
  struct Expected {
    std::vector<Done> dones;  // none for a sync
    Result result;
    std::optional<Error> error;
    std::vector<std::optional<std::string>> params;  // the values it is sent with
  };
  // A run answered, to be completed once the reader is in order again.
  struct Completion {
    Done done;
    std::optional<Error> error;
    std::optional<std::vector<Value>> row;
  };
  // Breaks the reader; every run not answered fails with `error`.
  void FailAll(const Error& error, std::vector<Completion>& completed);
  static void Complete(std::vector<Completion>& completed);

  PGconn* conn_;
  std::chrono::milliseconds patience_;
  std::deque<Expected> expected_;
  size_t runs_ = 0;    // runs in expected_
  size_t unsent_ = 0;  // statements queued since the last sync, not sent yet
  bool broken_ = false;
  bool write_pending_ = false;
};

}  // namespace kq::pg
