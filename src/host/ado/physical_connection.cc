/*
 * Serves table schemas and prepared statements from two maps in front of one engine connection,
 * asking the engine only on a miss. A statement moves out to its caller through Acquire and comes
 * back through Release under the same SQL text, so it is either idle here or owned by one caller.
 * Neither map is locked, so calls must not overlap.
 */
#include "host/ado/physical_connection.h"

#include "host/ascii.h"
#include "host/error.h"

namespace kq::ado {

PhysicalConnection::PhysicalConnection(std::unique_ptr<EngineConnection> connection, FileKey key)
    : connection_(std::move(connection)), key_(std::move(key)) {}

const TableInfo& PhysicalConnection::Table(const std::string& name) {
  std::string lower = AsciiLower(name);
  // A failed lookup stores nothing, so the next call asks the engine again.
  auto it = tables_.find(lower);
  if (it != tables_.end()) return it->second;
  std::optional<TableInfo> table = connection_->FindTable(name);
  if (!table) throw Error(ErrorCode::kNotFound, "SQL", "no table " + name + " in the database");
  return tables_.emplace(std::move(lower), std::move(*table)).first->second;
}

std::unique_ptr<EngineStatement> PhysicalConnection::Acquire(const std::string& sql) {
  auto it = idle_.find(sql);
  if (it != idle_.end() && !it->second.empty()) {
    std::unique_ptr<EngineStatement> statement = std::move(it->second.back());
    it->second.pop_back();
    --idle_count_;
    return statement;
  }
  return connection_->Prepare(sql);
}

void PhysicalConnection::Release(const std::string& sql,
                                 std::unique_ptr<EngineStatement> statement) noexcept {
  if (statement == nullptr) return;
  statement->Reset();
  if (idle_count_ >= kMaxIdle) return;  // dropped: finalized here
  try {
    auto& list = idle_[sql];
    if (list.size() >= kMaxIdlePerSql) return;
    list.push_back(std::move(statement));
    // Counted only after push_back succeeded, so a throw leaves the count right.
    ++idle_count_;
  } catch (...) {
    // Out of memory: the statement is finalized instead of kept.
  }
}

}  // namespace kq::ado
