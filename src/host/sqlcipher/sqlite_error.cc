/*
 * Turns a failed SQLite call into an Error, choosing its code by the low byte, so extended result
 * codes count as their primary one.
 */
#include "host/sqlcipher/sqlite_error.h"

namespace kq::sqlcipher {

Error SqliteError(int rc, sqlite3* db, const std::string& what) {
  ErrorCode code = ErrorCode::kDatabase;
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = ErrorCode::kBusy;
      break;
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = ErrorCode::kAccessDenied;
      break;
    case SQLITE_CANTOPEN:
      code = ErrorCode::kNotFound;
      break;
    default:
      break;
  }
  // The handle's message says more, but it is used only while the handle still reports this
  // failure.
  const char* text = db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)
                         ? sqlite3_errmsg(db)
                         : sqlite3_errstr(rc);
  return Error(code, "database", what + ": " + text);
}

}  // namespace kq::sqlcipher
