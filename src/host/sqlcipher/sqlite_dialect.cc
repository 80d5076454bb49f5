// The translator of this engine: engine-neutral queries into SQLite's SQL.
// Names come from the schema and are quoted; every value is a parameter.
// Each text is written into one string as it grows: a write translates its
// query every time it runs.
#include <string>

#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::sqlcipher {
namespace {

// Builds the text of one statement per query: Translate picks the statement's shape from the
// query's kind, and the helpers append quoted names, numbered placeholders and the optional filter
// to the same string. Whoever binds the values must follow the numbering used here: a filter takes
// ?1, the columns of an insert or update take ?1 upwards, and an update's rowid comes after its
// last column.
void AppendQuoted(std::string& out, const std::string& name) {
  out += '"';
  for (char c : name) {
    // A quote inside a name is doubled, SQL's escape within a quoted identifier, so it cannot end
    // the name early: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendParameter(std::string& out, size_t number) {
  out += '?';
  out += std::to_string(number);
}

// Without a filter column nothing is added and the statement covers the whole table, a delete
// included. The fixed ?1 is free because the statements that call this have no other parameter.
void AppendWhere(std::string& out, const ado::EngineQuery& q) {
  if (!q.where_column) return;
  out += " WHERE ";
  AppendQuoted(out, *q.where_column);
  out += ' ';
  out += ado::CompareOpText(q.where_op);
  out += " ?1";
}

}  // namespace

std::string SqlCipherEngine::Translate(const ado::EngineQuery& q) const {
  using Kind = ado::EngineQuery::Kind;
  std::string sql;
  sql.reserve(64 + 24 * q.columns.size());
  switch (q.kind) {
    case Kind::kSelect:
      // The rowid is result column 0, so the query's own columns start at 1.
      sql += "SELECT rowid";
      for (const auto& c : q.columns) {
        sql += ", ";
        AppendQuoted(sql, c);
      }
      sql += " FROM ";
      AppendQuoted(sql, q.table);
      AppendWhere(sql, q);
      return sql;
    case Kind::kCount:
      sql += "SELECT count(*) FROM ";
      AppendQuoted(sql, q.table);
      AppendWhere(sql, q);
      return sql;
    case Kind::kDelete:
      sql += "DELETE FROM ";
      AppendQuoted(sql, q.table);
      AppendWhere(sql, q);
      return sql;
    case Kind::kInsert: {
      sql += "INSERT INTO ";
      AppendQuoted(sql, q.table);
      // SQLite's grammar has no empty column list, so this form is needed.
      if (q.columns.empty()) {
        sql += " DEFAULT VALUES";
        return sql;
      }
      sql += " (";
      for (size_t i = 0; i < q.columns.size(); ++i) {
        if (i) sql += ", ";
        AppendQuoted(sql, q.columns[i]);
      }
      sql += ") VALUES (";
      for (size_t i = 0; i < q.columns.size(); ++i) {
        if (i) sql += ", ";
        AppendParameter(sql, i + 1);
      }
      sql += ')';
      return sql;
    }
    case Kind::kUpdate: {
      sql += "UPDATE ";
      AppendQuoted(sql, q.table);
      sql += " SET ";
      for (size_t i = 0; i < q.columns.size(); ++i) {
        if (i) sql += ", ";
        AppendQuoted(sql, q.columns[i]);
        sql += " = ";
        AppendParameter(sql, i + 1);
      }
      sql += " WHERE rowid = ";
      // With columns a and b the text ends in "b" = ?2 WHERE rowid = ?3.
      AppendParameter(sql, q.columns.size() + 1);
      return sql;
    }
  }
  return sql;
}

}  // namespace kq::sqlcipher
