/*
 * Asks on demand whether each counter database of a site still answers. SiteHealth gathers the
 * paths found under its root into seen_, looks up each one's state in the background check, and
 * then reads it, checks it again or passes it over; what fails becomes one line of text. mutex_
 * guards seen_ and last_ during a check, while stopped_ is atomic, so that Stop takes effect
 * without waiting for the lock.
 */
#include "checks/counter_health.h"

#include "checks/counter_files.h"
#include "host/core/error.h"

namespace kq::checks {

namespace fs = std::filesystem;

void ReadCounterDatabase(ado::Engine& engine, const fs::path& file, const std::string& password) {
  auto connection = engine.Connect(file.string(), password);
  connection->Begin(ado::AccessMode::kRead);
  ado::EngineQuery count;
  count.kind = ado::EngineQuery::Kind::kCount;
  count.table = "PAGE_TB";
  const auto statement = connection->Prepare(ado::Planned(engine, count));
  const bool answered = statement->Step();
  // The transaction ends before the answer is judged, so the throw below leaves none open.
  connection->Rollback();
  if (!answered) {
    throw Error(ErrorCode::kDatabase, "health", "the page rows could not be counted");
  }
}

SiteHealth::SiteHealth(std::shared_ptr<ado::Engine> engine, fs::path root, std::string password,
                       bool files, const BackgroundCheck* started)
    : engine_(std::move(engine)),
      root_(std::move(root)),
      password_(std::move(password)),
      files_(files),
      started_(started) {
  for (const fs::path& file : Find()) seen_.insert(file);
}

std::vector<fs::path> SiteHealth::Find() const {
  return files_ ? FindCounterDatabases(root_) : FindCounterFolders(root_);
}

std::vector<std::string> SiteHealth::Check(
    const std::function<void(const std::string& folder)>& reading) {
  std::lock_guard lock(mutex_);
  for (const fs::path& file : Find()) seen_.insert(file);
  std::vector<std::string> problems;
  for (const fs::path& file : seen_) {
    const auto state =
        started_ != nullptr ? started_->StateOf(file) : BackgroundCheck::State::kUsable;
    // Tested once for each database, so Stop takes hold between two reads. The partial list is
    // dropped for last_, which is empty when no check has finished yet.
    if (stopped_) return last_;
    if (state == BackgroundCheck::State::kPending) continue;
    const std::string folder = CounterFolderName(root_, file);
    if (reading) reading(folder);
    try {
      if (state == BackgroundCheck::State::kRefused) {
        CheckCounterDatabase(*engine_, file, password_, /*begin_write=*/false);
      } else {
        ReadCounterDatabase(*engine_, file, password_);
      }
    } catch (const Error& e) {
      problems.push_back(folder + ": " + ErrorCodeName(e.code()));
    } catch (const std::exception&) {
      problems.push_back(folder + ": unexpected error");
    }
  }
  last_ = problems;
  return problems;
}

}  // namespace kq::checks
