// Maintenance of counter database files that a running server may have open:
// an encrypted backup copy, and a change of password. Both reach the
// database files through SQLite only, keyed with the password itself as the
// sqlcipher tool keys them.
//
// BackupDatabase copies one database file into a new file DEST, encrypted
// with the same password (with a salt of its own), from one read transaction
// of the source: the copy is one consistent moment of it while a server goes
// on counting. DEST is made with O_EXCL, mode 0600, and never overwritten;
// the copy passes a quick_check, and a failed backup removes it. The copy is
// a plain rollback-journal file that needs no -wal beside it.
//
// RekeyDatabases changes the password of several files, all or none. Each is
// opened with the old password and locked exclusively first; a file whose
// lock another process keeps past `busy_timeout` is refused. Then each is
// re-encrypted; when one fails, those done already get the old password back
// (the error names any that could not). Each file is read back with the new
// password at the end.
//
// Errors: Error(kNotFound) for a missing file, kAccessDenied for a wrong
// password or a file that is not a counter database, kBusy for a file in use,
// kConfig for a DEST that exists, kDatabase or kHost otherwise. No message
// holds a password. Each call works on SQLite handles of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kq::sqlcipher {

void BackupDatabase(const std::string& path, const std::string& password, const std::string& dest,
                    std::chrono::milliseconds busy_timeout);

void RekeyDatabases(const std::vector<std::string>& paths, const std::string& old_password,
                    const std::string& new_password, std::chrono::milliseconds busy_timeout);

}  // namespace kq::sqlcipher
