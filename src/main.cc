// kq-counter: the visitor counter's command line.
//
//   kq-counter init DIR    makes DIR/KQ_Counter/derediz.mdb and a sample page
//   kq-counter serve DIR   serves DIR with its counters over HTTP
//   backup, export, import, rekey: maintenance (commands.h)
//
// main is the one place that picks the concrete parts: the SQLCipher engine,
// the system clock, the regional settings and the HTTP server.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "db/background_check.h"
#include "db/counter_copy.h"
#include "db/counter_database.h"
#include "db/counter_files.h"
#include "db/counter_health.h"
#include "db/schema.h"
#include "host/ado/engine.h"
#include "host/ado/provider.h"
#include "host/clock.h"
#include "host/error.h"
#include "host/net/serve.h"
#include "host/pg/pg_clock.h"
#include "host/pg/pg_engine.h"
#include "host/registry.h"
#include "host/settings.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "host/text/address_display.h"
#include "host/text/charset.h"
#include "host/web/log.h"
#include "pages/default.h"

namespace fs = std::filesystem;

namespace kq {
// The page init puts in a site that has none (deploy/site/index.html).
extern const char kSamplePage[];
}  // namespace kq

namespace {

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
      counter itself answers at <folder>/KQ_Counter/Default and its
      statistics page at <folder>/KQ_Counter/Default?WCI=VIEW. Refuses to
      start unless the password opens every counter database of DIR and this
      user can write each one and its folder. SIGHUP reads the settings again
      and puts trusted_proxies, statistics_allow, the credit_* settings,
      visitor_addresses, session_timeout and the log settings in force (the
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

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void PrintUsage(std::FILE* out) {
  std::fputs(kUsage, out);
  for (const auto& key : kq::KnownSettings()) {
    std::fprintf(out, "  %-28s %s%s\n", std::string(key.name).c_str(),
                 std::string(key.help).c_str(),
                 key.secret ? " (environment or config file only)" : "");
  }
}

struct CommandLine {
  std::string command;
  std::string dir;                // the first argument after the command
  std::vector<std::string> args;  // every argument after the command
  std::map<std::string, std::string> flags;
};

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw kq::Error(kq::ErrorCode::kConfig, "flags", "--" + name + " needs a value");
    }
    for (char& c : name) c = c == '-' ? '_' : c;
    cl.flags[name] = value;
  }
  if (positional.size() < 2) {
    throw kq::Error(kq::ErrorCode::kConfig, "flags",
                    "expected a command and a folder; see kq-counter --help");
  }
  cl.command = positional[0];
  cl.dir = positional[1];
  cl.args.assign(positional.begin() + 1, positional.end());
  return cl;
}

// 8 lower-case letters from the kernel's random source.
std::string GeneratePassword() {
  std::random_device random;  // /dev/urandom on Linux
  std::uniform_int_distribution<int> letter(0, 25);
  std::string password;
  for (int i = 0; i < 8; ++i) password += static_cast<char>('a' + letter(random));
  return password;
}

void CheckPassword(const std::string& password) {
  kq::commands::CheckPassword(password, "db_password");
}

// Stores a new password in the config file. A new file is made private
// (0600) from its first byte on; an existing one takes the password only when
// it is private already, so the password is never readable by others, not
// even for a moment.
void StorePassword(const fs::path& config, const std::string& password) {
  const auto refuse = [&config](const std::string& why) {
    throw kq::Error(kq::ErrorCode::kConfig, "init",
                    "cannot store the new database password in " + config.string() + ": " + why);
  };
  if (!config.parent_path().empty()) fs::create_directories(config.parent_path());
  std::string text;
  int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  struct stat st {};
  if (fd >= 0) {
    ::fchmod(fd, S_IRUSR | S_IWUSR);  // whatever the umask took away
    text = "# kq-counter settings\n";
  } else if (errno == EEXIST) {
    fd = ::open(config.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) refuse(std::strerror(errno));
    char last = '\n';
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      refuse("not a regular file");
    }
    if (!kq::IsPrivateMode(st.st_mode)) {
      ::close(fd);
      refuse("other users can read it; make it private with: chmod 600 " + config.string() +
             ", then run init again");
    }
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') text = "\n";
  } else {
    refuse(std::strerror(errno));
  }
  text += "db_password = " + password + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool stored = written == text.size() && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!stored) refuse(std::strerror(error));
}

kq::sqlcipher::SqlCipherOptions EngineOptions(const kq::Settings& s) {
  kq::sqlcipher::SqlCipherOptions options;
  options.busy_timeout = std::chrono::milliseconds(s.GetNumber("busy_timeout_ms", 5000, 0, 600000));
  const std::string sync = s.GetOr("synchronous", "FULL");
  if (sync != "FULL" && sync != "NORMAL") {
    throw kq::Error(kq::ErrorCode::kConfig, "synchronous", "synchronous must be FULL or NORMAL");
  }
  options.synchronous_full = sync == "FULL";
  return options;
}

// The path of the running binary, for commands to give back to the user.
std::string SelfPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("kq-counter") : self.string();
}

// The password that connection texts carry when the databases are schemas
// of a PostgreSQL database, where the URI's login is what counts.
constexpr const char* kUnusedPassword = "postgresql";
// With database_url, the default of `threads` per CPU the process may run on.
constexpr int kThreadsPerCpuOnPostgres = 2;

bool UsesPostgres(const kq::Settings& settings) {
  const auto url = settings.Get("database_url");
  return url && !url->empty();
}

// The PostgreSQL engine for the site at `dir`.
std::shared_ptr<kq::pg::PgEngine> MakePgEngine(const kq::Settings& settings,
                                               const std::string& dir) {
  kq::pg::PgOptions options;
  options.url = *settings.Get("database_url");
  std::error_code ec;
  options.site_root = fs::canonical(dir, ec).string();
  if (ec) {
    throw kq::Error(kq::ErrorCode::kConfig, "flags", "the folder " + dir + " does not exist");
  }
  options.busy_timeout =
      std::chrono::milliseconds(settings.GetNumber("busy_timeout_ms", 5000, 0, 600000));
  options.session_timeout = std::chrono::milliseconds(
      settings.GetNumber("database_session_timeout_ms", 2000, 100, 600000));
  options.time_zone = settings.GetOr("time_zone", "");
  return std::make_shared<kq::pg::PgEngine>(std::move(options));
}

// init with database_url: the KQ_Counter folder (where the counter answers)
// and the folder's schema.
int InitSchema(const CommandLine& cl, const kq::Settings& settings, kq::Date first_day) {
  const fs::path folder = fs::path(cl.dir) / "KQ_Counter";
  fs::create_directories(folder);
  auto engine = MakePgEngine(settings, cl.dir);
  const std::string path = kq::db::DatabaseFileOf(engine->options().site_root).string();
  const auto target = engine->TargetOf(path);
  engine->CreateDatabase(path, kUnusedPassword, kq::db::SchemaSql(), kq::db::InitialSql(),
                         first_day);
  const fs::path sample = fs::path(cl.dir) / "index.html";
  if (!fs::exists(sample)) std::ofstream(sample) << kq::kSamplePage;
  std::cout << "made the counter schema " << target.schema << " (the folder " << target.folder
            << ") in " << engine->redacted_url() << "\n";
  std::cout << "serve it with: " << SelfPath() << " serve " << cl.dir << "\n";
  return 0;
}

int Init(const CommandLine& cl) {
  std::map<std::string, std::string> flags = cl.flags;
  std::optional<std::string> first_day_text;
  if (auto it = flags.find("first_day"); it != flags.end()) {
    first_day_text = it->second;
    flags.erase(it);
  }
  const kq::Settings settings = kq::Settings::Load(flags, GetEnv, /*config_may_be_new=*/true);

  kq::Date first_day = kq::SystemClock().Read().date;
  if (first_day_text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(first_day_text->c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3 ||
        !kq::IsValidYmd(y, m, d)) {
      throw kq::Error(kq::ErrorCode::kConfig, "first_day", "--first-day must be YYYY-MM-DD");
    }
    first_day = kq::Date::FromYmd(y, m, d);
  }

  if (UsesPostgres(settings)) return InitSchema(cl, settings, first_day);

  std::string password;
  bool generated = false;
  if (auto p = settings.Get("db_password")) {
    password = *p;
  } else {
    password = GeneratePassword();
    generated = true;
  }
  CheckPassword(password);

  const fs::path folder = fs::path(cl.dir) / "KQ_Counter";
  const fs::path file = folder / std::string(kq::db::kDatabaseFileName);
  if (fs::exists(file)) {
    throw kq::Error(kq::ErrorCode::kConfig, "init",
                    file.string() + " exists already; it is never overwritten");
  }
  auto engine = std::make_shared<kq::sqlcipher::SqlCipherEngine>(EngineOptions(settings));
  // The password is stored before the database exists: no database is ever
  // left behind whose password was not kept.
  if (generated) StorePassword(settings.config_path(), password);
  fs::create_directories(folder);
  engine->CreateDatabase(file.string(), password, kq::db::SchemaSql(), kq::db::InitialSql(),
                         first_day);

  const fs::path sample = fs::path(cl.dir) / "index.html";
  if (!fs::exists(sample)) std::ofstream(sample) << kq::kSamplePage;

  std::cout << "made the counter database " << file.string() << "\n";
  if (generated) {
    std::cout << "made a database password and stored it in " << settings.config_path().string()
              << " (readable only by you)\n";
  }
  std::cout << "serve it with: " << SelfPath() << " serve " << cl.dir << "\n";
  return 0;
}

std::string RequirePassword(const kq::Settings& settings) {
  const auto password = settings.Get("db_password");
  if (!password) {
    throw kq::Error(kq::ErrorCode::kConfig, "db_password",
                    "no database password: set KQ_COUNTER_DB_PASSWORD or db_password in " +
                        settings.config_path().string());
  }
  CheckPassword(*password);
  return *password;
}

// copy-to-postgres DIR: every database file of the site into its schema.
int CopyToPostgres(const CommandLine& cl) {
  const kq::Settings settings = kq::Settings::Load(cl.flags, GetEnv);
  if (cl.args.size() != 1) {
    throw kq::Error(kq::ErrorCode::kConfig, "flags",
                    "usage: kq-counter copy-to-postgres DIR; see kq-counter --help");
  }
  if (!UsesPostgres(settings)) {
    throw kq::Error(kq::ErrorCode::kConfig, "database_url",
                    "copy-to-postgres needs database_url (KQ_COUNTER_DATABASE_URL or the config "
                    "file): the PostgreSQL database to copy into");
  }
  const std::string password = RequirePassword(settings);
  auto files_engine = std::make_shared<kq::sqlcipher::SqlCipherEngine>(EngineOptions(settings));
  auto engine = MakePgEngine(settings, cl.dir);
  const auto files = kq::db::FindCounterDatabases(engine->options().site_root);
  if (files.empty()) {
    throw kq::Error(kq::ErrorCode::kNotFound, "copy-to-postgres",
                    "no counter database file in " + cl.dir + " or below it");
  }
  // Every source opens and every target is empty before anything is copied.
  struct Pair {
    std::string file;
    kq::pg::PgEngine::Target target;
    std::unique_ptr<kq::ado::EngineConnection> from, to;
  };
  std::vector<Pair> pairs;
  for (const auto& file : files) {
    Pair pair{file.string(), engine->TargetOf(file.string()), nullptr, nullptr};
    pair.from = files_engine->Connect(pair.file, password);
    try {
      pair.to = engine->Connect(pair.file, kUnusedPassword);
    } catch (const kq::Error& e) {
      if (e.code() != kq::ErrorCode::kNotFound) throw;
      engine->CreateDatabase(pair.file, kUnusedPassword, kq::db::SchemaSql(), "", kq::Date{});
      pair.to = engine->Connect(pair.file, kUnusedPassword);
    }
    pairs.push_back(std::move(pair));
  }
  for (auto& pair : pairs) {
    const size_t rows = kq::db::CopyCounter(*pair.from, *files_engine, *pair.to, *engine,
                                            "the schema " + pair.target.schema);
    std::cout << "copied " << rows << " rows of " << pair.file << " into the schema "
              << pair.target.schema << " (the folder " << pair.target.folder << ")\n";
  }
  std::cout << "now serve the site with database_url set\n";
  return 0;
}

int Maintain(const CommandLine& cl) {
  const kq::Settings settings = kq::Settings::Load(cl.flags, GetEnv);
  if (UsesPostgres(settings)) {
    throw kq::Error(kq::ErrorCode::kConfig, cl.command,
                    cl.command +
                        " works on database files; with database_url set the counts are in "
                        "PostgreSQL (pg_dump backs them up)");
  }
  const auto options = EngineOptions(settings);
  const kq::commands::Context context{settings, RequirePassword(settings),
                                      std::make_shared<kq::sqlcipher::SqlCipherEngine>(options),
                                      options.busy_timeout};
  if (cl.command == "backup") return kq::commands::Backup(context, cl.args);
  if (cl.command == "export") return kq::commands::Export(context, cl.args);
  if (cl.command == "import") return kq::commands::Import(context, cl.args);
  return kq::commands::Rekey(context, cl.args);
}

// What the statistics page shows beside the rows: read again on SIGHUP.
struct PageSettings {
  kq::pages::Credits credits;
  kq::AddressDisplay addresses;
};

PageSettings ReadPageSettings(const kq::Settings& settings) {
  kq::pages::Credits credits = kq::pages::DefaultCredits();
  credits.link_target = settings.GetOr("credit_link_target", credits.link_target);
  credits.link_text = settings.GetOr("credit_link_text", credits.link_text);
  credits.line = settings.GetOr("credit_line", credits.line);
  kq::pages::CheckCreditTarget(credits.link_target);
  const auto addresses = kq::ParseAddressDisplay(
      settings.GetChoice("visitor_addresses", {"full", "masked", "hidden"}));
  return {std::move(credits), *addresses};
}

// The server's settings, without the parts main adds (root, pointers).
kq::net::ServeConfig ReadServeConfig(const kq::Settings& settings) {
  kq::net::ServeConfig config;
  config.listen = settings.GetOr("listen", "127.0.0.1:8080");
  config.threads = static_cast<unsigned>(settings.GetNumber("threads", 0, 0, 256));
  config.trusted_proxies = settings.GetOr("trusted_proxies", "");
  config.statistics_allow = settings.Get("statistics_allow");
  config.counter_charset =
      *kq::ParseCharset(settings.GetChoice("counter_charset", {"gb2312", "utf-8"}));
  if (settings.Get("page_charset")) {
    config.page_charset = kq::ParseCharset(settings.GetChoice("page_charset", {"gb2312", "utf-8"}));
  }
  config.session_capacity =
      static_cast<size_t>(settings.GetNumber("session_capacity", 10000, 1, 10000000));
  config.session_timeout =
      std::chrono::seconds(settings.GetNumber("session_timeout", 1200, 1, 86400L * 30));
  config.max_connections =
      static_cast<size_t>(settings.GetNumber("max_connections", 0, 0, 100000000));
  config.max_connections_per_address =
      static_cast<size_t>(settings.GetNumber("max_connections_per_address", 256, 0, 100000000));
  config.first_byte_timeout =
      std::chrono::seconds(settings.GetNumber("first_byte_timeout", 10, 1, 3600));
  config.max_pages = static_cast<size_t>(settings.GetNumber("max_statistics_pages", 16, 1, 100000));
  config.page_send_timeout =
      std::chrono::seconds(settings.GetNumber("page_send_timeout", 20, 1, 3600));
  config.page_min_rate =
      static_cast<size_t>(settings.GetNumber("page_min_rate", 1024, 1, 1000000000));
  config.reuse_port = settings.GetSwitch("reuse_port", false);
  config.clock_step_back =
      std::chrono::seconds(settings.GetNumber("clock_step_back_s", 600, 0, 86400));
  config.access_log = settings.GetOr("access_log", "stderr");
  config.error_log = settings.GetOr("error_log", "stderr");
  config.access_log_format = settings.GetChoice("access_log_format", {"default", "combined"});
  if (const std::string admin = settings.GetOr("admin_listen", "off"); admin != "off") {
    config.admin_listen = admin;
  }
  return config;
}

// The settings that SIGHUP puts in force; any other takes a restart.
bool ChangesWhileServing(std::string_view key) {
  static constexpr std::string_view kLive[] = {
      "trusted_proxies",   "statistics_allow",  "credit_link_target", "credit_link_text",
      "credit_line",       "visitor_addresses", "session_timeout",    "access_log",
      "access_log_format", "error_log"};
  return std::find(std::begin(kLive), std::end(kLive), key) != std::end(kLive);
}

int Serve(const CommandLine& cl) {
  const kq::Settings settings = kq::Settings::Load(cl.flags, GetEnv);
  const bool postgres = UsesPostgres(settings);
  const std::string password = postgres ? kUnusedPassword : RequirePassword(settings);

  const auto regional = kq::RegionalSettings::Create(
      settings.GetOr("date_format", kq::RegionalSettings::kDefaultDateFormat),
      settings.GetOr("time_format", kq::RegionalSettings::kDefaultTimeFormat));
  // Each page reads the settings in force when it is made.
  std::atomic<std::shared_ptr<const PageSettings>> page_settings =
      std::make_shared<const PageSettings>(ReadPageSettings(settings));

  std::shared_ptr<kq::ado::Engine> engine;
  std::unique_ptr<kq::Clock> clock;
  std::unique_ptr<kq::db::BackgroundCheck> started;  // the databases left to check
  if (postgres) {
    auto pg = MakePgEngine(settings, cl.dir);
    if (kq::commands::CheckSiteSchemas(*pg, pg->options().site_root) == 0) {
      std::fprintf(stderr,
                   "kq-counter: warning: %s holds no counter (no KQ_Counter folder in it or "
                   "below it); make one with: kq-counter init %s\n",
                   cl.dir.c_str(), cl.dir.c_str());
    }
    clock = std::make_unique<kq::pg::PgClock>(*pg);
    engine = std::move(pg);
  } else {
    auto options = EngineOptions(settings);
    options.hold_serving_locks = true;
    engine = std::make_shared<kq::sqlcipher::SqlCipherEngine>(options);
    started = kq::commands::CheckSiteDatabases(
        engine, cl.dir, password,
        std::chrono::milliseconds(settings.GetNumber("startup_check_ms", 2000, 0, 3600000)));
    if (started->Total() == 0) {
      std::fprintf(stderr,
                   "kq-counter: warning: %s holds no counter (no KQ_Counter/derediz.mdb in it or "
                   "below it); make one with: kq-counter init %s\n",
                   cl.dir.c_str(), cl.dir.c_str());
    }
    clock = std::make_unique<kq::SystemClock>();
  }
  kq::ado::Provider provider(regional, engine);
  kq::ComponentRegistry registry;
  registry.Register({std::string(kq::pages::kProgId),
                     std::string(kq::pages::kNameInUrl),
                     {"DB_ADD", "VIEW"},
                     [pw = password, &page_settings] {
                       const auto page = page_settings.load();
                       return std::make_unique<kq::pages::Default>(pw, page->credits,
                                                                   page->addresses);
                     },
                     kq::pages::KnownVisitorFormFor(password),
                     {"DB_ADD"}});

  kq::net::ServeConfig config = ReadServeConfig(settings);
  if (postgres && !settings.Get("threads")) {
    // A known visitor's read goes out without its thread waiting; a second
    // thread per CPU keeps the CPUs busy. More would share each thread's
    // reader among fewer requests,
    // sent in more, smaller sends (bench/postgres.sh: 4 threads on 2 CPUs
    // answer the repeat visitor about 1.6 times as fast as 16).
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    config.threads =
        static_cast<unsigned>(std::min(256, kThreadsPerCpuOnPostgres * std::max(1, n)));
  }
  config.root = cl.dir;
  config.registry = &registry;
  config.provider = &provider;
  config.regional = &regional;
  config.clock = clock.get();
  kq::db::SiteHealth health(engine, cl.dir, password, /*files=*/!postgres, started.get());
  config.health = [&health](const std::function<void(const std::string&)>& reading) {
    return health.Check(reading);
  };
  config.while_serving = [&started, &provider, &health](kq::web::LogSink& log) {
    if (started != nullptr && started->Left() > 0) {
      log.Line("start-up check: " + std::to_string(started->Total() - started->Left()) + " of " +
               std::to_string(started->Total()) +
               " counter databases checked before listening; the other " +
               std::to_string(started->Left()) + " are checked in the background");
      started->Start([&log](const std::string& line) { log.Line(kq::web::LogSafe(line)); },
                     [&provider] { return provider.Spare(); });
    }
    // Let go of once the server has stopped: the checks still running end,
    // and the exit waits for no more than the database each one reads now.
    return std::shared_ptr<void>(&health, [&started](kq::db::SiteHealth* checks) {
      checks->Stop();
      if (started != nullptr) started->Stop();
    });
  };
  config.reload = [&cl, &settings, &page_settings] {
    const kq::Settings next = kq::Settings::Load(cl.flags, GetEnv);
    kq::net::Reloaded reloaded;
    reloaded.config = ReadServeConfig(next);
    auto page = std::make_shared<const PageSettings>(ReadPageSettings(next));
    for (const auto& key : kq::KnownSettings()) {
      if (!ChangesWhileServing(key.name) && next.Get(key.name) != settings.Get(key.name)) {
        reloaded.restart.emplace_back(key.name);
      }
    }
    reloaded.apply = [&page_settings, page = std::move(page)] { page_settings.store(page); };
    return reloaded;
  };
  return kq::net::Serve(config);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        PrintUsage(stdout);
        return 0;
      }
      if (arg == "--version") {
        std::printf("kq-counter %s\n", KQ_VERSION);
        return 0;
      }
    }
    const CommandLine cl = ParseCommandLine(argc, argv);
    for (const auto& name : kq::Settings::UnknownEnvironment(environ)) {
      std::fprintf(stderr, "kq-counter: warning: %s names no setting and is ignored\n",
                   name.c_str());
    }
    if ((cl.command == "init" || cl.command == "serve") && cl.args.size() != 1) {
      throw kq::Error(kq::ErrorCode::kConfig, "flags",
                      cl.command + " takes one folder; see kq-counter --help");
    }
    if (cl.command == "init") return Init(cl);
    if (cl.command == "copy-to-postgres") return CopyToPostgres(cl);
    if (cl.command == "serve") return Serve(cl);
    if (cl.command == "backup" || cl.command == "export" || cl.command == "import" ||
        cl.command == "rekey") {
      return Maintain(cl);
    }
    throw kq::Error(kq::ErrorCode::kConfig, "flags",
                    "unknown command \"" + cl.command + "\"; see kq-counter --help");
  } catch (const kq::Error& e) {
    std::fprintf(stderr, "kq-counter: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq-counter: %s\n", e.what());
    return 1;
  }
}
