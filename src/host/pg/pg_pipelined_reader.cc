/*
 * Sends prepared reads down one libpq connection in pipeline mode and hands each answer to its
 * callback. Queue adds a run and Flush closes the batch with a sync; both append to expected_,
 * which mirrors the order in which the server answers, and Readable consumes answers from its
 * front. A failed send only sets broken_: the runs still in expected_ then wait for Fail.
 * Callbacks run last, when expected_ is settled, so one that calls back into the reader finds it
 * consistent.
 */
#include "host/pg/pg_pipelined_reader.h"

#include <cstring>
#include <string>
#include <utility>

namespace kq::pg {

PgPipelinedReader::PgPipelinedReader(PGconn* conn, std::chrono::milliseconds patience)
    : conn_(conn), patience_(patience) {}

// Runs still in expected_ are dropped without their callbacks being called.
PgPipelinedReader::~PgPipelinedReader() { PQfinish(conn_); }

// When this returns false, `done` is not called, so the caller still has to answer that run. A
// parameter without a text form refuses this run alone; a failed send breaks the reader.
bool PgPipelinedReader::Queue(const std::vector<Value>& params, Done done) {
  if (broken_ || runs_ >= kMaxInFlight) return false;
  std::vector<std::optional<std::string>> texts;
  texts.reserve(params.size());
  try {
    for (const Value& value : params) texts.push_back(ParamText(value));
  } catch (const Error&) {
    return false;
  }
  std::vector<const char*> values;
  values.reserve(texts.size());
  // The pointers borrow from `texts`, which is complete by now and outlives the send; nullptr
  // sends SQL NULL.
  for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
  if (PQsendQueryPrepared(conn_, kStatement, static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, 0) != 1) {
    broken_ = true;
    return false;
  }
  expected_.push_back(Expected{std::move(done), nullptr, std::nullopt});
  ++runs_;
  ++unsynced_;
  return true;
}

void PgPipelinedReader::Flush() {
  if (broken_) return;
  if (unsynced_ > 0) {
    // Also pushes what it can of the output to the server.
    if (PQpipelineSync(conn_) != 1) {
      broken_ = true;
      return;
    }
    // An entry without a callback stands for the sync: three runs and a Flush leave four entries.
    expected_.push_back(Expected{});
    unsynced_ = 0;
  }
  // A return of 1 means output is left over; WantsWrite then asks for another Flush once the
  // socket takes more.
  const int flushed = PQflush(conn_);
  if (flushed < 0) broken_ = true;
  write_pending_ = flushed == 1;
}

void PgPipelinedReader::Readable() {
  std::vector<Completion> completed;
  if (!broken_ && PQconsumeInput(conn_) != 1) {
    FailAll(PgError(conn_, nullptr, "reading from the PostgreSQL server"), completed);
  }
  // The server may wait for the rest of what is being sent before it answers.
  if (!broken_ && write_pending_) Flush();
  // PQgetResult would block while PQisBusy is 1, so the loop stops there and resumes at the next
  // call.
  while (!broken_ && !expected_.empty() && PQisBusy(conn_) == 0) {
    Result r(PQgetResult(conn_));
    Expected& next = expected_.front();
    if (!next.done) {
      // A sync: the end of a send's runs.
      if (r == nullptr || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        FailAll(Error(ErrorCode::kBusy, "PostgreSQL", "the server's answers are out of order"),
                completed);
        break;
      }
      expected_.pop_front();
      continue;
    }
    // A null result ends each run, whereas a sync gives one result and no null after it.
    if (r == nullptr) {
      // The end of a run's results.
      Completion done{std::move(next.done), std::move(next.error), std::nullopt};
      if (!done.error) {
        if (next.result == nullptr) {
          done.error = Error(ErrorCode::kBusy, "PostgreSQL", "a read got no answer");
        } else if (PQntuples(next.result.get()) > 0) {
          std::vector<Value> row;
          const int columns = PQnfields(next.result.get());
          row.reserve(static_cast<size_t>(columns));
          for (int i = 0; i < columns; ++i) row.push_back(ColumnValue(next.result.get(), 0, i));
          done.row = std::move(row);
        }
      }
      completed.push_back(std::move(done));
      expected_.pop_front();
      --runs_;
      continue;
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_TUPLES_OK:
        if (next.result == nullptr && !next.error) next.result = std::move(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        if (!next.error) {
          next.error = Error(ErrorCode::kBusy, "PostgreSQL", "a read sent before this one failed");
        }
        break;
      default: {
        if (!next.error) next.error = PgError(conn_, r.get(), "reading the page row");
        // The server ends the session after a fatal error (it shuts down, or
        // the backend was terminated): nothing more comes on it.
        const char* severity = PQresultErrorField(r.get(), PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr &&
            (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
          // This empties expected_, so `next` must not be used afterwards; broken_ ends the loop.
          FailAll(*next.error, completed);
        }
        break;
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      FailAll(PgError(conn_, nullptr, "reading from the PostgreSQL server"), completed);
    }
  }
  if (!broken_ && PQstatus(conn_) != CONNECTION_OK) {
    FailAll(PgError(conn_, nullptr, "reading from the PostgreSQL server"), completed);
  }
  Complete(completed);
}

void PgPipelinedReader::Fail(const Error& error) {
  std::vector<Completion> completed;
  FailAll(error, completed);
  Complete(completed);
}

void PgPipelinedReader::FailAll(const Error& error, std::vector<Completion>& completed) {
  broken_ = true;
  write_pending_ = false;
  for (Expected& next : expected_) {
    if (next.done) completed.push_back(Completion{std::move(next.done), error, std::nullopt});
  }
  // Cleared only after the loop, because `error` may live in the front entry (Readable passes
  // *next.error).
  expected_.clear();
  runs_ = 0;
  unsynced_ = 0;
}

void PgPipelinedReader::Complete(std::vector<Completion>& completed) {
  for (Completion& done : completed) {
    if (done.error) {
      done.done(&*done.error, nullptr);
    } else {
      // A query that found no row calls done(nullptr, nullptr), which is not an error.
      done.done(nullptr, done.row ? &*done.row : nullptr);
    }
  }
}

}  // namespace kq::pg
