// SqlCipherConnection and SqlCipherStatement: one open, keyed SQLite
// connection and its prepared statements, as the engine interfaces describe
// them. Made by SqlCipherEngine::Connect; a connection owns its sqlite3
// handle and must outlive its statements. One thread at a time.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/engine.h"

namespace kq::sqlcipher {

class SqlCipherStatement final : public ado::EngineStatement {
 public:
  SqlCipherStatement(sqlite3* db, sqlite3_stmt* stmt);
  ~SqlCipherStatement() override;
  SqlCipherStatement(const SqlCipherStatement&) = delete;
  SqlCipherStatement& operator=(const SqlCipherStatement&) = delete;

  void Bind(int index, const Value& value) override;
  bool Step() override;
  int ColumnCount() const override;
  Value Column(int index) const override;
  void Reset() noexcept override;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::vector<std::optional<ado::ColumnType>> declared_;  // per result column
};

class SqlCipherConnection final : public ado::EngineConnection {
 public:
  // Takes ownership of an open, keyed and checked handle; `keep` (the
  // engine's, may be null) is released only after the handle has closed.
  SqlCipherConnection(sqlite3* db, std::string path, std::shared_ptr<const void> keep = nullptr);
  ~SqlCipherConnection() override;
  SqlCipherConnection(const SqlCipherConnection&) = delete;
  SqlCipherConnection& operator=(const SqlCipherConnection&) = delete;

  std::optional<ado::TableInfo> FindTable(std::string_view name) override;
  // Runs the text as it is, whatever query it was made from.
  std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override;
  void Begin(ado::AccessMode mode) override;
  void Commit() override;
  bool Rollback() noexcept override;
  void Savepoint() override;
  void ReleaseSavepoint() override;
  bool RollbackToSavepoint() noexcept override;
  bool InTransaction() const override;
  int64_t LastInsertRowId() const override;
  int64_t Changes() const override;
  // The header of the file's WAL index (the -shm file, shared by every
  // process that has the file open): each commit writes it anew, with its
  // change counter, last frame and checksums, so an unchanged header means
  // no commit. Read as SQLite reads it, its two copies alike. The index lives
  // while any connection of any process has the file open (the last one to
  // close takes it away), so this connection's mapping of it stays the
  // file's as long as the connection is open.
  std::optional<CommitMark> LastCommit() override;
  // The caller's clock is the one (no server); every write is made before
  // its call returns (no unit is undone later); nothing is read ahead.
  std::optional<std::pair<Date, TimeOfDay>> ServerTime() override { return std::nullopt; }
  uint64_t Unit() const override { return 0; }
  std::optional<Error> Undone(uint64_t /*unit*/) const override { return std::nullopt; }
  void ReadAhead(const ado::EngineSql& /*sql*/, const std::optional<Value>& /*literal*/) override {}

 private:
  // The transaction statements every unit of work runs, prepared once.
  enum Control { kBeginRead, kBeginWrite, kCommit, kSavepoint, kRelease, kControls };
  void Run(Control control, const char* what);

  std::shared_ptr<const void> keep_;  // destroyed after the destructor closed db_
  sqlite3* db_;
  std::string path_;
  std::array<sqlite3_stmt*, kControls> controls_{};  // finalized before db_ closes
  // The WAL index as SQLite maps it (valid while db_ is open in WAL mode);
  // looked up on the first LastCommit.
  const volatile void* wal_index_ = nullptr;
  bool wal_index_looked_up_ = false;
};

// The column type a declared type names ("INTEGER", "DATE", ...); nullopt
// for no declared type.
std::optional<ado::ColumnType> DeclaredType(const char* decltype_text);

// Runs every statement of a script; a statement with the parameter
// :first_day gets the date bound as 'YYYY-MM-DD'.
void RunScript(sqlite3* db, std::string_view script, const std::optional<Date>& first_day,
               const std::string& what);

}  // namespace kq::sqlcipher
