// PhysicalConnection: one engine connection to one database file, with the
// statements prepared on it (kept for reuse, by their SQL) and the schema of
// the tables it has looked up. Pooled by ConnectionPool; leased to one
// workspace at a time, so it is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/ado/engine.h"

namespace kq::ado {

// Which file (by device and inode, so a replaced file is a new file) and
// which password a physical connection was opened with.
struct FileKey {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::string password;
  bool SameFile(const FileKey& o) const { return device == o.device && inode == o.inode; }
  bool Matches(const FileKey& o) const { return SameFile(o) && password == o.password; }
};

class PhysicalConnection {
 public:
  PhysicalConnection(std::unique_ptr<EngineConnection> connection, FileKey key);
  PhysicalConnection(const PhysicalConnection&) = delete;
  PhysicalConnection& operator=(const PhysicalConnection&) = delete;

  EngineConnection& engine() { return *connection_; }
  const FileKey& key() const { return key_; }

  // The schema of a table (letter case ignored); Error(kNotFound) naming it.
  const TableInfo& Table(const std::string& name);

  // A prepared statement for the SQL: a cached one if one is idle, else new.
  std::unique_ptr<EngineStatement> Acquire(const std::string& sql);
  // Resets the statement and keeps it for the next Acquire of the same SQL.
  void Release(const std::string& sql, std::unique_ptr<EngineStatement> statement) noexcept;

 private:
  static constexpr size_t kMaxIdlePerSql = 4;
  static constexpr size_t kMaxIdle = 64;

  std::unique_ptr<EngineConnection> connection_;  // declared first: destroyed last
  FileKey key_;
  std::map<std::string, std::vector<std::unique_ptr<EngineStatement>>> idle_;
  size_t idle_count_ = 0;
  std::map<std::string, TableInfo> tables_;  // by lower-case name
};

}  // namespace kq::ado
