// See host/files/serving_locks.h.
#include "host/files/serving_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kq::serving_locks {
namespace {

// A descriptor of the folder that flock can take (not O_PATH).
int OpenFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Running out of descriptors can pass, so it is reported as kBusy, apart from a folder that
    // cannot be opened.
    if (errno == EMFILE || errno == ENFILE) {
      throw Error(ErrorCode::kBusy, "database",
                  "no file descriptor is free to lock the counter folder " + folder);
    }
    throw Error(ErrorCode::kAccessDenied, "database",
                "cannot open the counter folder " + folder + ": " + std::strerror(errno));
  }
  return fd;
}

// LOCK_NB makes a conflict fail at once with EWOULDBLOCK; only a call interrupted by a signal is
// repeated. On false, errno tells the reason, so callers save it before close can change it.
bool Lock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Two spellings of one folder give two entries in paths but share one descriptor in fds. The mutex
// guards both.
struct Held {
  std::mutex mutex;
  std::set<std::string> paths;                 // as asked for
  std::map<std::pair<dev_t, ino_t>, int> fds;  // by the folder's identity
};
// Never destroyed: the locks last as long as the process.
Held& held = *new Held;

}  // namespace

// The path is recorded last, so a call refused by a command's lock leaves no entry and a later
// call tries again.
void HoldWhileServing(const std::string& folder) {
  std::lock_guard lock(held.mutex);
  if (held.paths.contains(folder)) return;
  const int fd = OpenFolder(folder);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw Error(ErrorCode::kAccessDenied, "database",
                "cannot reach the counter folder " + folder + ": " + std::strerror(errno));
  }
  const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  // A flock belongs to one open of the folder, so closing this second descriptor leaves the first
  // one's lock in place.
  if (held.fds.contains(identity)) {
    ::close(fd);  // another descriptor of it holds the lock
  } else {
    if (!Lock(fd, LOCK_SH)) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        throw Error(ErrorCode::kBusy, "database",
                    "a maintenance command (rekey or import) is changing the counter in " + folder +
                        "; serve it once the command has ended");
      }
      throw Error(ErrorCode::kAccessDenied, "database",
                  "cannot lock the counter folder " + folder + ": " + std::strerror(e));
    }
    held.fds.emplace(identity, fd);
  }
  held.paths.insert(folder);
}

size_t HeldCount() {
  std::lock_guard lock(held.mutex);
  return held.fds.size();
}

// Separate opens conflict even within one process, so this is also refused where HoldWhileServing
// holds the same folder.
Exclusive::Exclusive(const std::string& folder, const std::string& command)
    : fd_(OpenFolder(folder)) {
  if (Lock(fd_, LOCK_EX)) return;
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  const int e = errno;
  ::close(fd_);
  fd_ = -1;
  if (e == EWOULDBLOCK) {
    throw Error(ErrorCode::kBusy, command,
                "a server serves the counter in " + folder +
                    " (or another command is changing it): stop it, then run " + command +
                    " again; nothing was changed");
  }
  throw Error(ErrorCode::kAccessDenied, command,
              "cannot lock the counter folder " + folder + ": " + std::strerror(e));
}

Exclusive::~Exclusive() {
  // Closing the descriptor releases the lock; a moved-from object holds -1 and releases nothing.
  if (fd_ >= 0) ::close(fd_);
}

Exclusive::Exclusive(Exclusive&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

}  // namespace kq::serving_locks
