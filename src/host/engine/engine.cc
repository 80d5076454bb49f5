/*
 * Finds columns by a linear search that ignores letter case; the first match wins, and -1 means
 * none.
 */
#include "host/engine/engine.h"

#include "host/core/ascii.h"

namespace kq::ado {

int FindColumn(const std::vector<ColumnInfo>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (EqualsIgnoreCase(columns[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

int TableInfo::Find(std::string_view column) const { return FindColumn(columns, column); }

}  // namespace kq::ado
