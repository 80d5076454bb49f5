// FolderWatch: tells whether the names in a set of folders may have changed,
// so that what was found by walking them can be kept until they do.
//
// Over inotify: a folder is watched for a name in it created, deleted, moved
// in or out or given new attributes (a link made, a folder swapped for a
// link, permissions changed), and for the folder itself moved or deleted.
// Generation() drains what the kernel has queued and, when anything was,
// moves on to a new generation; the kernel queues an event before the call
// that made the change returns. What was found by a walk that began after
// Generation() returned g (with every folder it entered watched before it
// looked into it) still holds while Generation() returns g. Changes to file
// contents are not watched, and neither is a file system mounted onto a
// watched path.
//
// Without inotify, past the kernel's limit of watches or past kMaxFolders,
// Add fails and the caller walks every time. Nothing throws. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "host/http/file_handle.h"

namespace kq::web {

class FolderWatch {
 public:
  // At most this many folders are watched; beyond them Add fails. A watched
  // folder that is deleted gives its place back (once Generation() has seen
  // it go).
  static constexpr size_t kMaxFolders = 4096;

  FolderWatch();

  // Watches the folder open as `folder` (any descriptor of it, O_PATH too).
  // False when it cannot: nothing found through it may be kept.
  bool Add(int folder);

  // The current generation, after taking in every change queued so far.
  uint64_t Generation();

 private:
  FileHandle inotify_;
  std::mutex mutex_;  // taking in the changes, adding watches
  std::atomic<uint64_t> generation_{0};
  std::set<int> watches_;  // the watch descriptors live now
};

}  // namespace kq::web
