// Provider: where the data-access objects come from. Built once in main with
// the database engine and the regional settings (which read #date# literals
// back); it owns the pool of connections (connection_pool.h), which every
// unit of work shares.
//
// BeginWork begins a unit of work, a Workspace: workspace.h states the
// contract of a unit of work (files, transactions, locks, modes, commit and
// rollback, threading), and every other header refers to it. ReadFile reads
// outside any unit of work.
// Errors: kq::Error, as each call says; what a ReadFile's `read` throws is
// thrown on, its connection given back (or closed, with a transaction open).
// Threading: thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/core/object.h"
#include "host/core/regional.h"
#include "host/engine/engine.h"

namespace kq::ado {

class ConnectionPool;
struct FileKey;
class PooledConnection;
class Workspace;

class Provider {
 public:
  Provider(const RegionalSettings& regional, std::shared_ptr<Engine> engine);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::shared_ptr<Workspace> BeginWork(AccessMode mode);

  // The threads that may hold a connection to one file at once: as many
  // idle connections are kept per file (ConnectionPool::KeepIdle).
  void KeepIdle(size_t connections);
  // At most this many connections open at once, across files
  // (ConnectionPool::LimitOpen).
  void LimitOpen(size_t connections);
  // A place for a connection opened outside the pool, within that limit
  // (ConnectionPool::Spare); null when none is free.
  std::shared_ptr<const void> Spare();

  // Runs `read` on a pooled connection to the file the connection text
  // names, outside any unit of work: no transaction is begun, so each
  // statement `read` runs reads a snapshot of its own, and it must leave no
  // transaction open (one it leaves open costs the connection, which is then
  // closed rather than pooled). The file is found as a workspace finds it and
  // with the same errors. For lookups that need no unit of work (the
  // known-visitor fast path). `find`, when given, is asked for the file's
  // identity first (ConnectionPool::Find).
  using FindFile = std::function<std::optional<FileIdentity>(const std::string& path)>;
  void ReadFile(std::string_view connection_text,
                const std::function<void(PooledConnection&)>& read, const FindFile& find = nullptr);

  // The file (or database) the connection text names, found as ReadFile
  // finds it, without connecting to it; its errors too.
  FileKey Locate(std::string_view connection_text, const FindFile& find = nullptr);

  // "ADODB.Recordset", "ADODB.Connection", "ADODB.Command" (letter case
  // ignored); any other ProgID throws Error(kNotFound).
  ObjectRef CreateObject(std::string_view progid, const std::shared_ptr<Workspace>& workspace);

  const RegionalSettings& regional() const;
  Engine& engine() const;

 private:
  std::shared_ptr<ConnectionPool> pool_;  // shared with every workspace
};

}  // namespace kq::ado
