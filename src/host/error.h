// Error: the one error type of the counter. Every failure is thrown as an
// Error, with a code saying what kind of failure it is and the object or
// operation that failed. Messages never carry a password, a key or a
// connection text, so they may be logged and shown as they are.
//
// Where an Error is caught. It ends what threw it, and everything up to the
// one place that answers for the whole operation:
//   - a request that runs a component: the host's component runner rolls the
//     unit of work back, logs one line naming the request and the error, and
//     answers 503 for kBusy, 500 for any other code. The handlers never
//     catch one. Whatever else a request throws is answered 500, with one log
//     line, by the server connection that read the request.
//   - a command (init, serve's start-up, backup, export, import, rekey):
//     main, which prints the message and exits with status 2.
// On the way, a few places catch one to finish their own part, then throw it
// on:
//   - the write batch (ado/write_batch.h): a failed commit of a batch is
//     thrown to every unit of work of the batch, each from its own Commit;
//   - Workspace::Commit: the first file that fails to commit stops the
//     commits; the files after it are rolled back, and its Error is thrown.
// And a few catch one and go on, because it is no failure of their caller:
//   - the known-visitor fast path: a read that fails is no answer, and the
//     request runs the handlers, which meet the failure themselves and report
//     it as above; a failure to remember a visitor leaves it unremembered;
//   - ado::ParseAccessLiteral: a text whose literal does not read is parsed
//     whole instead, and that parse reports the error;
//   - the start-up check of a counter file: kBusy taking the write lock means
//     another process is writing, so the file is writable; another Error
//     becomes kAccessDenied naming the file;
//   - settings: a list of addresses that does not read is thrown again as
//     kConfig naming its setting; on SIGHUP, settings that fail to load leave
//     the running ones in force and are logged.
#pragma once

#include <stdexcept>
#include <string>

namespace kq {

enum class ErrorCode {
  kInvalidArgument,  // a value of the wrong kind or out of range
  kTypeMismatch,     // two values that cannot be compared or combined
  kDivisionByZero,
  kNoCurrentRow,  // a field read or write with no current row (EOF, closed)
  kClosed,        // an operation on a closed or never-opened object
  kSyntax,        // an SQL text outside the accepted subset
  kNotFound,      // a missing database file, table or column
  kAccessDenied,  // a wrong password, or a file that is not a counter database
  kBusy,          // the database stayed locked by another writer
  kDatabase,      // any other failure of the database engine
  kConfig,        // a setting that cannot be used
  kHost,          // a failing host operation
  // A write in a kRead unit of work (ado/workspace.h), refused before it
  // reaches the engine. The host begins only the statistics page's items in
  // kRead, so this is a fault of a handler, answered as any other.
  kNeedWriteLock,
};

const char* ErrorCodeName(ErrorCode code);

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, std::string source, const std::string& message)
      : std::runtime_error(message), code_(code), source_(std::move(source)) {}

  ErrorCode code() const { return code_; }
  // The object or operation that failed, e.g. "Recordset.Open".
  const std::string& source() const { return source_; }

 private:
  ErrorCode code_;
  std::string source_;
};

}  // namespace kq
