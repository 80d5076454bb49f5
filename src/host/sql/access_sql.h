// ParseAccessSql: the parser of the Access SQL subset the counter's handlers
// write. It is pure (no engine, no file, no global state), so it can be
// fuzzed and tested alone; the caller checks the names it returns against the
// schema.
//
// Grammar (keywords and names ignore letter case; blanks are space, tab, CR,
// LF; one ';' may end the text):
//   statement  := select | delete
//   select     := SELECT columns FROM name [where]
//   columns    := '*' | COUNT '(' '*' ')' [AS name] | name {',' name}
//   delete     := DELETE FROM name [where]
//   where      := WHERE name op literal
//   op         := '=' | '<>' | '<' | '>' | '<=' | '>='
//   literal    := 'text' (a doubled '' is one quote) | #date# | [-]digits[.digits]
//   name       := letter or '_', then letters, digits, '_'
// A #date# literal is read with RegionalSettings::ParseDate; a text that is
// not a date of that form is a syntax error. Literals come back as Values and
// must reach the engine as bound values. Anything else throws Error(kSyntax)
// naming the character position where the text left the subset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/regional.h"
#include "host/core/value.h"

namespace kq::ado {

enum class CompareOp { kEq, kNe, kLt, kGt, kLe, kGe };

struct Comparison {
  std::string column;
  CompareOp op = CompareOp::kEq;
  Value literal;
  size_t literal_at = 0;  // where the literal begins in the text
};

struct AccessStatement {
  enum class Kind { kSelect, kCount, kDelete };
  Kind kind = Kind::kSelect;
  bool all_columns = false;          // kSelect with '*'
  std::vector<std::string> columns;  // kSelect with a column list, as written
  std::string alias;                 // kCount: the AS name ("Expr1000" when none)
  std::string table;                 // as written
  std::optional<Comparison> where;
};

AccessStatement ParseAccessSql(std::string_view sql, const RegionalSettings& regional);

// The end of a statement from its condition's literal on: one literal, then
// at most one ';' and blanks. Nullopt when `rest` is anything else (the
// caller then parses the whole text, which names the fault). A text made of
// the part of a parsed statement before its literal (Comparison::literal_at)
// and a `rest` read here is that statement with this literal.
std::optional<Value> ParseAccessLiteral(std::string_view rest, const RegionalSettings& regional);

// The operator as SQL writes it ("=", "<>", "<", ">", "<=", ">=").
const char* CompareOpText(CompareOp op);

}  // namespace kq::ado
