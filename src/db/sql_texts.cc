/*
 * Copies a text with every single quote doubled: O'Neil becomes O''Neil.
 */
#include "db/sql_texts.h"

namespace kq::db::sql {

std::string QuoteText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace kq::db::sql
