// The database engine that the settings pick: SQLCipher on the counter
// database files, or PostgreSQL when database_url is set; and the database
// password that the file engine opens them with.
#pragma once

#include <memory>
#include <string>

#include "cli/settings.h"
#include "host/pg/pg_engine.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::cli {

// The password that connection texts carry when the databases are schemas
// of a PostgreSQL database, where the URI's login is what counts.
constexpr const char* kUnusedPassword = "postgresql";

// busy_timeout_ms and synchronous; Error(kConfig) for a bad synchronous.
sqlcipher::SqlCipherOptions EngineOptions(const Settings& settings);

// Whether database_url is set (and not empty).
bool UsesPostgres(const Settings& settings);

// The PostgreSQL engine for the site at `dir`; Error(kConfig) when the
// folder does not exist.
std::shared_ptr<pg::PgEngine> MakePgEngine(const Settings& settings, const std::string& dir);

// A password that the connection text can carry unchanged; Error(kConfig)
// naming `setting` otherwise.
void CheckPassword(const std::string& password, const std::string& setting);

// db_password, checked; Error(kConfig) saying where to set it when unset.
std::string RequirePassword(const Settings& settings);

// The path of the running binary, for commands to give back to the user.
std::string SelfPath();

}  // namespace kq::cli
