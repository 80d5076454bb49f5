// SiteHealth: whether every counter database of a site answers a read now,
// for the admin listener's /healthz (host/net/admin_server.h). A failing
// database is a line of the answer, never a throw; Check is thread-safe, and
// its checks run one after another.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "checks/background_check.h"
#include "host/engine/engine.h"

namespace kq::checks {

// Opens the counter database with the password, as a new connection (so a
// file replaced since, or no longer readable, shows), and counts its page
// rows in a read transaction. Throws the engine's Error.
void ReadCounterDatabase(ado::Engine& engine, const std::filesystem::path& file,
                         const std::string& password);

class SiteHealth {
 public:
  // Takes note of the site's counter databases now (those of the start-up
  // check). `files`: the engine's databases are files (FindCounterDatabases);
  // otherwise each folder with a KQ_Counter folder has one on the database
  // server (FindCounterFolders). `started`, when given, is the start-up
  // check's part in the background (it outlives this): a database it has
  // not checked yet is not read (its check will tell, soon), and one it
  // refused is checked again as it was (CheckCounterDatabase without a
  // write), so that what made it fail shows until fixed.
  SiteHealth(std::shared_ptr<ado::Engine> engine, std::filesystem::path root, std::string password,
             bool files = true, const BackgroundCheck* started = nullptr);

  // Reads each counter database of the site: the ones there now and every
  // one seen before, so that one gone since
  // is a problem rather than forgotten. One line per database that failed:
  // its folder from the site's root and the kind of error ("/news: access
  // denied"), never the error's text. `reading` is told each folder first.
  // Thread-safe; checks run one after another. After Stop, a check ends
  // before its next database, with the last whole check's result.
  std::vector<std::string> Check(const std::function<void(const std::string& folder)>& reading);
  // Ends the check that runs now, and every later one, at once: the server
  // is stopping, and waits for it.
  void Stop() { stopped_ = true; }

 private:
  std::vector<std::filesystem::path> Find() const;

  std::shared_ptr<ado::Engine> engine_;
  std::filesystem::path root_;
  std::string password_;
  bool files_;
  const BackgroundCheck* started_;
  std::mutex mutex_;
  std::set<std::filesystem::path> seen_;
  std::vector<std::string> last_;  // the last whole check's problems
  std::atomic<bool> stopped_{false};
};

}  // namespace kq::checks
