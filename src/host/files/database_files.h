// DatabaseFiles: the counter database files this process knows, so that
// nothing but the engine's file layer ever opens one of them, or the -wal,
// -shm or -journal beside one, under any name (a hard link, a file renamed
// while open).
//
// Known are the database files found at start-up (Know) and every file the
// engine opens (Claim), by path; and the files the engine holds open now
// (Hold, Claim), by identity. IsDatabaseFile is true for a regular file that
// is one held open, and, when it has more than one name (st_nlink > 1), for
// one that is now the database, -wal, -shm or -journal of a known path,
// looked up at each call. A file with one name that is held by nothing is
// no database of this process, whatever it was once. Every open of a file
// that may be such a name is to ask IsDatabaseFile first, on the fstat of an
// O_PATH descriptor, and refuse the file when it is true.
//
// One set per process, never failing. Thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace kq::database_files {

// Remembers the database file at `path` (as the engine names it).
void Know(const std::string& path);

// Another known path at which the file is now, when this one may not open
// it (one file is opened under one name only): the name that holds the file
// open keeps it; when none does, the one known first. Looked up at each
// call; only a file with more than one name (st_nlink > 1) can have one, so
// callers ask for such a file alone.
std::optional<std::string> OtherName(const std::string& path, dev_t device, ino_t inode);

// Know and Hold at once, for the engine's open of the file at `path` (`st`
// its fstat): null, with `*other` set, when OtherName names another path,
// so that of two names opened at the same moment only one gets the file.
std::shared_ptr<const void> Claim(const std::string& path, const struct stat& st,
                                  std::string* other);

// Marks the file as held open at `path` for as long as the returned token
// lives.
std::shared_ptr<const void> Hold(const std::string& path, dev_t device, ino_t inode);

// True when the file `st` describes (fstat of a descriptor) is a known
// database file or one of its side files (see above).
bool IsDatabaseFile(const struct stat& st);

}  // namespace kq::database_files
