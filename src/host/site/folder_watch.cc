// See folder_watch.h.
#include "host/site/folder_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "host/http/file_handle.h"

namespace kq::web {
namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The process's one inotify instance and what it watches.
struct Shared {
  FileHandle inotify{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  std::mutex mutex;  // taking in the changes, adding watches
  std::atomic<uint64_t> generation{0};
  std::set<int> watches;  // the watch descriptors live now
};

Shared& TheShared() {
  // Never destroyed: a watch may be used by threads still running at exit.
  static Shared* const shared = new Shared;
  return *shared;
}

// This thread's scope: how deep, and whether the queue was looked at in it.
struct ScopeState {
  int depth = 0;
  bool looked = false;
};
thread_local ScopeState t_scope;

}  // namespace

FolderWatch::Scope::Scope() { ++t_scope.depth; }

FolderWatch::Scope::~Scope() {
  if (--t_scope.depth == 0) t_scope.looked = false;
}

namespace {

bool AddWatch(int fd, uint32_t mask) {
  Shared& shared = TheShared();
  if (!shared.inotify) return false;
  // The descriptor's own folder or file, whatever its path is now.
  const std::string path = std::string("/proc/self/fd/").append(std::to_string(fd));
  std::lock_guard lock(shared.mutex);
  if (shared.watches.size() >= FolderWatch::kMaxFolders) return false;
  const int watch = ::inotify_add_watch(shared.inotify.get(), path.c_str(), mask);
  if (watch < 0) return false;
  shared.watches.insert(watch);
  return true;
}

}  // namespace

bool FolderWatch::Add(int folder) { return AddWatch(folder, kChanges); }

bool FolderWatch::AddFile(int file) { return AddWatch(file, kFileChanges); }

uint64_t FolderWatch::Generation() {
  Shared& shared = TheShared();
  if (!shared.inotify || t_scope.looked) return shared.generation.load();
  if (t_scope.depth > 0) t_scope.looked = true;
  int queued = 0;
  if (::ioctl(shared.inotify.get(), FIONREAD, &queued) == 0 && queued == 0) {
    return shared.generation.load();
  }
  std::lock_guard lock(shared.mutex);
  // Moved on before the queue is drained: a thread that finds it empty
  // because of this drain finds the new generation too.
  shared.generation.fetch_add(1);
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(shared.inotify.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: drained
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.mask & IN_IGNORED) shared.watches.erase(event.wd);  // its folder is gone
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return shared.generation.load();
}

}  // namespace kq::web
