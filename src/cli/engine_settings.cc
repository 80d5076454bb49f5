/*
 * Turns the loaded settings into what the database engines need: options, a PostgreSQL engine or a
 * checked password. UsesPostgres tells which engine the settings call for and has to be asked
 * before MakePgEngine, which takes database_url as given. Bad values end in Error(kConfig).
 */
#include "cli/engine_settings.h"

#include <filesystem>

#include "host/core/error.h"

namespace kq::cli {

namespace fs = std::filesystem;

sqlcipher::SqlCipherOptions EngineOptions(const Settings& s) {
  sqlcipher::SqlCipherOptions options;
  options.busy_timeout = std::chrono::milliseconds(s.GetNumber("busy_timeout_ms", 5000, 0, 600000));
  const std::string sync = s.GetOr("synchronous", "FULL");
  // The match is exact: "full" in small letters is refused too.
  if (sync != "FULL" && sync != "NORMAL") {
    throw Error(ErrorCode::kConfig, "synchronous", "synchronous must be FULL or NORMAL");
  }
  options.synchronous_full = sync == "FULL";
  return options;
}

bool UsesPostgres(const Settings& settings) {
  const auto url = settings.Get("database_url");
  return url && !url->empty();
}

std::shared_ptr<pg::PgEngine> MakePgEngine(const Settings& settings, const std::string& dir) {
  pg::PgOptions options;
  options.url = *settings.Get("database_url");
  std::error_code ec;
  // canonical resolves symbolic links and "..", so different spellings of one folder give the same
  // site_root. With ec it reports a missing folder instead of throwing, and the test below turns
  // that into a configuration error.
  options.site_root = fs::canonical(dir, ec).string();
  if (ec) {
    throw Error(ErrorCode::kConfig, "flags", "the folder " + dir + " does not exist");
  }
  options.busy_timeout =
      std::chrono::milliseconds(settings.GetNumber("busy_timeout_ms", 5000, 0, 600000));
  options.session_timeout = std::chrono::milliseconds(
      settings.GetNumber("database_session_timeout_ms", 2000, 100, 600000));
  options.time_zone = settings.GetOr("time_zone", "");
  return std::make_shared<pg::PgEngine>(std::move(options));
}

void CheckPassword(const std::string& password, const std::string& setting) {
  // The test for empty comes first because front and back need at least one character.
  if (password.empty() || password.find_first_of(";{}\r\n") != std::string::npos ||
      password.front() == ' ' || password.back() == ' ') {
    throw Error(ErrorCode::kConfig, "db_password",
                setting +
                    " must be non-empty and hold no ';', braces, line breaks or blanks at "
                    "either end");
  }
}

std::string RequirePassword(const Settings& settings) {
  const auto password = settings.Get("db_password");
  if (!password) {
    throw Error(ErrorCode::kConfig, "db_password",
                "no database password: set KQ_COUNTER_DB_PASSWORD or db_password in " +
                    settings.config_path().string());
  }
  CheckPassword(*password, "db_password");
  return *password;
}

std::string SelfPath() {
  std::error_code ec;
  // On Linux this link names the running binary. Where it cannot be read, the bare command name is
  // returned.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("kq-counter") : self.string();
}

}  // namespace kq::cli
