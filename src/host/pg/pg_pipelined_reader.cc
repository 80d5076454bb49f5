#include "host/pg/pg_pipelined_reader.h"

#include <cstring>
#include <string>
#include <utility>

namespace kq::pg {

PgPipelinedReader::PgPipelinedReader(PGconn* conn, std::chrono::milliseconds patience)
    : conn_(conn), patience_(patience) {}

// Runs still in expected_ are dropped without their callbacks being called.
PgPipelinedReader::~PgPipelinedReader() { PQfinish(conn_); }

bool PgPipelinedReader::Queue(const std::vector<Value>& params, Done done) {
  if (broken_ || runs_ >= kMaxInFlight) return false;
  std::vector<std::optional<std::string>> texts;
  texts.reserve(params.size());
  try {
    for (const Value& value : params) texts.push_back(ParamText(value));
  } catch (const Error&) {
    return false;
  }
  // A run queued since the last Flush with the same values is answered by
  // the same statement: nothing of either has gone to the server yet, so
  // that statement runs after both were queued, and reads what was
  // committed by then, as a run of its own would.
  for (size_t i = expected_.size() - unsent_; i < expected_.size(); ++i) {
    if (expected_[i].params == texts) {
      expected_[i].dones.push_back(std::move(done));
      ++runs_;
      return true;
    }
  }
  Expected run;
  run.dones.push_back(std::move(done));
  run.params = std::move(texts);
  expected_.push_back(std::move(run));
  ++runs_;
  ++unsent_;
  return true;
}

void PgPipelinedReader::Flush() {
  if (broken_) return;
  if (unsent_ > 0) {
    for (size_t i = expected_.size() - unsent_; i < expected_.size(); ++i) {
      std::vector<const char*> values;
      values.reserve(expected_[i].params.size());
      for (const auto& text : expected_[i].params) values.push_back(text ? text->c_str() : nullptr);
      if (PQsendQueryPrepared(conn_, kStatement, static_cast<int>(values.size()), values.data(),
                              nullptr, nullptr, 0) != 1) {
        broken_ = true;  // its runs fail with the others out (Readable, Fail)
        return;
      }
      --unsent_;
    }
    // Also pushes what it can of the output to the server.
    if (PQpipelineSync(conn_) != 1) {
      broken_ = true;
      return;
    }
    expected_.push_back(Expected{});
  }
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
  // Runs not sent yet (queued since the last Flush) have no answer coming.
  while (!broken_ && expected_.size() > unsent_ && PQisBusy(conn_) == 0) {
    Result r(PQgetResult(conn_));
    Expected& next = expected_.front();
    if (next.dones.empty()) {
      // A sync: the end of a send's runs.
      if (r == nullptr || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        FailAll(Error(ErrorCode::kBusy, "PostgreSQL", "the server's answers are out of order"),
                completed);
        break;
      }
      expected_.pop_front();
      continue;
    }
    if (r == nullptr) {
      // The end of a statement's results: the answer of each run it serves.
      std::optional<Error> error = std::move(next.error);
      std::optional<std::vector<Value>> row;
      if (!error) {
        if (next.result == nullptr) {
          error = Error(ErrorCode::kBusy, "PostgreSQL", "a read got no answer");
        } else if (PQntuples(next.result.get()) > 0) {
          const int columns = PQnfields(next.result.get());
          row.emplace();
          row->reserve(static_cast<size_t>(columns));
          for (int i = 0; i < columns; ++i) row->push_back(ColumnValue(next.result.get(), 0, i));
        }
      }
      for (Done& done : next.dones) completed.push_back(Completion{std::move(done), error, row});
      runs_ -= next.dones.size();
      expected_.pop_front();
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
    for (Done& done : next.dones)
      completed.push_back(Completion{std::move(done), error, std::nullopt});
  }
  expected_.clear();
  runs_ = 0;
  unsent_ = 0;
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
