// SqlCipherEngine::CreateDatabase: a new database file, made only when no
// file of that name exists (O_EXCL), readable by its owner only, keyed with
// the passphrase, in WAL mode, with the schema and the initial content written
// in one transaction. On any failure the half-made file is removed.
#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/sqlcipher/sqlcipher_connection.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "host/sqlcipher/sqlite_error.h"

namespace kq::sqlcipher {
namespace {

void Exec(sqlite3* db, const char* sql, const std::string& what) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc, db, what);
}

void Fill(const std::string& path, const std::string& password, std::string_view schema_sql,
          std::string_view initial_sql, Date first_day) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  if (rc != SQLITE_OK) throw SqliteError(rc, db, "creating " + path);
  rc = sqlite3_key(db, password.data(), static_cast<int>(password.size()));
  if (rc != SQLITE_OK) throw SqliteError(rc, db, "keying " + path);
  Exec(db, "PRAGMA journal_mode=WAL", "creating " + path);
  Exec(db, "BEGIN IMMEDIATE", "creating " + path);
  RunScript(db, schema_sql, std::nullopt, "running the schema script on " + path);
  RunScript(db, initial_sql, first_day, "running the initial-content script on " + path);
  Exec(db, "COMMIT", "creating " + path);
  rc = sqlite3_close(db);
  if (rc != SQLITE_OK) throw SqliteError(rc, db, "closing " + path);
  db = nullptr;
}

}  // namespace

void SqlCipherEngine::CreateDatabase(const std::string& path, const std::string& password,
                                     std::string_view schema_sql, std::string_view initial_sql,
                                     Date first_day) {
  // The one descriptor of a database file not opened by the library: it makes
  // the file, so no connection of this process can hold a lock on it that
  // closing the descriptor would drop, and it is closed before the first one
  // opens. The library gives the -wal and -shm files the same mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      throw Error(ErrorCode::kConfig, "database", "database file " + path + " already exists");
    }
    throw Error(ErrorCode::kHost, "database",
                "cannot create database file " + path + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    Fill(path, password, schema_sql, initial_sql, first_day);
  } catch (...) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
    throw;
  }
}

}  // namespace kq::sqlcipher
