// See page_spool.h.
#include "host/site/page_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/core/error.h"

namespace kq::web {
namespace {

std::string TempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw Error(ErrorCode::kHost, "page spool", what + ": " + std::strerror(error));
}

FileHandle MakeTempFile() {
  const std::string folder = TempFolder();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return FileHandle(fd);
  // These errors mean that the kernel or the file system does not support O_TMPFILE; any other one
  // fails at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    Fail("cannot make a temporary file in " + folder, errno);
  }
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = folder + "/kq-counter-page-XXXXXX";
  // mkostemp writes the letters it chose over the X's in name, and unlink needs that finished
  // name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) Fail("cannot make a temporary file in " + folder, errno);
  ::unlink(name.c_str());
  return FileHandle(fd);
}

}  // namespace

bool PageSpool::Begin(int status, const HeaderList& headers) {
  // Set before the file is made, so began() is true even when MakeTempFile throws.
  began_ = true;
  file_ = MakeTempFile();
  status_ = status;
  headers_ = headers;
  return true;
}

bool PageSpool::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked: if it takes 4096 of 10000, size_ grows by 4096 and
    // the loop goes on with the other 5904.
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write the temporary file", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace kq::web
