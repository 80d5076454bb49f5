/*
 * Opens a path as an O_PATH descriptor while refusing symbolic links in it. The kernel is first
 * asked to resolve the whole path in one openat2 call; if it answers ENOSYS, that is remembered
 * for the process, and this and later calls walk the path instead, opening each name relative to
 * the folder before it.
 */
#include "host/files/open_without_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace kq {
namespace {

// False once the kernel said it has no openat2.
std::atomic<bool> kernel_resolves{true};

// The path walked one name at a time with O_NOFOLLOW: ELOOP at a link.
int OpenByWalk(const std::string& path) {
  Descriptor at(path.starts_with('/') ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                      : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return -1;
  size_t begin = 0;
  for (;;) {
    while (begin < path.size() && path[begin] == '/') ++begin;
    const size_t end = std::min(path.find('/', begin), path.size());
    const std::string name = path.substr(begin, end - begin);
    if (name.empty()) {
      errno = ENOENT;
      return -1;
    }
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so a link shows only in the
    // fstat, and ELOOP is set by hand.
    Descriptor next(::openat(at.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    begin = end;
    while (begin < path.size() && path[begin] == '/') ++begin;
    if (begin >= path.size()) return std::exchange(next.fd, -1);
    // For "/a/b", at becomes a before b is opened; next takes the old folder and closes it as the
    // turn ends.
    std::swap(at.fd, next.fd);
  }
}

}  // namespace

int OpenWithoutLinks(const std::string& path, bool by_kernel) {
#ifdef SYS_openat2
  if (by_kernel && kernel_resolves.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    kernel_resolves.store(false, std::memory_order_relaxed);
  }
#else
  (void)by_kernel;
#endif
  return OpenByWalk(path);
}

}  // namespace kq
