#include "host/sqlcipher/maintenance.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "host/core/error.h"
#include "host/sqlcipher/sqlite_error.h"

namespace kq::sqlcipher {
namespace {

// The database files are reached through SQLite only, never by open(2) and
// close(2) beside it: closing any descriptor of a file drops every POSIX
// lock the process holds on it, those of a server's connections included.

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

[[noreturn]] void WrongPassword(const std::string& path) {
  throw Error(ErrorCode::kAccessDenied, "database",
              "the database password is wrong, or " + path + " is not a counter database");
}

// Turns a failure of a statement on the file into an Error: a wrong key and a
// lock held elsewhere get messages of their own.
[[noreturn]] void Fail(int rc, sqlite3* db, const std::string& path, const std::string& what) {
  if ((rc & 0xff) == SQLITE_NOTADB) WrongPassword(path);
  throw SqliteError(rc, db, what + " " + path);
}

void Exec(sqlite3* db, const char* sql, const std::string& path, const std::string& what) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(rc, db, path, what);
}

// An existing database file, opened read-write (never created) and keyed
// with the password; nothing is read yet.
Db OpenKeyed(const std::string& path, const std::string& password,
             std::chrono::milliseconds busy_timeout) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error(ErrorCode::kNotFound, "database", "database file " + path + " does not exist");
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) throw SqliteError(rc, db.get(), "opening " + path);
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy_timeout.count()));
  const int key_rc = sqlite3_key(db.get(), password.data(), static_cast<int>(password.size()));
  if (key_rc != SQLITE_OK) throw SqliteError(key_rc, db.get(), "keying " + path);
  return db;
}

// The first read: refuses a wrong password or a foreign file.
void CheckReadable(sqlite3* db, const std::string& path) {
  Exec(db, "SELECT count(*) FROM sqlite_master", path, "reading");
}

void RemoveCopy(const std::string& dest) {
  for (const char* suffix : {"", "-journal"}) ::unlink((dest + suffix).c_str());
}

void Attach(sqlite3* db, const std::string& dest, const std::string& password) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS kq_backup KEY ?2", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, dest.data(), static_cast<int>(dest.size()), SQLITE_TRANSIENT);
    // Bound in place: SQLite keeps no copy of the password past the step.
    sqlite3_bind_text(stmt, 2, password.data(), static_cast<int>(password.size()), SQLITE_STATIC);
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) throw SqliteError(rc, db, "opening the backup copy " + dest);
}

// PRAGMA quick_check of the copy: "ok" or the first problem found.
void CheckCopy(sqlite3* db, const std::string& dest) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA kq_backup.quick_check", -1, &stmt, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) throw SqliteError(rc, db, "checking the backup copy " + dest);
  if (verdict != "ok") {
    throw Error(ErrorCode::kDatabase, "database",
                "the backup copy " + dest + " fails its check: " + verdict);
  }
}

}  // namespace

void BackupDatabase(const std::string& path, const std::string& password, const std::string& dest,
                    std::chrono::milliseconds busy_timeout) {
  Db db = OpenKeyed(path, password, busy_timeout);
  CheckReadable(db.get(), path);

  // No one else has the new file open, so a descriptor of it may come and go.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      throw Error(ErrorCode::kConfig, "backup",
                  dest + " exists already; a backup never overwrites a file");
    }
    throw Error(ErrorCode::kHost, "backup", "cannot create " + dest + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    Attach(db.get(), dest, password);
    // One read transaction: the export sees one moment of the source however
    // the server writes meanwhile (WAL readers do not block the writer).
    Exec(db.get(), "BEGIN", path, "backing up");
    Exec(db.get(), "SELECT sqlcipher_export('kq_backup')", path, "backing up");
    Exec(db.get(), "COMMIT", path, "backing up");
    CheckCopy(db.get(), dest);
    Exec(db.get(), "DETACH DATABASE kq_backup", path, "backing up");
    const int rc = sqlite3_close(db.get());
    if (rc != SQLITE_OK) throw SqliteError(rc, db.get(), "closing " + path);
    static_cast<void>(db.release());  // closed just now
  } catch (...) {
    db.reset();
    RemoveCopy(dest);
    throw;
  }
}

void RekeyDatabases(const std::vector<std::string>& paths, const std::string& old_password,
                    const std::string& new_password, std::chrono::milliseconds busy_timeout) {
  // First every file, opened with the old password and held exclusively, so
  // nothing changes unless every file can change.
  std::vector<Db> held;
  for (const auto& path : paths) {
    Db db = OpenKeyed(path, old_password, busy_timeout);
    // Set before the first read: the lock is then the whole file's, kept
    // until the handle closes, and a WAL file needs no shared memory.
    Exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE", path, "locking");
    const int rc = sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_BUSY) {
      throw Error(ErrorCode::kBusy, "rekey",
                  path +
                      " is in use by another process (a running server?); stop it first. "
                      "No password was changed");
    }
    if (rc != SQLITE_OK) Fail(rc, db.get(), path, "locking");
    CheckReadable(db.get(), path);
    Exec(db.get(), "COMMIT", path, "locking");
    held.push_back(std::move(db));
  }

  for (size_t i = 0; i < held.size(); ++i) {
    const int rc =
        sqlite3_rekey(held[i].get(), new_password.data(), static_cast<int>(new_password.size()));
    if (rc == SQLITE_OK) continue;
    std::string message =
        SqliteError(rc, held[i].get(), "changing the password of " + paths[i]).what();
    for (size_t j = 0; j < i; ++j) {
      if (sqlite3_rekey(held[j].get(), old_password.data(),
                        static_cast<int>(old_password.size())) != SQLITE_OK) {
        message += "; " + paths[j] + " could not get its old password back and has the new one";
      }
    }
    throw Error(ErrorCode::kDatabase, "rekey", message);
  }

  for (size_t i = 0; i < held.size(); ++i) {
    // The last connection folds the WAL into the file and removes it.
    const int rc = sqlite3_close(held[i].get());
    if (rc != SQLITE_OK) throw SqliteError(rc, held[i].get(), "closing " + paths[i]);
    static_cast<void>(held[i].release());  // closed just now
  }
  // Read back with the new password.
  for (const auto& path : paths)
    CheckReadable(OpenKeyed(path, new_password, busy_timeout).get(), path);
}

}  // namespace kq::sqlcipher
