// Fuzz target: the Access SQL parser with its #date# literal (access_sql.h),
// the planning of a parsed statement against the counter's tables
// (access_query.h), and the short-date form it reads dates with
// (host/core/regional.h). The first line of the input is the short-date form (empty:
// the default), the rest is the SQL text.
//
// Properties: a form is refused with kConfig only and the SQL with kSyntax
// only; a statement that parses prints back (with the same regional
// settings) to a text that parses to the same statement; a date literal reads
// back as the same day; the literal read alone from where it begins (the
// path of a text whose shape was seen before), when it is read, is the same
// literal; planning
// fails with kNotFound or kTypeMismatch only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/core/error.h"
#include "host/core/regional.h"
#include "host/engine/access_query.h"
#include "host/sql/access_sql.h"

namespace {

using kq::fuzz::Require;
using namespace kq;
using namespace kq::ado;

// The statement as SQL text; nullopt for a literal without an exact text form
// (a floating number).
std::optional<std::string> Print(const AccessStatement& s, const RegionalSettings& regional) {
  std::string sql;
  if (s.kind == AccessStatement::Kind::kDelete) {
    sql = "DELETE";
  } else if (s.kind == AccessStatement::Kind::kCount) {
    sql = "SELECT COUNT(*) AS " + s.alias;
  } else if (s.all_columns) {
    sql = "SELECT *";
  } else {
    sql = "SELECT ";
    for (size_t i = 0; i < s.columns.size(); ++i) sql += (i ? ", " : "") + s.columns[i];
  }
  sql += " FROM " + s.table;
  if (!s.where) return sql;
  sql += " WHERE " + s.where->column + " " + CompareOpText(s.where->op) + " ";
  const Value& v = s.where->literal;
  switch (v.kind()) {
    case Value::Kind::kInt:
      sql += std::to_string(v.AsInt());
      break;
    case Value::Kind::kDate:
      sql += "#" + regional.FormatDate(v.AsDate()) + "#";
      break;
    case Value::Kind::kText: {
      sql += '\'';
      for (char c : v.AsText()) sql += c == '\'' ? std::string("''") : std::string(1, c);
      sql += '\'';
      break;
    }
    default:
      return std::nullopt;
  }
  return sql;
}

bool Same(const AccessStatement& a, const AccessStatement& b) {
  bool where = a.where.has_value() == b.where.has_value();
  if (where && a.where) {
    where = a.where->column == b.where->column && a.where->op == b.where->op &&
            a.where->literal == b.where->literal;
  }
  bool alias = a.kind != AccessStatement::Kind::kCount || a.alias == b.alias;
  return a.kind == b.kind && a.all_columns == b.all_columns && a.columns == b.columns && alias &&
         a.table == b.table && where;
}

TableInfo CounterTable(std::string_view name) {
  if (name == "TEMP_TB") {
    return {
        "TEMP_TB",
        {{"IP", ColumnType::kText}, {"VDATE", ColumnType::kDate}, {"VTIME", ColumnType::kTime}}};
  }
  return {"PAGE_TB",
          {{"PAGENAME", ColumnType::kText},
           {"TOTAL", ColumnType::kInteger},
           {"TODAY", ColumnType::kInteger},
           {"THEDAY", ColumnType::kDate},
           {"THEMONTH", ColumnType::kText},
           {"DATETEMP", ColumnType::kDate}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view form = input.substr(0, line_end);
  const std::string_view sql = input.substr(line_end + 1);

  std::optional<RegionalSettings> regional;
  try {
    regional = form.empty() ? RegionalSettings::Create() : RegionalSettings::Create(form);
  } catch (const Error& e) {
    Require(e.code() == ErrorCode::kConfig, "a short-date form is refused with kConfig");
    return 0;
  }

  // A day of years 1-9999 from the first bytes reads back as itself.
  int32_t days = 0;
  std::memcpy(&days, data, std::min(sizeof days, size));
  const int32_t first = Date::FromYmd(1, 1, 1).days, last = Date::FromYmd(9999, 12, 31).days;
  const Date day{first + static_cast<int32_t>(static_cast<uint32_t>(days) %
                                              static_cast<uint32_t>(last - first + 1))};
  Require(regional->ParseDate(regional->FormatDate(day)) == day, "a date reads back");

  AccessStatement statement;
  try {
    statement = ParseAccessSql(sql, *regional);
  } catch (const Error& e) {
    Require(e.code() == ErrorCode::kSyntax, "SQL is refused with kSyntax");
    return 0;
  }
  Require(!statement.table.empty(), "a statement names its table");
  if (statement.where && statement.where->literal.kind() == Value::Kind::kDate) {
    const Date d = statement.where->literal.AsDate();
    Require(regional->ParseDate(regional->FormatDate(d)) == d, "a date literal reads back");
  }
  if (statement.where) {
    const std::optional<Value> alone =
        ParseAccessLiteral(sql.substr(statement.where->literal_at), *regional);
    // Nullopt only sends the caller back to the whole parse.
    Require(!alone || *alone == statement.where->literal,
            "the literal read alone is the statement's literal");
  }
  if (auto printed = Print(statement, *regional)) {
    AccessStatement again;
    try {
      again = ParseAccessSql(*printed, *regional);
    } catch (const Error& e) {
      std::fprintf(stderr, "printed: %s\nerror: %s\n", printed->c_str(), e.what());
      Require(false, "a printed statement parses");
    }
    Require(Same(statement, again), "a printed statement parses to the same statement");
  }
  try {
    PlanQuery(statement, CounterTable(statement.table));
  } catch (const Error& e) {
    Require(e.code() == ErrorCode::kNotFound || e.code() == ErrorCode::kTypeMismatch,
            "planning fails with kNotFound or kTypeMismatch");
  }
  return 0;
}
