#include "checks/counter_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "db/counter_database.h"
#include "host/core/error.h"

namespace kq::checks {
namespace {

namespace fs = std::filesystem;

constexpr char kComponentFolder[] = "KQ_Counter";

std::string ThisUser() {
  const uid_t uid = ::geteuid();
  const passwd* pw = ::getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return pw != nullptr ? "user " + std::string(pw->pw_name) + " (" + id + ")" : id;
}

// errno of faccessat for the effective user, 0 when allowed.
int AccessError(const fs::path& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

[[noreturn]] void Refuse(ErrorCode code, const std::string& message) {
  throw Error(code, "database", message);
}

}  // namespace

fs::path DatabaseFileOf(const fs::path& folder) {
  return folder / kComponentFolder / std::string(db::kDatabaseFileName);
}

std::string CounterFolderName(const fs::path& root, const fs::path& file) {
  const fs::path folder = file.parent_path().parent_path().lexically_relative(root);
  std::string name = "/";
  if (folder != ".") name += folder.generic_string();
  return name;
}

namespace {

std::vector<fs::path> FindCounters(const fs::path& root, bool files) {
  std::vector<fs::path> found;
  std::error_code ec;
  const auto add = [&](const fs::path& folder) {
    const fs::path file = DatabaseFileOf(folder);
    if (files ? fs::is_regular_file(file, ec) : fs::is_directory(file.parent_path(), ec)) {
      found.push_back(file);
    }
  };
  add(root);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || name == kComponentFolder) {
      it.disable_recursion_pending();
      continue;
    }
    add(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<fs::path> FindCounterDatabases(const fs::path& root) {
  return FindCounters(root, true);
}

std::vector<fs::path> FindCounterFolders(const fs::path& root) { return FindCounters(root, false); }

void CheckCounterDatabase(ado::Engine& engine, const fs::path& file, const std::string& password,
                          bool begin_write) {
  const std::string name = file.string();
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    // The server opens no database through a link.
    Refuse(ErrorCode::kAccessDenied,
           "counter database " + name + " is a symbolic link: put the database file itself there");
  }
  if (const int e = AccessError(file, F_OK); e != 0) {
    Refuse(ErrorCode::kNotFound, "counter database " + name + ": " + std::strerror(e));
  }
  if (const int e = AccessError(file, R_OK); e != 0) {
    Refuse(ErrorCode::kAccessDenied, "counter database " + name + " cannot be read by " +
                                         ThisUser() + ": " + std::strerror(e));
  }
  if (const int e = AccessError(file, W_OK); e != 0) {
    Refuse(ErrorCode::kAccessDenied, "counter database " + name + " is read-only for " +
                                         ThisUser() + ": " + std::strerror(e));
  }
  const fs::path folder = file.parent_path();
  if (const int e = AccessError(folder, W_OK | X_OK); e != 0) {
    Refuse(ErrorCode::kAccessDenied,
           "the folder " + folder.string() + " cannot be written by " + ThisUser() +
               " (the counter keeps the database's -wal and -shm files beside it): " +
               std::strerror(e));
  }
  auto connection = engine.Connect(name, password);  // refuses a wrong password
  if (!begin_write) return;  // the open has read the file's schema with the key
  try {
    connection->Begin(ado::AccessMode::kWrite);
  } catch (const Error& e) {
    // Another process (a second server on the same folder) is writing: the
    // file takes the write lock, it is just this one's turn that has not come.
    // The server answers such counts "busy" while it lasts, as at any time.
    if (e.code() == ErrorCode::kBusy) return;
    Refuse(ErrorCode::kAccessDenied,
           "counter database " + name + " cannot be written: " + e.what());
  }
  connection->Rollback();
}

size_t CheckCounterDatabases(ado::Engine& engine, const std::vector<fs::path>& files,
                             const std::string& password,
                             std::optional<std::chrono::steady_clock::time_point> until) {
  // A key is derived for each file, tens of milliseconds of a CPU: every CPU
  // the process may run on takes files.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  const size_t threads = std::min(files.size(), static_cast<size_t>(std::max(1, usable)));
  std::vector<std::exception_ptr> refused(files.size());
  std::atomic<size_t> next{0};
  const auto check = [&] {
    for (bool first = true;; first = false) {
      if (!first && until && std::chrono::steady_clock::now() >= *until) return;
      const size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      try {
        CheckCounterDatabase(engine, files[i], password);
      } catch (...) {
        refused[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> others;
    for (size_t t = 1; t < threads; ++t) others.emplace_back(check);
    check();
  }
  // Each file taken was checked, and the files were taken in order.
  const size_t checked = std::min(next.load(), files.size());
  for (size_t i = 0; i < checked; ++i) {
    if (refused[i]) std::rethrow_exception(refused[i]);
  }
  return checked;
}

}  // namespace kq::checks
