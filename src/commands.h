// The maintenance commands of kq-counter. backup and export are safe while a
// server runs on the same files; import and rekey, which write, are refused
// while any server serves a counter they would change (serving_locks.h):
//
//   backup DIR DEST   an encrypted copy of DIR's counter database
//   export DIR        DIR's page row and visitor rows as JSON on stdout
//   import DIR FILE   DIR's page row and visitor rows set from such a file
//   rekey DIR         a new password for every counter database of the site
//                     DIR (they share the one db_password setting)
//
// and the start-up check of serve. DIR is a folder whose counter database is
// DIR/KQ_Counter/derediz.mdb, as init makes it; rekey and the start-up check
// take every counter database of the site at DIR, DIR's own included.
//
// A command runs on the caller's thread and reports a failure as an Error
// (main prints it and exits with status 2): bad arguments are kConfig, a
// missing database kNotFound, a counter being served kBusy; nothing is
// changed then.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "db/background_check.h"
#include "host/ado/engine.h"
#include "host/settings.h"

namespace kq::commands {

// What every command needs: the settings, the database password and the
// engine built from the settings.
struct Context {
  const Settings& settings;
  std::string password;
  std::shared_ptr<ado::Engine> engine;
  std::chrono::milliseconds busy_timeout;
};

// A password that the connection text can carry unchanged; Error(kConfig)
// naming `setting` otherwise.
void CheckPassword(const std::string& password, const std::string& setting);

// The command's exit status; Error for a failure.
int Backup(const Context& context, const std::vector<std::string>& args);
int Export(const Context& context, const std::vector<std::string>& args);
int Import(const Context& context, const std::vector<std::string>& args);
int Rekey(const Context& context, const std::vector<std::string>& args);

// Refuses (Error) to serve a site with a counter database that the server
// cannot open with the password or write, or one that a command (rekey,
// import) is changing; the server holds each counter's serving lock from
// here on (serving_locks.h). The databases are checked in their order, on
// every CPU, for `bound` at most (each CPU's first one whatever the time):
// the ones left are the returned check's, to be checked in the background
// once the server listens (db::BackgroundCheck).
std::unique_ptr<db::BackgroundCheck> CheckSiteDatabases(std::shared_ptr<ado::Engine> engine,
                                                        const std::string& root,
                                                        const std::string& password,
                                                        std::chrono::milliseconds bound);

// The same for a site whose databases are schemas of a PostgreSQL database
// (`root` a real path): each folder with a KQ_Counter folder must have its
// schema, on which a write can begin. The number of counters.
size_t CheckSiteSchemas(ado::Engine& engine, const std::string& root);

}  // namespace kq::commands
