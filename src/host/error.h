// The one error type of the counter. Every failure that ends a handler is
// thrown as an Error and caught once, by the host's dispatcher, which turns it
// into the error response. Messages never carry a password or a connection text.
#pragma once

#include <stdexcept>
#include <string>

namespace kq {

enum class ErrorCode {
  kInvalidArgument,  // a value of the wrong kind or out of range
  kTypeMismatch,     // two values that cannot be compared or combined
  kDivisionByZero,
  kNoCurrentRow,   // a field read or write with no current row (EOF, closed)
  kClosed,         // an operation on a closed or never-opened object
  kSyntax,         // an SQL text outside the accepted subset
  kNotFound,       // a missing database file, table or column
  kAccessDenied,   // a wrong password, or a file that is not a counter database
  kBusy,           // the database stayed locked by another writer
  kDatabase,       // any other failure of the database engine
  kConfig,         // a setting that cannot be used
  kHost,           // a failing host operation
  kNeedWriteLock,  // internal: a read-only unit of work attempted a write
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
