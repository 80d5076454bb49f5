/*
 * Resolves the names of a parsed statement against a table's columns and builds the query the
 * engine will translate, together with the record set's fields and the literal to bind. Condition
 * literals are only checked, never converted, whereas ToColumn does convert a value on its way
 * into a field. Failures surface as exceptions, so a caller never receives a partly built plan.
 */
#include "host/engine/access_query.h"

#include <cmath>

#include "host/core/error.h"

namespace kq::ado {
namespace {

const ColumnInfo& Column(const TableInfo& table, const std::string& name) {
  const int i = table.Find(name);
  if (i < 0) {
    throw Error(ErrorCode::kNotFound, "SQL", "no column " + name + " in table " + table.name);
  }
  return table.columns[static_cast<size_t>(i)];
}

bool Suits(const Value& literal, ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
    case ColumnType::kReal:
      return literal.IsNumber();
    case ColumnType::kText:
      return literal.kind() == Value::Kind::kText;
    case ColumnType::kDate:
      return literal.kind() == Value::Kind::kDate;
    case ColumnType::kTime:
      return literal.kind() == Value::Kind::kTime;
  }
  return false;
}

[[noreturn]] void Mismatch(const ColumnInfo& column) {
  throw Error(ErrorCode::kTypeMismatch, "Field", "a value of the wrong kind for " + column.name);
}

}  // namespace

QueryPlan PlanQuery(const AccessStatement& st, const TableInfo& table) {
  QueryPlan plan;
  plan.query.table = table.name;
  switch (st.kind) {
    case AccessStatement::Kind::kSelect:
      plan.query.kind = EngineQuery::Kind::kSelect;
      if (st.all_columns) {
        plan.fields = table.columns;
      } else {
        for (const std::string& name : st.columns) {
          const ColumnInfo& c = Column(table, name);
          for (const ColumnInfo& seen : plan.fields) {
            // Compares the schema's spellings, not the statement's: lookup ignores letter case, so
            // a name written once in capitals and once in small letters resolves to the same
            // column and is caught here.
            if (seen.name == c.name) {
              throw Error(ErrorCode::kInvalidArgument, "SQL", "column " + c.name + " listed twice");
            }
          }
          plan.fields.push_back(c);
        }
      }
      // Keeps the query's columns in the order of the fields. The engine puts the row id in result
      // column 0, so field i is read from column i + 1.
      for (const ColumnInfo& c : plan.fields) plan.query.columns.push_back(c.name);
      break;
    case AccessStatement::Kind::kCount:
      plan.query.kind = EngineQuery::Kind::kCount;
      // The count belongs to no table column, so its single field is made up from the alias.
      plan.fields.push_back(ColumnInfo{st.alias, ColumnType::kInteger});
      break;
    case AccessStatement::Kind::kDelete:
      plan.query.kind = EngineQuery::Kind::kDelete;
      break;
  }
  // Without a condition, literal and condition stay nullopt and the query has no parameter to
  // bind.
  if (st.where) {
    const ColumnInfo& c = Column(table, st.where->column);
    CheckConditionLiteral(st.where->literal, c);
    plan.query.where_column = c.name;
    plan.query.where_op = st.where->op;
    plan.literal = st.where->literal;
    plan.condition = c;
  }
  return plan;
}

void CheckConditionLiteral(const Value& literal, const ColumnInfo& column) {
  if (!Suits(literal, column.type)) {
    throw Error(ErrorCode::kTypeMismatch, "SQL",
                "data type mismatch in the condition on column " + column.name);
  }
}

Value ToColumn(const Value& v, const ColumnInfo& column, const RegionalSettings& regional) {
  if (v.IsEmpty()) return v;
  switch (column.type) {
    case ColumnType::kInteger:
      if (v.kind() == Value::Kind::kInt) return v;
      // Keeps RoundHalfEven within its range: NaN, an infinity or 1e19 falls through to Mismatch,
      // which names the column, instead of raising kInvalidArgument there.
      if (v.kind() == Value::Kind::kDouble && std::isfinite(v.AsDouble()) &&
          std::fabs(v.AsDouble()) < 9.2e18) {
        return Value(RoundHalfEven(v.AsDouble()));
      }
      break;
    case ColumnType::kReal:
      if (v.IsNumber()) return Value(v.AsDouble());
      break;
    case ColumnType::kText:
      if (v.kind() == Value::Kind::kText) return v;
      return Value(regional.Text(v));
    case ColumnType::kDate:
      if (v.kind() == Value::Kind::kDate) return v;
      if (v.kind() == Value::Kind::kText) {
        // A text that does not parse as a date leaves the switch and ends in Mismatch.
        if (auto d = regional.ParseDate(v.AsText())) return Value(*d);
      }
      break;
    case ColumnType::kTime:
      if (v.kind() == Value::Kind::kTime) return v;
      break;
  }
  Mismatch(column);
}

}  // namespace kq::ado
