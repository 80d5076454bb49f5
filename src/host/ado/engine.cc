/*
 * Turns names into positions and identities: a column name into its index, and a database path
 * into the device and inode of its file.
 */
#include "host/ado/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/ascii.h"
#include "host/error.h"

namespace kq::ado {

int FindColumn(const std::vector<ColumnInfo>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (EqualsIgnoreCase(columns[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

DatabaseIdentity Engine::Locate(const std::string& path, const char* source) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a directory, so no file can exist there; other
    // failures, such as a forbidden directory, become kAccessDenied.
    if (errno == ENOENT || errno == ENOTDIR) {
      throw Error(ErrorCode::kNotFound, source, "database file " + path + " does not exist");
    }
    throw Error(ErrorCode::kAccessDenied, source,
                "cannot reach database file " + path + ": " + std::strerror(errno));
  }
  return {st.st_dev, st.st_ino};
}

int TableInfo::Find(std::string_view column) const { return FindColumn(columns, column); }

}  // namespace kq::ado
