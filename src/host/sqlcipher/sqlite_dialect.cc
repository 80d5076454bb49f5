// The translator of this engine: engine-neutral queries into SQLite's SQL.
// Names come from the schema and are quoted; every value is a parameter.
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::sqlcipher {
namespace {

// Wraps a name as an SQL identifier. A quote inside the name is doubled so that it cannot end the
// identifier early: a"b becomes "a""b".
std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The compared value is always parameter 1, which works because the statements that use this
// clause bind nothing else. Without a where_column the clause is empty and the statement covers
// the whole table.
std::string Where(const ado::EngineQuery& q) {
  if (!q.where_column) return "";
  return " WHERE " + Quote(*q.where_column) + " " + ado::CompareOpText(q.where_op) + " ?1";
}

}  // namespace

std::string SqlCipherEngine::Translate(const ado::EngineQuery& q) const {
  using Kind = ado::EngineQuery::Kind;
  std::string sql;
  switch (q.kind) {
    case Kind::kSelect:
      // The rowid is result column 0, so q.columns[i] is read from column i + 1.
      sql = "SELECT rowid";
      for (const auto& c : q.columns) sql += ", " + Quote(c);
      return sql + " FROM " + Quote(q.table) + Where(q);
    case Kind::kCount:
      return "SELECT count(*) FROM " + Quote(q.table) + Where(q);
    case Kind::kDelete:
      return "DELETE FROM " + Quote(q.table) + Where(q);
    case Kind::kInsert: {
      // SQLite does not accept an empty column list with empty VALUES.
      if (q.columns.empty()) return "INSERT INTO " + Quote(q.table) + " DEFAULT VALUES";
      std::string names, params;
      for (size_t i = 0; i < q.columns.size(); ++i) {
        names += (i ? ", " : "") + Quote(q.columns[i]);
        params += (i ? ", ?" : "?") + std::to_string(i + 1);
      }
      return "INSERT INTO " + Quote(q.table) + " (" + names + ") VALUES (" + params + ")";
    }
    case Kind::kUpdate: {
      sql = "UPDATE " + Quote(q.table) + " SET ";
      for (size_t i = 0; i < q.columns.size(); ++i) {
        sql += (i ? ", " : "") + Quote(q.columns[i]) + " = ?" + std::to_string(i + 1);
      }
      // The rowid is bound after the new values: with two columns they are ?1 and ?2, and the
      // rowid is ?3.
      return sql + " WHERE rowid = ?" + std::to_string(q.columns.size() + 1);
    }
  }
  return sql;
}

}  // namespace kq::sqlcipher
