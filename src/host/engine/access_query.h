// PlanQuery: checks a parsed Access statement against its table's schema and
// turns it into the engine-neutral query that runs it. Pure; thread-safe.
//
//   - every column must exist in the table (Error(kNotFound) naming it; the
//     caller looks the table up, and refuses a missing one the same way);
//     names come back spelled as the schema spells them;
//   - a column may be listed once (Error(kInvalidArgument) otherwise);
//   - the literal of the condition must suit the column: a number for an
//     INTEGER or REAL column, a text for TEXT, a date for DATE, a time of day
//     for TIME (Error(kTypeMismatch) otherwise).
// ToColumn converts a value assigned to a field into the column's kind.
#pragma once

#include <optional>
#include <vector>

#include "host/core/regional.h"
#include "host/engine/engine.h"
#include "host/sql/access_sql.h"

namespace kq::ado {

struct QueryPlan {
  EngineQuery query;
  std::vector<ColumnInfo> fields;       // the record set's fields, in order
  std::optional<Value> literal;         // bound as ?1
  std::optional<ColumnInfo> condition;  // the column of the condition
};

QueryPlan PlanQuery(const AccessStatement& statement, const TableInfo& table);

// Error(kTypeMismatch) unless the literal suits the column of a condition, as
// PlanQuery checks it.
void CheckConditionLiteral(const Value& literal, const ColumnInfo& column);

// A value assigned to a field, in the kind the column stores:
//   empty          -> empty (NULL), any column
//   INTEGER        <- whole number; a floating number rounded half to even
//   REAL           <- any number
//   TEXT           <- text; a number, date or time as its regional text form
//   DATE           <- date; a text in the regional short-date form
//   TIME           <- time of day
// Anything else throws Error(kTypeMismatch) naming the column.
Value ToColumn(const Value& value, const ColumnInfo& column, const RegionalSettings& regional);

}  // namespace kq::ado
