// The commands of kq-counter other than serve. backup and export are safe
// while a server runs on the same files; import and rekey, which write, are
// refused while any server serves a counter they would change
// (host/files/serving_locks.h):
//
//   init DIR          DIR/KQ_Counter/derediz.mdb (or, with database_url, the
//                     folder's schema) and a sample page; never overwrites
//   copy-to-postgres DIR  every counter database file of the site into its
//                     PostgreSQL schema
//   backup DIR DEST   an encrypted copy of DIR's counter database
//   export DIR        DIR's page row and visitor rows as JSON on stdout
//   import DIR FILE   DIR's page row and visitor rows set from such a file
//   rekey DIR         a new password for every counter database of the site
//                     DIR (they share the one db_password setting)
//
// DIR is a folder whose counter database is DIR/KQ_Counter/derediz.mdb, as
// init makes it; rekey and copy-to-postgres take every counter database of
// the site at DIR, DIR's own included.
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

#include "cli/command_line.h"
#include "cli/settings.h"
#include "host/engine/engine.h"

namespace kq::maintenance {

// What every command needs: the settings, the database password and the
// engine built from the settings.
struct Context {
  const Settings& settings;
  std::string password;
  std::shared_ptr<ado::Engine> engine;
  std::chrono::milliseconds busy_timeout;
};

// The command's exit status; Error for a failure.
int Backup(const Context& context, const std::vector<std::string>& args);
int Export(const Context& context, const std::vector<std::string>& args);
int Import(const Context& context, const std::vector<std::string>& args);
int Rekey(const Context& context, const std::vector<std::string>& args);

// init, copy-to-postgres, and backup, export, import and rekey with the
// settings and the file engine they name (Error(kConfig) with database_url).
int Init(const cli::CommandLine& command_line);
int CopyToPostgres(const cli::CommandLine& command_line);
int Maintain(const cli::CommandLine& command_line);

}  // namespace kq::maintenance
