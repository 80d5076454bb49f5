// The tables of a counter on PostgreSQL, built into the program from
// data/schema.pg.sql: the file engine's schema (data/schema.sql) in
// PostgreSQL's dialect, kept equal to it by a test (pg_engine_test).
// PgEngine::CreateDatabase runs it in the counter's new schema. Pure.
#pragma once

#include <string_view>

namespace kq::pg {

std::string_view CounterSchemaSql();

}  // namespace kq::pg
