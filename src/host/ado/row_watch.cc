// See row_watch.h.
#include "host/ado/row_watch.h"

#include <algorithm>
#include <type_traits>

#include "host/core/ascii.h"

namespace kq::ado {

// One unknown field makes the whole result nullopt, so a caller never gets a partly filled list;
// an empty Value counts as known.
std::optional<std::vector<Value>> RowWatch::Row::Known() const {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const std::optional<Value>& value : values) {
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

RowWatch::RowWatch(std::string table, std::string key_column, Value key,
                   std::vector<std::string> fields)
    : table_(std::move(table)),
      key_column_(std::move(key_column)),
      key_(std::move(key)),
      fields_(std::move(fields)) {}

bool RowWatch::Watches(std::string_view table) const { return EqualsIgnoreCase(table, table_); }

// Only two texts compare ignoring case, so "AB" matches a key "ab"; any other pair of kinds goes
// to Value's own equality.
bool RowWatch::IsKey(const Value& value) const {
  if (value.kind() == Value::Kind::kText && key_.kind() == Value::Kind::kText) {
    return EqualsIgnoreCase(value.AsText(), key_.AsText());
  }
  return value == key_;
}

// Positions refer to `names`, so they also index the value list that runs parallel to it. With
// watched fields {a, b} and names {B, k}, where k is the key column, key becomes 1 and fields
// becomes {-1, 0}.
template <class Names>
void RowWatch::Find(const Names& names, int& key, std::vector<int>& fields) const {
  const auto index = [&](std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if constexpr (std::is_same_v<typename Names::value_type, ColumnInfo>) {
        if (EqualsIgnoreCase(names[i].name, name)) return static_cast<int>(i);
      } else {
        if (EqualsIgnoreCase(names[i], name)) return static_cast<int>(i);
      }
    }
    return -1;
  };
  key = index(key_column_);
  fields.clear();
  for (const std::string& field : fields_) fields.push_back(index(field));
}

void RowWatch::DropInserted() {
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& r) { return !r.rowid; }),
              rows_.end());
}

void RowWatch::Fetched(const std::string& table, const std::vector<ColumnInfo>& fields,
                       int64_t rowid, const std::vector<Value>& values) {
  if (!Watches(table)) return;
  int key = -1;
  std::vector<int> at;
  Find(fields, key, at);
  if (key < 0) return;  // which row it is, the set does not say; a read changes nothing
  // A row without an id never equals `rowid`, so inserted rows are not found here.
  auto it =
      std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.rowid == rowid; });
  // A known row now read with another key no longer belongs here.
  if (!IsKey(values[key])) {
    if (it != rows_.end()) rows_.erase(it);
    return;
  }
  if (it == rows_.end()) {
    // Reached only for an id not yet known; fetching a known row again leaves the inserted ones in
    // place.
    DropInserted();  // it may be one of them
    rows_.push_back(Row{rowid, std::vector<std::optional<Value>>(fields_.size())});
    // Taken anew, as the erase and the push_back both invalidate the old iterator.
    it = rows_.end() - 1;
  }
  for (size_t i = 0; i < at.size(); ++i) {
    if (at[i] >= 0) it->values[i] = values[at[i]];
  }
}

void RowWatch::Inserted(const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<Value>& values) {
  if (!Watches(table)) return;
  int key = -1;
  std::vector<int> at;
  Find(columns, key, at);
  if (key < 0 || !IsKey(values[key])) return;  // a key not written is empty
  Row row{std::nullopt, {}};
  row.values.reserve(at.size());
  // An unwritten field gets an empty Value, not nullopt, so it counts as known and Known() can
  // succeed.
  for (const int i : at) row.values.emplace_back(i >= 0 ? values[i] : Value());
  rows_.push_back(std::move(row));
}

void RowWatch::Changed(const std::string& table, int64_t rowid,
                       const std::vector<std::string>& columns, const std::vector<Value>& values) {
  if (!Watches(table)) return;
  int key = -1;
  std::vector<int> at;
  Find(columns, key, at);
  // A change that writes neither the key nor a watched field cannot make a kept value stale, so
  // even inserted rows stay.
  if (key < 0 && std::all_of(at.begin(), at.end(), [](int i) { return i < 0; })) return;
  // Must come before the search below, since erasing would invalidate the iterator found.
  DropInserted();  // the row changed may be one of them
  auto it =
      std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.rowid == rowid; });
  if (key >= 0 && !IsKey(values[key])) {
    if (it != rows_.end()) rows_.erase(it);
    return;
  }
  if (it == rows_.end()) {
    if (key < 0) return;  // a row without the key, as far as the unit's work goes
    rows_.push_back(Row{rowid, std::vector<std::optional<Value>>(fields_.size())});
    it = rows_.end() - 1;
  }
  // Fields not written keep what was known: with `at` {-1, 0}, only the second watched field is
  // replaced, by values[0].
  for (size_t i = 0; i < at.size(); ++i) {
    if (at[i] >= 0) it->values[i] = values[at[i]];
  }
}

void RowWatch::Deleted(const std::string& table) {
  if (Watches(table)) rows_.clear();
}

}  // namespace kq::ado
