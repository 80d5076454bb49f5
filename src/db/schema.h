// The schema and initial content of a new counter database, built into the
// program from data/schema.sql and data/initial.sql.
#pragma once

#include <string_view>

namespace kq::db {

std::string_view SchemaSql();
// Binds :first_day, the day counting begins, as 'YYYY-MM-DD'.
std::string_view InitialSql();

}  // namespace kq::db
