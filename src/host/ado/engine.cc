#include "host/ado/engine.h"

namespace kq::ado {

int FindColumn(const std::vector<ColumnInfo>& columns, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& candidate = columns[i].name;
    if (candidate.size() != name.size()) continue;
    size_t k = 0;
    while (k < name.size() && lower(candidate[k]) == lower(name[k])) ++k;
    if (k == name.size()) return static_cast<int>(i);
  }
  return -1;
}

int TableInfo::Find(std::string_view column) const { return FindColumn(columns, column); }

}  // namespace kq::ado
