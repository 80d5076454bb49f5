#include "checks/site_check.h"

#include "checks/counter_files.h"
#include "host/core/error.h"
#include "host/files/database_files.h"
#include "host/files/serving_locks.h"

namespace kq::checks {

std::unique_ptr<BackgroundCheck> CheckSiteDatabases(std::shared_ptr<ado::Engine> engine,
                                                    const std::string& root,
                                                    const std::string& password,
                                                    std::chrono::milliseconds bound) {
  auto files = FindCounterDatabases(root);
  // Each folder held, and each file known in the order found before the
  // checks run side by side: of two paths to one file, the later one found
  // is the one refused, whichever check comes first.
  for (const auto& file : files) {
    serving_locks::HoldWhileServing(file.parent_path().string());
    database_files::Know(file.string());
  }
  const size_t checked =
      CheckCounterDatabases(*engine, files, password, std::chrono::steady_clock::now() + bound);
  return std::make_unique<BackgroundCheck>(std::move(engine), std::move(files), checked, root,
                                           password);
}

size_t CheckSiteSchemas(ado::Engine& engine, const std::string& root) {
  const auto folders = FindCounterFolders(root);
  for (const auto& path : folders) {
    auto connection = engine.Connect(path.string(), "");
    try {
      connection->Begin(ado::AccessMode::kWrite);
    } catch (const Error& e) {
      if (e.code() == ErrorCode::kBusy) continue;  // another server is writing
      throw;
    }
    connection->Rollback();
  }
  return folders.size();
}

}  // namespace kq::checks
