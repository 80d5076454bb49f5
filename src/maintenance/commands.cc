/*
 * Runs the maintenance commands that work on encrypted counter database files: copying one,
 * writing its rows out, replacing them and changing the password. Maintain loads the settings,
 * refuses them when they name PostgreSQL, builds a Context and hands it to the one function that
 * the command names. Each of those checks its arguments and finds its files before it changes
 * anything, and failures travel as exceptions to main, which turns them into an exit status. The
 * two that write also hold exclusive locks on the folders concerned until they return.
 */
#include "maintenance/commands.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "checks/counter_files.h"
#include "cli/engine_settings.h"
#include "cli/settings.h"
#include "host/core/error.h"
#include "host/files/database_files.h"
#include "host/files/serving_locks.h"
#include "host/sqlcipher/maintenance.h"
#include "maintenance/counter_transfer.h"
#include "maintenance/last_counts_files.h"

namespace kq::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr char kNewPasswordVariable[] = "KQ_COUNTER_NEW_DB_PASSWORD";

void ExpectArgs(const std::vector<std::string>& args, size_t count, const char* usage) {
  if (args.size() != count) {
    throw Error(ErrorCode::kConfig, "flags",
                std::string("usage: kq-counter ") + usage + "; see kq-counter --help");
  }
}

// The counter database of one folder, which must exist.
fs::path DatabaseOf(const std::string& dir) {
  fs::path file = checks::DatabaseFileOf(dir);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw Error(ErrorCode::kNotFound, "database",
                "no counter database " + file.string() + " (kq-counter init makes one)");
  }
  return file;
}

// The name "-" means standard input. Empty input gives an empty string, which is left to the
// parser to judge.
std::string ReadAll(const std::string& name) {
  std::stringstream text;
  if (name == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(name, std::ios::binary);
    if (!in) throw Error(ErrorCode::kConfig, "import", "cannot read " + name);
    text << in.rdbuf();
  }
  return text.str();
}

// One line from the terminal without echoing it.
std::string Prompt(const char* question) {
  std::cerr << question << std::flush;
  termios saved{};
  // On input that is not a terminal tcgetattr fails, and the line is read with no mode changed or
  // restored.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The Enter key was not echoed either, so the line is ended here.
  std::cerr << "\n";
  return line;
}

// From KQ_COUNTER_NEW_DB_PASSWORD, else asked twice on a terminal, else the
// first line of standard input; never from the command line.
std::string NewPassword() {
  // A variable set to nothing still counts, so no question follows and the CheckPassword call in
  // Rekey gets the empty text.
  if (const char* v = std::getenv(kNewPasswordVariable); v != nullptr) return v;
  if (::isatty(STDIN_FILENO)) {
    std::string first = Prompt("new database password: ");
    if (Prompt("the same again: ") != first) {
      throw Error(ErrorCode::kConfig, "rekey", "the two passwords differ; nothing was changed");
    }
    return first;
  }
  std::string line;
  std::getline(std::cin, line);
  // getline removes the line feed only; a line ending in CR LF would leave the CR in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Where the password in force is set, for the advice after a rekey.
std::string PasswordSource(const Settings& settings) {
  if (std::getenv("KQ_COUNTER_DB_PASSWORD") != nullptr) {
    return "the environment variable KQ_COUNTER_DB_PASSWORD";
  }
  return "db_password in " + settings.config_path().string();
}

}  // namespace

int Backup(const Context& context, const std::vector<std::string>& args) {
  ExpectArgs(args, 2, "backup DIR DEST");
  const fs::path file = DatabaseOf(args[0]);
  // The files of the latest counts go beside the copy, as DEST.NAME.
  std::vector<std::pair<fs::path, fs::path>> kept;
  for (const std::string& name : LastCountsNames()) {
    const fs::path from = file.parent_path() / name;
    const fs::path to = args[1] + "." + name;
    std::error_code ec;
    // An existing DEST is refused by the backup itself.
    if (!fs::exists(args[1], ec) && (fs::exists(to, ec) || fs::is_symlink(to, ec))) {
      // exists follows links, so is_symlink is needed to notice one whose target is gone.
      throw Error(ErrorCode::kConfig, "backup",
                  to.string() + " exists already; nothing was copied");
    }
    // Gathered first and copied after the database, so a name clash on any of them stops the
    // command with nothing written.
    if (fs::is_regular_file(from, ec)) kept.emplace_back(from, to);
  }
  sqlcipher::BackupDatabase(file.string(), context.password, args[1], context.busy_timeout);
  std::cout << "backed up " << file.string() << " to " << args[1]
            << " (encrypted with the database password, readable only by you)\n";
  for (const auto& [from, to] : kept) {
    // Without an overwrite option copy_file throws if the target has appeared since the check; the
    // database copy is then already made.
    fs::copy_file(from, to);
    std::cout << "copied " << from.string() << " to " << to.string() << "\n";
  }
  return 0;
}

int Export(const Context& context, const std::vector<std::string>& args) {
  ExpectArgs(args, 1, "export DIR");
  // The whole text is built before the first byte is printed, so a failed export leaves standard
  // output empty. The flush brings a write error, such as a full disk, to light for the status
  // below.
  std::cout << ExportCounter(*context.engine, DatabaseOf(args[0]), context.password) << std::flush;
  return std::cout ? 0 : 1;
}

int Import(const Context& context, const std::vector<std::string>& args) {
  ExpectArgs(args, 2, "import DIR FILE");
  const fs::path file = DatabaseOf(args[0]);
  const CounterRows rows = ParseCounterRows(ReadAll(args[1]), args[1]);
  // Taken after the file has parsed, and held to the end of the function so that the last counts
  // are written under it too.
  const serving_locks::Exclusive alone(file.parent_path().string(), "import");
  ImportCounter(*context.engine, file, context.password, rows);
  Value today, total;
  // A name missing from the file leaves its Value as constructed; the names must match in upper
  // case.
  for (const auto& [name, value] : rows.page) {
    if (name == "TODAY") today = value;
    if (name == "TOTAL") total = value;
  }
  WriteLastCounts(context.settings, file.parent_path(), today, total);
  std::cout << "set the page row of " << file.string() << " from " << args[1]
            << " and replaced its visitor rows with the file's " << rows.visitors.size() << "\n";
  return 0;
}

int Rekey(const Context& context, const std::vector<std::string>& args) {
  ExpectArgs(args, 1, "rekey DIR");
  const auto files = checks::FindCounterDatabases(args[0]);
  if (files.empty()) {
    throw Error(ErrorCode::kNotFound, "rekey",
                "no counter database in " + args[0] + " or below it");
  }
  const std::string password = NewPassword();
  cli::CheckPassword(password, "the new password");
  if (password == context.password) {
    throw Error(ErrorCode::kConfig, "rekey",
                "the new password is the one in force; nothing changed");
  }
  std::vector<std::string> paths;
  std::vector<serving_locks::Exclusive> alone;
  paths.reserve(files.size());
  alone.reserve(files.size());
  // Every folder is locked before the first password changes. If one lock is refused, the
  // exception releases those already taken and no database has been touched.
  for (const auto& f : files) {
    paths.push_back(f.string());
    alone.emplace_back(f.parent_path().string(), "rekey");
  }
  sqlcipher::RekeyDatabases(paths, context.password, password, context.busy_timeout);

  std::cout << "changed the password of " << paths.size() << " counter database"
            << (paths.size() == 1 ? "" : "s") << ":\n";
  for (const auto& p : paths) std::cout << "  " << p << "\n";
  std::cout << "now set the db_password setting to the new password (it is now "
            << PasswordSource(context.settings)
            << ") and start the server again: with the old one it opens none of them\n";
  return 0;
}

int Maintain(const cli::CommandLine& cl) {
  const Settings settings = Settings::Load(cl.flags, cli::GetEnv);
  if (cli::UsesPostgres(settings)) {
    throw Error(ErrorCode::kConfig, cl.command,
                cl.command +
                    " works on database files; with database_url set the counts are in "
                    "PostgreSQL (pg_dump backs them up)");
  }
  const auto options = cli::EngineOptions(settings);
  // Context refers to settings, which therefore has to outlive it.
  const Context context{settings, cli::RequirePassword(settings),
                        std::make_shared<sqlcipher::SqlCipherEngine>(options),
                        options.busy_timeout};
  if (cl.command == "backup") return Backup(context, cl.args);
  if (cl.command == "export") return Export(context, cl.args);
  if (cl.command == "import") return Import(context, cl.args);
  // Anything but the three names above ends up here, so callers pass only the four commands that
  // main lists.
  return Rekey(context, cl.args);
}

}  // namespace kq::maintenance
