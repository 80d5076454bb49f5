// copy-to-postgres: a site's counter database files copied into their
// PostgreSQL schemas.
#include <iostream>
#include <memory>
#include <vector>

#include "checks/counter_files.h"
#include "cli/engine_settings.h"
#include "db/schema.h"
#include "host/core/error.h"
#include "maintenance/commands.h"
#include "maintenance/counter_copy.h"

namespace kq::maintenance {

using cli::CommandLine;

// copy-to-postgres DIR: every database file of the site into its schema.
int CopyToPostgres(const CommandLine& cl) {
  const Settings settings = Settings::Load(cl.flags, cli::GetEnv);
  if (cl.args.size() != 1) {
    throw Error(ErrorCode::kConfig, "flags",
                "usage: kq-counter copy-to-postgres DIR; see kq-counter --help");
  }
  if (!cli::UsesPostgres(settings)) {
    throw Error(ErrorCode::kConfig, "database_url",
                "copy-to-postgres needs database_url (KQ_COUNTER_DATABASE_URL or the config "
                "file): the PostgreSQL database to copy into");
  }
  // This password opens the source files; the PostgreSQL side gets kUnusedPassword.
  const std::string password = cli::RequirePassword(settings);
  auto files_engine = std::make_shared<sqlcipher::SqlCipherEngine>(cli::EngineOptions(settings));
  auto engine = cli::MakePgEngine(settings, cl.dir);
  // The search starts from the engine's site_root, not from cl.dir as typed.
  const auto files = checks::FindCounterDatabases(engine->options().site_root);
  if (files.empty()) {
    throw Error(ErrorCode::kNotFound, "copy-to-postgres",
                "no counter database file in " + cl.dir + " or below it");
  }
  // Every source opens and every target is empty before anything is copied.
  struct Pair {
    std::string file;
    pg::PgEngine::Target target;
    // Opened in the first loop and used in the second, so a source that does not open stops the
    // command before a row is copied.
    std::unique_ptr<ado::EngineConnection> from, to;
  };
  std::vector<Pair> pairs;
  for (const auto& file : files) {
    // The file's path names both ends: it opens the source, and the PostgreSQL engine works out
    // the target schema from it.
    Pair pair{file.string(), engine->TargetOf(file.string()), nullptr, nullptr};
    pair.from = files_engine->Connect(pair.file, password);
    try {
      pair.to = engine->Connect(pair.file, cli::kUnusedPassword);
    } catch (const Error& e) {
      // Only kNotFound is taken to mean that the schema is not there yet, so it is created and
      // connected to again; any other error is passed on. A schema that exists is used as it
      // stands.
      if (e.code() != ErrorCode::kNotFound) throw;
      engine->CreateDatabase(pair.file, cli::kUnusedPassword, db::SchemaSql(), "", Date{});
      pair.to = engine->Connect(pair.file, cli::kUnusedPassword);
    }
    pairs.push_back(std::move(pair));
  }
  for (auto& pair : pairs) {
    // Each pair is a transaction of its own, committed before the next begins, so pairs already
    // reported stay copied if a later one throws.
    const size_t rows = CopyCounter(*pair.from, *files_engine, *pair.to, *engine,
                                    "the schema " + pair.target.schema);
    std::cout << "copied " << rows << " rows of " << pair.file << " into the schema "
              << pair.target.schema << " (the folder " << pair.target.folder << ")\n";
  }
  std::cout << "now serve the site with database_url set\n";
  return 0;
}

}  // namespace kq::maintenance
