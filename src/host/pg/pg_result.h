// The pieces every part of the PostgreSQL engine shares: a libpq result
// owned (Result), a statement's parameters as texts (Params), the kq::Error
// of a failed result or connection (PgError), and the conversions between
// Values and the texts libpq sends and returns.
//
// Errors: PgError maps the SQLSTATE to a kq::Error code (pg_engine.h says
// which) and never holds the connection URI; ParamText refuses a text with
// a NUL character (kInvalidArgument). Pure functions; thread-safe.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/error.h"
#include "host/core/value.h"

namespace kq::pg {

// Owns a PGresult.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A statement's parameters, $1 first: each a text, or nullopt for NULL.
using Params = std::vector<std::optional<std::string>>;

// The error of a failed result or connection (either may be null).
Error PgError(PGconn* conn, const PGresult* result, const std::string& what);

// A value as a parameter's text (nullopt: NULL).
std::optional<std::string> ParamText(const Value& value);
// A column of a result's row, converted by the column's type.
Value ColumnValue(const PGresult* result, int row, int index);

}  // namespace kq::pg
