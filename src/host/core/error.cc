/*
 * Maps an ErrorCode to a short fixed phrase; the phrases are string literals, so the pointer stays
 * valid and the caller frees nothing.
 */
#include "host/core/error.h"

namespace kq {

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kTypeMismatch:
      return "type mismatch";
    case ErrorCode::kDivisionByZero:
      return "division by zero";
    case ErrorCode::kNoCurrentRow:
      return "no current row";
    case ErrorCode::kClosed:
      return "object closed";
    case ErrorCode::kSyntax:
      return "syntax error";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kAccessDenied:
      return "access denied";
    case ErrorCode::kBusy:
      return "database busy";
    case ErrorCode::kDatabase:
      return "database error";
    case ErrorCode::kConfig:
      return "configuration error";
    case ErrorCode::kHost:
      return "host error";
    case ErrorCode::kNeedWriteLock:
      return "write lock needed";
  }
  // The switch has no default label, so a compiler that checks enum switches can report a new code
  // without a phrase; a value outside the enumerators ends here.
  return "error";
}

}  // namespace kq
