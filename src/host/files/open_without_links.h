// OpenWithoutLinks: a path opened so that no symbolic link on the way is
// followed, for the files that must be the ones their path names (a counter
// database, its folder), and the closer of what it opens. Never throws; any
// thread.
#pragma once

#include <unistd.h>

#include <string>

namespace kq {

// Closes the descriptor it holds.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The file or folder at the path, open with O_PATH (nothing read, no lock
// taken, and closing it drops none of the process's locks on the file), when
// no name of the path is a symbolic link; else -1 with errno ELOOP, or the
// error of the name that failed. By openat2(RESOLVE_NO_SYMLINKS) where the
// kernel has it and `by_kernel`, else walked one name at a time with
// O_NOFOLLOW.
int OpenWithoutLinks(const std::string& path, bool by_kernel);

}  // namespace kq
