// The counter databases of a site, and the check that the server can use
// every one of them before it starts.
//
// Finding reads folders only and never fails. A check refuses a counter with
// an Error naming its file and what is wrong: kNotFound for a missing file;
// kAccessDenied for a symlink, a file or folder this user cannot use, or a
// write that cannot begin; what the engine's open throws (kAccessDenied for
// a wrong password, kBusy when it finds no descriptor free). A check changes
// nothing. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/engine.h"

namespace kq::checks {

// The database file of the counter in a folder: FOLDER/KQ_Counter/derediz.mdb.
std::filesystem::path DatabaseFileOf(const std::filesystem::path& folder);

// The folder of a counter database (DatabaseFileOf(folder)) from the
// site's root, as the log and /healthz name it: "/", "/news".
std::string CounterFolderName(const std::filesystem::path& root, const std::filesystem::path& file);

// Every counter database of the site at `root` (the root's own included), in
// path order: each DatabaseFileOf(folder) that exists, for the root and each
// folder below it. Hidden folders (a name starting with ".") and the
// KQ_Counter folders themselves are not searched, symlinks are not followed,
// and folders that cannot be listed are passed over.
std::vector<std::filesystem::path> FindCounterDatabases(const std::filesystem::path& root);

// The same for a site whose databases are not files (PostgreSQL): each
// DatabaseFileOf(folder) of a folder that has a KQ_Counter folder, the path
// the connection text names for it.
std::vector<std::filesystem::path> FindCounterFolders(const std::filesystem::path& root);

// Refuses (Error, naming the file and what is wrong) a database that this
// process's user cannot read or write, whose folder it cannot write (the
// engine keeps its -wal and -shm files there), that the password does not
// open, or on which a write cannot begin (a read-only file system, say). A
// write lock held by another process is no refusal: that process is
// writing, and this one takes its turns once it serves. The check changes
// nothing. With `begin_write` false, no write begins (a file system mounted
// read-only still shows, in the access check), and the open, which reads
// the file's schema, is the last step: the check then never waits for a
// writer.
void CheckCounterDatabase(ado::Engine& engine, const std::filesystem::path& file,
                          const std::string& password, bool begin_write = true);

// CheckCounterDatabase for each file, on as many threads at once as the
// process may run on, in their order: each thread takes the next file until
// `until` has passed, having checked one at least, so the files checked are
// the first ones, all of them without `until`. Returns how many were
// checked; throws the refusal of the first file, in their order, that is
// refused.
size_t CheckCounterDatabases(
    ado::Engine& engine, const std::vector<std::filesystem::path>& files,
    const std::string& password,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

}  // namespace kq::checks
