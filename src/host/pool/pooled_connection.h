// PooledConnection: one engine connection (engine.h) to one database file,
// with what is worth keeping between units of work: the statements prepared
// on it (by their SQL), the schema of the tables it has looked up and the
// record-set texts it has planned (by the text up to its literal).
//
// Promises: what it keeps is what the engine would give again (a kept plan
// is used only for a text of the same shape); transactions are begun and
// ended on the engine connection itself (engine()). A share of its opener's
// token (the pool's: which files are still open) is dropped only after the
// engine connection has closed.
// Errors: the engine's and the planner's kq::Error, as they come; nothing of
// a call that failed is kept.
// Threading: used by one thread at a time: kept idle by the ConnectionPool
// and leased to one unit of work (or a Provider::ReadFile), or held by a
// WriteBatch between two turns.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/regional.h"
#include "host/engine/access_query.h"
#include "host/engine/engine.h"

namespace kq::ado {

// Which file (by device and inode, so a replaced file is a new file) and
// which password a pooled connection was opened with.
struct FileKey {
  std::string path;
  FileIdentity file;
  std::string password;
  bool SameFile(const FileKey& o) const { return file == o.file; }
  bool Matches(const FileKey& o) const { return SameFile(o) && password == o.password; }
};

// A record-set text (a SELECT or a count) planned on a connection. Shared,
// immutable: a record set keeps it while it is open.
struct PlannedQuery {
  std::string text;      // up to the condition's literal; the whole text without one
  bool literal = false;  // the text goes on with the condition's literal
  QueryPlan plan;        // with no literal: each text brings its own
  std::string sql;       // the engine's SQL for plan.query
};

class PooledConnection {
 public:
  PooledConnection(std::unique_ptr<EngineConnection> connection, FileKey key,
                   std::shared_ptr<const void> open_token = nullptr);
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  EngineConnection& engine() { return *connection_; }
  const FileKey& key() const { return key_; }

  // The schema of a table (letter case ignored); Error(kNotFound) naming it.
  const TableInfo& Table(const std::string& name);

  // A prepared statement for the SQL of `query` (Translate's), or for a text
  // by hand: a cached one if one is idle, else new. For a statement used
  // within one call, LeasedStatement (below).
  std::unique_ptr<EngineStatement> Acquire(const EngineQuery& query, const std::string& sql);
  std::unique_ptr<EngineStatement> Acquire(const std::string& sql);
  // Resets the statement and keeps it for the next Acquire of the same SQL.
  void Release(const std::string& sql, std::unique_ptr<EngineStatement> statement) noexcept;

  // The planned query of a text, with the text's own literal in *literal
  // (the literal is not checked against the column), or null when no kept
  // plan fits the text.
  std::shared_ptr<const PlannedQuery> FindPlanned(std::string_view text,
                                                  const RegionalSettings& regional,
                                                  std::optional<Value>* literal) const;
  // Keeps a query planned on this connection for later texts.
  void KeepPlanned(std::shared_ptr<const PlannedQuery> query) noexcept;
  // Plans `statement` (parsed from `text`) on this connection's tables for
  // `engine`, keeps it for later texts of its shape, and sets *literal to
  // the text's own condition literal, if it has one.
  std::shared_ptr<const PlannedQuery> PlanAndKeep(const AccessStatement& statement,
                                                  std::string_view text, const Engine& engine,
                                                  std::optional<Value>* literal);

  // Runs a record-set text (a SELECT) here, planned and kept as a record set
  // plans it, with `literal` bound in place of the text's own when given.
  // `row` sees each row (column 0 is the row id, then the plan's fields in
  // order) and returns false to stop. Throws the parser's and the engine's
  // errors.
  void Select(std::string_view text, const RegionalSettings& regional, const Engine& engine,
              const std::optional<Value>& literal,
              const std::function<bool(const EngineStatement&, const QueryPlan&)>& row);

  // A record-set text a writer waiting for its turn will open
  // (EngineConnection::ReadAhead), planned here. A text that does not plan
  // is left to its writer.
  void ReadAhead(std::string_view text, const RegionalSettings& regional,
                 const Engine& engine) noexcept;

 private:
  // An idle statement of the SQL, taken, or null.
  std::unique_ptr<EngineStatement> Idle(const std::string& sql);
  static constexpr size_t kMaxIdlePerSql = 4;
  static constexpr size_t kMaxIdle = 64;
  static constexpr size_t kMaxPlanned = 32;

  std::shared_ptr<const void> open_token_;        // declared first: dropped once closed
  std::unique_ptr<EngineConnection> connection_;  // destroyed after everything prepared on it
  FileKey key_;
  std::map<std::string, std::vector<std::unique_ptr<EngineStatement>>> idle_;
  size_t idle_count_ = 0;
  std::map<std::string, TableInfo> tables_;                   // by lower-case name
  std::vector<std::shared_ptr<const PlannedQuery>> planned_;  // oldest first
};

// A statement of a connection's cache on lease (PooledConnection::Acquire),
// given back to the cache (Release) when the lease ends, at a return or a
// throw alike. `sql` must outlive the lease.
class LeasedStatement {
 public:
  LeasedStatement(PooledConnection& connection, const std::string& sql)
      : connection_(connection), sql_(sql), statement_(connection.Acquire(sql)) {}
  // For the SQL of `query` (Translate's).
  LeasedStatement(PooledConnection& connection, const EngineQuery& query, const std::string& sql)
      : connection_(connection), sql_(sql), statement_(connection.Acquire(query, sql)) {}
  LeasedStatement(const LeasedStatement&) = delete;
  LeasedStatement& operator=(const LeasedStatement&) = delete;
  ~LeasedStatement() { connection_.Release(sql_, std::move(statement_)); }
  EngineStatement& operator*() const { return *statement_; }
  EngineStatement* operator->() const { return statement_.get(); }

 private:
  PooledConnection& connection_;
  const std::string& sql_;
  std::unique_ptr<EngineStatement> statement_;
};

}  // namespace kq::ado
