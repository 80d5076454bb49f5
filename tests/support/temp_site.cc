/*
 * Builds throwaway counter sites on disk: a uniquely named folder, a site inside it, and databases
 * the engine creates from the SQL scripts in the source tree. AddCounter makes the directories
 * before it calls CreateCounterDatabase, which needs them to exist.
 */
#include "support/temp_site.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace kq::testing {

namespace fs = std::filesystem;

void CreateCounterDatabase(ado::Engine& engine, const fs::path& file, const std::string& password,
                           Date first_day) {
  const fs::path data = fs::path(KQ_SOURCE_DIR) / "data";
  engine.CreateDatabase(file.string(), password, ReadText(data / "schema.sql"),
                        ReadText(data / "initial.sql"), first_day);
}

TempFolder::TempFolder(std::string_view prefix, const fs::path& parent) {
  std::string pattern = ((parent.empty() ? fs::temp_directory_path() : parent) /
                         std::string(prefix).append("-XXXXXX"))
                            .string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern);
  }
  // Resolves symbolic links, which needs the folder to exist already.
  path_ = fs::canonical(pattern);
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal does not throw filesystem_error, which would terminate
  // the program from a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

TempSite::TempSite(std::string_view prefix, const fs::path& parent) : folder_(prefix, parent) {}

fs::path TempSite::AddCounter(ado::Engine& engine, const std::string& password, Date first_day,
                              const std::string& folder) const {
  // For example, folder "a" gives root()/a/KQ_Counter.
  const fs::path counter = (folder.empty() ? root() : root() / folder) / "KQ_Counter";
  fs::create_directories(counter);
  CreateCounterDatabase(engine, counter / "derediz.mdb", password, first_day);
  return counter / "derediz.mdb";
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    // Checked only after done() fails, so even a zero limit asks once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kq::testing
