/*
 * Sorts the program's arguments into a CommandLine and prints the help text. ParseCommandLine
 * makes one pass and does not ask whether a command or flag exists; unknown flags are refused
 * later, by Settings::Load. PrintUsage writes the fixed text and then one entry for each of
 * KnownSettings, so a setting added there shows in the help by itself.
 */
#include "cli/command_line.h"

#include <cstdlib>

#include "cli/settings.h"
#include "host/core/error.h"

namespace kq::cli {
namespace {

// Ends with the sentence that introduces the settings, because PrintUsage writes their list right
// after it. It is a raw string, so its line breaks and blanks are printed as they stand here.
constexpr const char* kUsage = R"(kq-counter - a visitor counter for a web site's home page

Usage:
  kq-counter init DIR [--first-day YYYY-MM-DD] [--config FILE]
      Makes the counter database DIR/KQ_Counter/derediz.mdb (counting starts
      today unless --first-day says otherwise) and, if DIR has none, a sample
      page DIR/index.html that shows the counter. Never overwrites a database.
      Without a database password setting it makes one and stores it in the
      config file, readable only by you (an existing config file must be
      private already: chmod 600).
  kq-counter serve DIR [--listen ADDR:PORT] [--threads N] [--config FILE]
                       [--SETTING VALUE ...]
      Serves the files of DIR over HTTP. Pages .html/.htm may hold
      <!--#include virtual="KQ_Counter/Default" --> to show the counter; the
      counter itself answers at <folder>/KQ_Counter/Default (as JSON at
      Default.json, as a badge at Default.svg, filled into a page by the
      script Default.js; ?peek=1 counts nobody) and its statistics page at
      <folder>/KQ_Counter/Default?WCI=VIEW (Default.json?WCI=VIEW: as JSON). Refuses to
      start unless the password opens every counter database of DIR and this
      user can write each one and its folder. SIGHUP reads the settings again
      and puts trusted_proxies, statistics_allow, embed_origins, the credit_*
      settings, visitor_addresses, session_timeout and the log settings in force (the
      others wait for a restart; a config file that fails to load changes
      nothing), and opens the log files again, for log rotation. SIGTERM or
      SIGINT stops it once the requests in flight are answered.
  kq-counter backup DIR DEST [--config FILE]
      Copies DIR/KQ_Counter/derediz.mdb, as one consistent moment of it, to the
      new file DEST (mode 0600, never overwritten), encrypted with the same
      password. Safe while the server runs. (The sqlcipher shell's .backup
      writes a plaintext copy: do not use it.)
  kq-counter export DIR [--config FILE]
      Writes DIR's page row and visitor rows as JSON to standard output.
  kq-counter import DIR FILE [--config FILE]
      Sets the page row of DIR's database (made by init) from FILE, written by
      export (FILE "-" is standard input), and replaces its visitor rows with
      the file's, all in one transaction; a wrong value changes nothing.
  kq-counter rekey DIR [--config FILE]
      Gives every counter database of DIR (and below) a new password, read
      from KQ_COUNTER_NEW_DB_PASSWORD, else asked for on the terminal, else the
      first line of standard input. Stop the server first; then set
      db_password to the new password.
  kq-counter copy-to-postgres DIR [--config FILE]
      With database_url set: copies every counter database file of the site
      DIR (DIR/KQ_Counter/derediz.mdb and those of the folders below it)
      exactly into its schema of the PostgreSQL database, made when missing;
      refuses, copying nothing, when any of those schemas has rows already.
      Stop the servers first, and serve with database_url from then on.
  kq-counter --help | --version

With database_url set (a libpq URI, from the environment or the config file
only), every counter's database is a schema of that PostgreSQL database, for
several servers on one count: init makes the schema (refusing one that
exists), serve counts there, and the day and time of day come from the
database server's clock in time_zone; backup, export, import and rekey work
on database files only (use pg_dump). db_password is not used then.

Settings (flag --name, environment KQ_COUNTER_NAME, or "name = value" in the
config file, in that order of precedence; the config file is --config, else
KQ_COUNTER_CONFIG, else ~/.config/kq-counter/kq-counter.conf; a config file
holding db_password that group or others can read is refused (but for one of
root's in a group not root's that others cannot read, as the installed
root:kq-counter 0640), and so are a --config FILE that does not exist (but for
init, which may make it) and a setting given twice in the file; a
KQ_COUNTER_* variable that names no setting is warned about):
)";

}  // namespace

// Returns a copy, because the text getenv points to belongs to the environment and may change with
// it. A variable set to nothing gives an empty string, not nullopt, and so still counts as set.
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void PrintUsage(std::FILE* out) {
  std::fputs(kUsage, out);
  for (const auto& key : KnownSettings()) {
    // Names are padded to 28 columns to line up the help texts. The longest, such as
    // max_connections_per_address, have 27 characters; one of more than 28 would push its help to
    // the right.
    std::fprintf(out, "  %-28s %s%s\n", std::string(key.name).c_str(),
                 std::string(key.help).c_str(),
                 key.secret ? " (environment or config file only)" : "");
  }
}

// For example, "serve site --threads 4 --reuse-port=on" gives the command serve, the dir site,
// args holding just site, and the flags threads = 4 and reuse_port = on. Flags and positional
// arguments may be mixed in any order.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Two dashes make a flag, so a lone "-", which import takes for standard input, stays
    // positional.
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    // Split at the first '=', so a value may itself hold more of them. This form can also give an
    // empty value, as "--time-zone=" does.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even when it begins with dashes; moving i on
      // keeps the loop from reading it a second time.
      value = argv[++i];
    } else {
      throw Error(ErrorCode::kConfig, "flags", "--" + name + " needs a value");
    }
    // Done after the split, so that dashes in the value are kept and just the name changes, to the
    // spelling KnownSettings uses.
    for (char& c : name) c = c == '-' ? '_' : c;
    // A flag given twice keeps its last value, unlike a setting given twice in the config file,
    // which is an error.
    cl.flags[name] = value;
  }
  // Both elements read below must exist, so this test has to come first.
  if (positional.size() < 2) {
    throw Error(ErrorCode::kConfig, "flags",
                "expected a command and a folder; see kq-counter --help");
  }
  cl.command = positional[0];
  cl.dir = positional[1];
  // Skips the command alone: "backup site copy" gives args {site, copy}, so args[0] is the same as
  // dir.
  cl.args.assign(positional.begin() + 1, positional.end());
  return cl;
}

}  // namespace kq::cli
