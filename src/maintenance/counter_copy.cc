/*
 * Copies a counter's two tables from one database connection to another, row by row. CopyCounter
 * opens a read transaction on the source and a write transaction on the target, matches columns by
 * name, and commits the target once at the end. A guard on each connection rolls back whatever is
 * still open on the way out, so a failure before the commit leaves the target's rows as they were.
 * Each guard is made after its Begin, and both connections must outlive the call.
 */
#include "maintenance/counter_copy.h"

#include <vector>

#include "host/core/error.h"

namespace kq::maintenance {
namespace {

constexpr const char* kTables[] = {"PAGE_TB", "TEMP_TB"};

ado::EngineQuery Query(ado::EngineQuery::Kind kind, const std::string& table,
                       std::vector<std::string> columns = {}) {
  ado::EngineQuery q;
  q.kind = kind;
  q.table = table;
  q.columns = std::move(columns);
  return q;
}

// Rolls back the connection's transaction when it goes out of scope, at a
// return or a throw alike; after a commit there is none left to roll back.
class RollbackAtExit {
 public:
  explicit RollbackAtExit(ado::EngineConnection& connection) : connection_(connection) {}
  RollbackAtExit(const RollbackAtExit&) = delete;
  RollbackAtExit& operator=(const RollbackAtExit&) = delete;
  ~RollbackAtExit() { connection_.Rollback(); }

 private:
  ado::EngineConnection& connection_;
};

}  // namespace

size_t CopyCounter(ado::EngineConnection& from, const ado::Engine& from_engine,
                   ado::EngineConnection& to, const ado::Engine& to_engine,
                   const std::string& target_name) {
  using Kind = ado::EngineQuery::Kind;
  from.Begin(ado::AccessMode::kRead);
  const RollbackAtExit end_read(from);
  to.Begin(ado::AccessMode::kWrite);
  const RollbackAtExit undo_unless_committed(to);
  size_t copied = 0;
  for (const char* name : kTables) {
    const auto source = from.FindTable(name);
    const auto target = to.FindTable(name);
    if (!source || !target) {
      throw Error(ErrorCode::kNotFound, "copy", std::string("no table ") + name);
    }
    std::vector<std::string> columns, target_columns;  // as each schema spells them
    // The source decides the list: each of its columns must exist in the target, while target
    // columns that the source lacks are not named in the insert.
    for (const auto& c : source->columns) {
      const int at = target->Find(c.name);
      if (at < 0) {
        throw Error(ErrorCode::kConfig, "copy",
                    target_name + " has no column " + c.name + " in " + name);
      }
      columns.push_back(c.name);
      target_columns.push_back(target->columns[static_cast<size_t>(at)].name);
    }
    // Counted inside the write transaction: if the second table turns out to hold rows, the guard
    // also undoes what was copied into the first.
    auto count = to.Prepare(ado::Planned(to_engine, Query(Kind::kCount, target->name)));
    if (count->Step() && count->Column(0).AsInt() > 0) {
      throw Error(ErrorCode::kConfig, "copy",
                  target_name + " has rows already (" + name +
                      "); the copy goes only into an empty counter");
    }
    auto select =
        from.Prepare(ado::Planned(from_engine, Query(Kind::kSelect, source->name, columns)));
    auto insert =
        to.Prepare(ado::Planned(to_engine, Query(Kind::kInsert, target->name, target_columns)));
    while (select->Step()) {
      insert->Reset();
      for (size_t i = 0; i < columns.size(); ++i) {
        insert->Bind(static_cast<int>(i + 1), select->Column(static_cast<int>(i + 1)));
      }
      // The insert is stepped until it has nothing more to do; Reset then readies it for the next
      // row.
      while (insert->Step()) {
      }
      ++copied;
    }
  }
  // Reached only after both tables. With 1 row in PAGE_TB and 250 in TEMP_TB the result is 251.
  to.Commit();
  return copied;
}

}  // namespace kq::maintenance
