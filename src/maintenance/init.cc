// init: a new counter database (or, with database_url, the folder's schema)
// and a sample page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "checks/counter_files.h"
#include "cli/engine_settings.h"
#include "db/counter_database.h"
#include "db/schema.h"
#include "host/core/clock.h"
#include "host/core/error.h"
#include "maintenance/commands.h"
#include "maintenance/last_counts_files.h"

namespace kq {
// The page init puts in a site that has none (deploy/site/index.html).
extern const char kSamplePage[];
}  // namespace kq

namespace kq::maintenance {
namespace {

namespace fs = std::filesystem;
using cli::CommandLine;

// 8 lower-case letters from the kernel's random source.
std::string GeneratePassword() {
  std::random_device random;  // /dev/urandom on Linux
  std::uniform_int_distribution<int> letter(0, 25);
  std::string password;
  for (int i = 0; i < 8; ++i) password += static_cast<char>('a' + letter(random));
  return password;
}

// Stores a new password in the config file. A new file is made private
// (0600) from its first byte on; an existing one takes the password only when
// it is private already, so the password is never readable by others, not
// even for a moment.
void StorePassword(const fs::path& config, const std::string& password) {
  const auto refuse = [&config](const std::string& why) {
    throw Error(ErrorCode::kConfig, "init",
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
    if (!IsPrivateMode(st.st_mode)) {
      ::close(fd);
      refuse("other users can read it; make it private with: chmod 600 " + config.string() +
             ", then run init again");
    }
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') text.push_back('\n');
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

// init with database_url: the KQ_Counter folder (where the counter answers)
// and the folder's schema.
int InitSchema(const CommandLine& cl, const Settings& settings, Date first_day) {
  const fs::path folder = fs::path(cl.dir) / "KQ_Counter";
  fs::create_directories(folder);
  auto engine = cli::MakePgEngine(settings, cl.dir);
  const std::string path = checks::DatabaseFileOf(engine->options().site_root).string();
  const auto target = engine->TargetOf(path);
  engine->CreateDatabase(path, cli::kUnusedPassword, db::SchemaSql(), db::InitialSql(), first_day);
  WriteLastCounts(settings, folder, Value(int64_t{0}), Value(int64_t{0}));
  const fs::path sample = fs::path(cl.dir) / "index.html";
  if (!fs::exists(sample)) std::ofstream(sample) << kSamplePage;
  std::cout << "made the counter schema " << target.schema << " (the folder " << target.folder
            << ") in " << engine->redacted_url() << "\n";
  std::cout << "serve it with: " << cli::SelfPath() << " serve " << cl.dir << "\n";
  return 0;
}

}  // namespace

int Init(const CommandLine& cl) {
  std::map<std::string, std::string> flags = cl.flags;
  std::optional<std::string> first_day_text;
  if (auto it = flags.find("first_day"); it != flags.end()) {
    first_day_text = it->second;
    flags.erase(it);
  }
  const Settings settings = Settings::Load(flags, cli::GetEnv, /*config_may_be_new=*/true);

  Date first_day = SystemClock().Read().date;
  if (first_day_text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(first_day_text->c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3 ||
        !IsValidYmd(y, m, d)) {
      throw Error(ErrorCode::kConfig, "first_day", "--first-day must be YYYY-MM-DD");
    }
    first_day = Date::FromYmd(y, m, d);
  }

  if (cli::UsesPostgres(settings)) return InitSchema(cl, settings, first_day);

  std::string password;
  bool generated = false;
  if (auto p = settings.Get("db_password")) {
    password = *p;
  } else {
    password = GeneratePassword();
    generated = true;
  }
  cli::CheckPassword(password, "db_password");

  const fs::path folder = fs::path(cl.dir) / "KQ_Counter";
  const fs::path file = folder / std::string(db::kDatabaseFileName);
  if (fs::exists(file)) {
    throw Error(ErrorCode::kConfig, "init",
                file.string() + " exists already; it is never overwritten");
  }
  auto engine = std::make_shared<sqlcipher::SqlCipherEngine>(cli::EngineOptions(settings));
  // The password is stored before the database exists: no database is ever
  // left behind whose password was not kept.
  if (generated) StorePassword(settings.config_path(), password);
  fs::create_directories(folder);
  engine->CreateDatabase(file.string(), password, db::SchemaSql(), db::InitialSql(), first_day);
  WriteLastCounts(settings, folder, Value(int64_t{0}), Value(int64_t{0}));

  const fs::path sample = fs::path(cl.dir) / "index.html";
  if (!fs::exists(sample)) std::ofstream(sample) << kSamplePage;

  std::cout << "made the counter database " << file.string() << "\n";
  if (generated) {
    std::cout << "made a database password and stored it in " << settings.config_path().string()
              << " (readable only by you)\n";
  }
  std::cout << "serve it with: " << cli::SelfPath() << " serve " << cl.dir << "\n";
  return 0;
}

}  // namespace kq::maintenance
