// RowWatch: the rows of one table whose key column holds one value, as a
// unit of work leaves them, followed through what its own record sets and
// commands read and write on the file: no read of its own.
//
// The unit's FileTransaction tells it every row its record sets fetch,
// every row they insert or change, and every delete a command runs on the
// file (FileTransaction::Watch). From those it keeps the rows it knows to
// hold the key at that moment, each with its values of the watched fields:
//   - a row fetched with the key: its values as read (a field the record set
//     does not hold stays as it was known, or unknown);
//   - a row inserted with the key: the values written; a field not written
//     is empty, as the engine stores it;
//   - a change of a row known: the values written; one that writes the key
//     column to another value drops the row, one that writes the key to a
//     row not known adds it with only what it wrote known;
//   - a row inserted by the unit has no id here: a fetch or a change of the
//     table that could be of it drops it, as its values may no longer be the
//     ones kept;
//   - a delete on the table drops every row: any of them may be gone.
// So every row kept exists with the key and the values kept, as far as the
// unit's own work goes; the unit may leave rows with the key that it never
// saw. What others commit after the unit is not here: read it only once the
// unit has committed, as what that unit left (a unit rolled back left
// nothing). Keys and names compare ignoring ASCII letter case, as the
// counter's texts do.
//
// Used under the workspace's mutex, by the unit's thread; read once the unit
// has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/value.h"
#include "host/engine/engine.h"

namespace kq::ado {

class RowWatch {
 public:
  struct Row {
    std::optional<int64_t> rowid;  // nullopt: inserted by the unit
    // Of the watched fields, in their order; nullopt: not known.
    std::vector<std::optional<Value>> values;
    // All of them, when every one is known.
    std::optional<std::vector<Value>> Known() const;
  };

  RowWatch(std::string table, std::string key_column, Value key, std::vector<std::string> fields);

  const std::vector<Row>& rows() const { return rows_; }

  // What the unit does on the file (names as the record set holds them).
  void Fetched(const std::string& table, const std::vector<ColumnInfo>& fields, int64_t rowid,
               const std::vector<Value>& values);
  void Inserted(const std::string& table, const std::vector<std::string>& columns,
                const std::vector<Value>& values);
  void Changed(const std::string& table, int64_t rowid, const std::vector<std::string>& columns,
               const std::vector<Value>& values);
  void Deleted(const std::string& table);

 private:
  bool Watches(std::string_view table) const;
  bool IsKey(const Value& value) const;
  // The index of the key column and of each watched field among `names`
  // (-1: not there).
  template <class Names>
  void Find(const Names& names, int& key, std::vector<int>& fields) const;
  void DropInserted();

  const std::string table_;
  const std::string key_column_;
  const Value key_;
  const std::vector<std::string> fields_;
  std::vector<Row> rows_;
};

}  // namespace kq::ado
