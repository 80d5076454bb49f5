// See folder_watch.h.
#include "host/site/folder_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kq::web {
namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FolderWatch::FolderWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool FolderWatch::Add(int folder) {
  if (!inotify_) return false;
  // The descriptor's own folder, whatever its path is now.
  const std::string path = "/proc/self/fd/" + std::to_string(folder);
  std::lock_guard lock(mutex_);
  if (watches_.size() >= kMaxFolders) return false;
  const int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), kChanges);
  if (watch < 0) return false;
  watches_.insert(watch);
  return true;
}

uint64_t FolderWatch::Generation() {
  if (!inotify_) return generation_.load();
  int queued = 0;
  if (::ioctl(inotify_.get(), FIONREAD, &queued) == 0 && queued == 0) return generation_.load();
  std::lock_guard lock(mutex_);
  // Moved on before the queue is drained: a thread that finds it empty
  // because of this drain finds the new generation too.
  generation_.fetch_add(1);
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: drained
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.mask & IN_IGNORED) watches_.erase(event.wd);  // its folder is gone
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return generation_.load();
}

}  // namespace kq::web
