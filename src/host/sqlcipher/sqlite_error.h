// SqliteError: the one place where an SQLite result code becomes a kq::Error.
//   SQLITE_BUSY, SQLITE_LOCKED   -> kBusy (a lock stayed taken past the timeout)
//   SQLITE_NOTADB                -> kAccessDenied (wrong key or foreign file)
//   SQLITE_PERM, SQLITE_AUTH     -> kAccessDenied
//   SQLITE_CANTOPEN              -> kNotFound
//   anything else                -> kDatabase
// The message is `what`, then SQLite's text for the failure. Neither the key
// nor a bound value ever reaches it: the engine's SQL holds only names.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <string>

#include "host/core/error.h"

namespace kq::sqlcipher {

Error SqliteError(int rc, sqlite3* db, const std::string& what);

}  // namespace kq::sqlcipher
