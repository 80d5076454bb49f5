#include "host/pg/pg_result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/core/iso_text.h"
#include "host/pg/pg_engine.h"

namespace kq::pg {
namespace {

// PostgreSQL's type OIDs (pg_type.dat) of the columns this engine reads.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700,
              kDate = 1082, kTime = 1083;

bool StartsWith(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

ErrorCode CodeOf(PGconn* conn, const PGresult* result) {
  if (conn != nullptr && PQstatus(conn) != CONNECTION_OK) return ErrorCode::kBusy;
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return ErrorCode::kBusy;  // no answer from the server at all
  // The server ended the session (terminated, idle too long in a
  // transaction, shutting down): lost like a cut connection, whatever the
  // state says, while the connection does not know it yet.
  const char* severity =
      result ? PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  if (severity != nullptr &&
      (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    return ErrorCode::kBusy;
  }
  // Connection exceptions, a server shutting down or starting, the lock not
  // taken in time, a deadlock or serialization failure, too many
  // connections: the next try may succeed.
  if (StartsWith(state, "08") || StartsWith(state, "57P") || StartsWith(state, "53") ||
      std::strcmp(state, "55P03") == 0 || StartsWith(state, "40")) {
    return ErrorCode::kBusy;
  }
  if (StartsWith(state, "28") || std::strcmp(state, "42501") == 0) return ErrorCode::kAccessDenied;
  if (std::strcmp(state, "3F000") == 0 || std::strcmp(state, "42P01") == 0) {
    return ErrorCode::kNotFound;
  }
  return ErrorCode::kDatabase;
}

std::string MessageOf(PGconn* conn, const PGresult* result) {
  const char* text = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  // The connection's own message may quote the connection text (a host
  // name, a port) when it was made again.
  std::string message =
      text != nullptr ? text : (conn ? RedactLibpqMessage(PQerrorMessage(conn)) : "");
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (message.empty()) message = "no answer from the PostgreSQL server";
  return message;
}

}  // namespace

Error PgError(PGconn* conn, const PGresult* result, const std::string& what) {
  return Error(CodeOf(conn, result), "PostgreSQL", what + ": " + MessageOf(conn, result));
}

std::optional<std::string> ParamText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kEmpty:
      return std::nullopt;
    case Value::Kind::kInt:
      return std::to_string(value.AsInt());
    case Value::Kind::kDouble: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", value.AsDouble());
      return text;
    }
    case Value::Kind::kDate:
      return IsoDate(value.AsDate());
    case Value::Kind::kTime:
      return IsoTime(value.AsTime());
    case Value::Kind::kText:
      if (value.AsText().find('\0') != std::string::npos) {
        throw Error(ErrorCode::kInvalidArgument, "PostgreSQL",
                    "a text with a NUL character cannot be stored in PostgreSQL");
      }
      return value.AsText();
  }
  return std::nullopt;
}

Value ColumnValue(const PGresult* r, int row, int index) {
  if (PQgetisnull(r, row, index)) return Value();
  const std::string_view text(PQgetvalue(r, row, index),
                              static_cast<size_t>(PQgetlength(r, row, index)));
  switch (PQftype(r, index)) {
    case kInt8:
    case kInt4:
    case kInt2:
      return Value(static_cast<int64_t>(std::strtoll(text.data(), nullptr, 10)));
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return Value(std::strtod(text.data(), nullptr));
    case kDate:
      if (auto d = ParseIsoDate(text)) return Value(*d);
      break;
    case kTime:
      if (auto t = ParseIsoTime(text.substr(0, 8))) return Value(*t);
      break;
    default:
      break;
  }
  return Value(text);
}

}  // namespace kq::pg
