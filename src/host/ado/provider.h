// Provider and Workspace: where data-access objects come from and the unit of
// work they run in.
//
// The Provider is built once in main with the database engine and the
// regional settings (which read #date# literals back); it is thread-safe and
// owns the pool of physical connections and the derived keys.
//
// A Workspace is one request's unit of work. Its mode decides how it locks:
//   kRead  - every file is read in one read transaction (a snapshot); the
//            first attempt to write (Update, Execute) throws
//            Error(kNeedWriteLock) and the host re-runs the request in kWrite;
//   kWrite - every file is taken with the write lock (BEGIN IMMEDIATE) when
//            the workspace first touches it; another writer holding it past
//            the busy timeout gives Error(kBusy).
// Commit makes everything the request did on every file durable together;
// Rollback (or destroying an unfinished workspace) undoes all of it. After
// either, objects of the workspace are closed and every call on them fails
// with kClosed. A workspace is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/object.h"
#include "host/regional.h"

namespace kq::ado {

class ConnectionPool;
class Engine;
class PhysicalConnection;
class Workspace;

enum class AccessMode { kRead, kWrite };

class Provider {
 public:
  Provider(const RegionalSettings& regional, std::shared_ptr<Engine> engine);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::shared_ptr<Workspace> BeginWork(AccessMode mode);

  // Runs `read` on a pooled connection to the file the connection text
  // names, outside any unit of work: no transaction is begun, so each
  // statement `read` runs reads a snapshot of its own, and it must leave no
  // transaction open. The file is found as a workspace finds it (by stat(2),
  // never opened here) and with the same errors. For lookups that need no
  // unit of work (http/known_visitors.h). `find`, when given, stands in for
  // that stat(2), with its contract (0, or -1 and errno), for a caller that
  // can tell more cheaply which file is at the path; only the device and the
  // inode it gives are read.
  using FindFile = std::function<int(const std::string& path, struct stat* st)>;
  void ReadFile(std::string_view connection_text,
                const std::function<void(PhysicalConnection&)>& read,
                const FindFile& find = nullptr);

  // "ADODB.Recordset", "ADODB.Connection", "ADODB.Command" (letter case
  // ignored); any other ProgID throws Error(kNotFound).
  ObjectRef CreateObject(std::string_view progid, const std::shared_ptr<Workspace>& workspace);

  const RegionalSettings& regional() const { return regional_; }
  Engine& engine() const { return *engine_; }

 private:
  RegionalSettings regional_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<ConnectionPool> pool_;  // shared with every workspace
};

}  // namespace kq::ado
