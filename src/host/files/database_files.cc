// See host/files/database_files.h.
#include "host/files/database_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace kq::database_files {
namespace {

// Why the set exists: POSIX record locks belong to a process and a file, and
// any close of any descriptor of the file drops every lock the process holds
// on it, those of the engine's connections included. Another process may
// then take the file's write lock, or remove its -wal and -shm as left over,
// while the connections still write them. A hard link in the site (data.bin
// for KQ_Counter/derediz.mdb), or a database renamed out of its folder while
// it is open, gives the file a name that passes every check of a path. An
// O_PATH descriptor reads nothing and closing it drops no lock, so its fstat
// is where a caller asks. A file held by nothing can be reached under
// another name only by a second link, hence st_nlink > 1; the -wal and -shm
// come and go with the connections, hence the look-up at each call.

using Identity = std::pair<dev_t, ino_t>;

struct Known {
  std::shared_mutex mutex;
  std::map<std::string, uint64_t> paths;  // real paths (Normal), in the order known
  std::set<std::string> given;            // as given to Know
  // The files held open, each with the paths it is held by and how often.
  std::map<Identity, std::map<std::string, size_t>> held;
};
// Never destroyed: connections may close while the process ends.
Known& known = *new Known;

constexpr const char* kSideSuffixes[] = {"", "-wal", "-shm", "-journal"};

// The path with its folder's links, "." and ".." resolved: one name for
// each known file, however the caller spelled it.
std::string Normal(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  char buffer[PATH_MAX];
  if (::realpath(folder.c_str(), buffer) == nullptr) return path;
  std::string out = buffer;
  if (out != "/") out += '/';
  out += slash == std::string::npos ? path : path.substr(slash + 1);
  return out;
}

bool IsAt(const std::string& path, const Identity& file) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == file.first && st.st_ino == file.second;
}

// Releases one hold of a file.
struct HoldToken {
  Identity file;
  std::string path;
  ~HoldToken() {
    std::unique_lock lock(known.mutex);
    const auto it = known.held.find(file);
    if (it == known.held.end()) return;
    const auto by = it->second.find(path);
    if (by != it->second.end() && --by->second == 0) it->second.erase(by);
    if (it->second.empty()) known.held.erase(it);
  }
};

}  // namespace

void Know(const std::string& path) {
  {
    std::shared_lock lock(known.mutex);
    if (known.given.contains(path)) return;
  }
  const std::string normal = Normal(path);
  std::unique_lock lock(known.mutex);
  known.given.insert(path);
  known.paths.emplace(normal, known.paths.size());
}

namespace {

// OtherName of the file at `self` (Normal), under known.mutex. One database
// file under two names would be two databases to the callers, and to the
// engine two -wal files and two sets of locks.
std::optional<std::string> OtherNameLocked(const std::string& self, const Identity& file) {
  const auto held = known.held.find(file);
  if (held != known.held.end() && held->second.contains(self)) return std::nullopt;
  const auto mine = known.paths.find(self);
  for (const auto& [other, order] : known.paths) {
    if (other == self || !IsAt(other, file)) continue;
    // The one that holds the file open keeps it; else the one known first.
    if (held != known.held.end()) {
      if (held->second.contains(other)) return other;
    } else if (mine == known.paths.end() || order < mine->second) {
      return other;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OtherName(const std::string& path, dev_t device, ino_t inode) {
  const std::string self = Normal(path);
  std::shared_lock lock(known.mutex);
  return OtherNameLocked(self, {device, inode});
}

std::shared_ptr<const void> Claim(const std::string& path, const struct stat& st,
                                  std::string* other) {
  auto token = std::make_shared<HoldToken>();
  token->file = {st.st_dev, st.st_ino};
  token->path = Normal(path);
  std::unique_lock lock(known.mutex);
  if (st.st_nlink > 1) {
    if (auto name = OtherNameLocked(token->path, token->file)) {
      *other = std::move(*name);
      return nullptr;
    }
  }
  known.given.insert(path);
  known.paths.emplace(token->path, known.paths.size());
  ++known.held[token->file][token->path];
  return token;
}

std::shared_ptr<const void> Hold(const std::string& path, dev_t device, ino_t inode) {
  auto token = std::make_shared<HoldToken>();
  token->file = {device, inode};
  token->path = Normal(path);
  std::unique_lock lock(known.mutex);
  ++known.held[token->file][token->path];
  return token;
}

bool IsDatabaseFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  std::shared_lock lock(known.mutex);
  if (known.held.contains({st.st_dev, st.st_ino})) return true;
  if (st.st_nlink <= 1) return false;
  for (const auto& [path, order] : known.paths) {
    for (const char* suffix : kSideSuffixes) {
      if (IsAt(path + suffix, {st.st_dev, st.st_ino})) return true;
    }
  }
  return false;
}

}  // namespace kq::database_files
