// DatabaseFiles: the counter database files this process knows, so that
// nothing but the engine's file layer ever opens one of them, or the -wal,
// -shm or -journal beside one, under any name.
//
// POSIX record locks belong to a process and a file: any close of any
// descriptor of the file drops every lock the process holds on it, those of
// the engine's connections included, and another process may then take the
// file's write lock, or remove its -wal and -shm as left over, while the
// connections still write them. A hard link in the site (data.bin for
// KQ_Counter/derediz.mdb), or a database renamed out of its folder while it is
// open, gives the file a name that passes every check of a path. So every open
// of a file that may be such a name is preceded by IsDatabaseFile on an O_PATH
// descriptor's fstat (an O_PATH descriptor reads nothing, and closing it drops
// no lock), and refused when it is true.
//
// Known are the database files found at start-up and every file the engine
// opens (Know), by path; and the files the engine holds open now (Hold), by
// identity. IsDatabaseFile is true for a regular file that is one held open,
// and, when it has more than one name (st_nlink > 1: the only way another name
// reaches a file not held open), for one that is now the database, -wal, -shm
// or -journal of a known path: those are looked up at each such call, since a
// -wal and -shm come and go with the connections. A file with one name that is
// held by nothing is no database of this process, whatever it was once.
//
// One set per process, as the locks are. Thread-safe.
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
// it: one database file under two names would be two databases to the
// callers, and to the engine two -wal files and two sets of locks. The name
// that holds the file open keeps it; when none does, the one known first.
// Looked up at each call; only a file with more than one name (st_nlink > 1)
// can have one, so callers ask for such a file alone.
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
