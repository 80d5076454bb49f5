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
// Every FolderWatch of the process shares one inotify instance and one
// generation (a change to any watched folder moves them all on), so that one
// look at the kernel's queue serves them all: within a Scope, on its thread,
// Generation() looks once, at its first call, and its later calls take the
// generation as it stands then or later. A Scope is one request's step on an
// event loop: a change made before the step began is seen by all of it.
//
// A file can be watched too (AddFile): its contents written or truncated,
// its attributes or links changed, or the file itself moved or deleted,
// through whichever of its names, move every watch on as well. Writes
// through a shared memory mapping give no event.
//
// Without inotify, past the kernel's limit of watches or past kMaxFolders,
// Add and AddFile fail and the caller walks (or looks) every time. Nothing
// throws. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/http/file_handle.h"

namespace kq::web {

class FolderWatch {
 public:
  // At most this many folders and files are watched, by all of them
  // together; beyond them Add and AddFile fail. A watched folder or file
  // that is deleted gives its place back (once Generation() has seen it
  // go).
  static constexpr size_t kMaxFolders = 8192;

  // Watches the folder open as `folder` (any descriptor of it, O_PATH too).
  // False when it cannot: nothing found through it may be kept.
  bool Add(int folder);
  // Watches the regular file open as `file` (O_PATH too). False when it
  // cannot: nothing read from it may be kept by this watch.
  bool AddFile(int file);

  // The current generation, after taking in every change queued so far (in
  // a Scope: by its first call).
  uint64_t Generation();

  // Scopes nest; the outermost one ends the reuse.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
};

}  // namespace kq::web
