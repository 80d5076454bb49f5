// The tests' temporary counter sites, and their one way to wait for a
// condition and to read a file whole.
//
// TempFolder is a new folder under the system's temporary folder (or under a
// folder given), named by its canonical path, removed with everything in it
// when the object goes.
// TempSite is a TempFolder for a site folder, `root()` ("site" inside it,
// made by the first counter or file put there, or by `kq-counter init`),
// beside whatever else a test keeps there (a config file, a saved copy of a
// database); AddCounter makes a counter in a folder of the site, its
// KQ_Counter folder and a new counter database there. CreateCounterDatabase
// makes a counter database by an engine from the schema and initial content
// in data/, as `init` does. Each throws std::runtime_error when the folder
// cannot be made, or the engine's kq::Error. One thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "host/core/value.h"
#include "host/engine/engine.h"

namespace kq::testing {

// The first day of counting of the tests' counter databases, unless they
// name one.
inline Date DefaultFirstDay() { return Date::FromYmd(2026, 1, 1); }

// Makes `file` (in an existing folder) a new counter database.
void CreateCounterDatabase(ado::Engine& engine, const std::filesystem::path& file,
                           const std::string& password, Date first_day = DefaultFirstDay());

class TempFolder {
 public:
  // "PREFIX-XXXXXX" under `parent`, or under the system's temporary folder.
  explicit TempFolder(std::string_view prefix = "kq-test",
                      const std::filesystem::path& parent = {});
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempSite {
 public:
  explicit TempSite(std::string_view prefix = "kq-site", const std::filesystem::path& parent = {});

  // The temporary folder, and the site folder in it.
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path root() const { return path() / "site"; }

  // Makes root()/FOLDER/KQ_Counter and the counter database in it ("" for
  // the site folder itself); the database file's path.
  std::filesystem::path AddCounter(ado::Engine& engine, const std::string& password,
                                   Date first_day = DefaultFirstDay(),
                                   const std::string& folder = "") const;

 private:
  TempFolder folder_;
};

// Whether `done` holds within `within`, asking every 10 ms; generous, as the
// machine may be loaded: it bounds a wait, it measures nothing.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(20));

// The bytes of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& file);

}  // namespace kq::testing
